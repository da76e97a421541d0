#pragma once
// Merges new settings into an ini file's text, keeping everything a person
// wrote there (comments, order, spacing, trailing comments, unknown keys).

#include <string>
#include <string_view>
#include <vector>

namespace vexa::config {

// `replaced` names sections (lower case) whose body becomes exactly the new
// text's body.
std::string ini_rewrite(std::string_view old_text, std::string_view new_text,
                        const std::vector<std::string>& replaced);

}  // namespace vexa::config
