#pragma once
// How the loader refuses an image: one message, kept for the caller and
// written to the log.

#include <string>

namespace vexa::loader::detail {

// Formats the message (cut at 512 bytes), stores it in *error when given and
// logs it as an error with tag "loader".
void refuse(std::string* error, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vexa::loader::detail
