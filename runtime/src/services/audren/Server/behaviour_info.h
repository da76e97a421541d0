#pragma once
// The renderer's revision word: "REV" and one character naming the
// behaviour the game expects.

#include <cstdint>

namespace vexa::audren {

// The number the word carries ('0' + N gives N), signed: a word below "REV0"
// gives a negative number. "REv" words count too.
std::int32_t revision_number(std::uint32_t word);
// Numbers up to 15 are supported (16 for an "REv" word).
bool revision_supported(std::uint32_t word);

}  // namespace vexa::audren
