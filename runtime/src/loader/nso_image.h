#pragma once
// Turning an NSO image into the equivalent ELF64 image, from bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "loader/module.h"

namespace vexa::loader {

struct NsoElf {
  std::vector<std::uint8_t> elf;
  std::array<std::uint8_t, 32> build_id{};
  std::uint64_t text_end = 0;  // text memory offset + text size
};

// Validates the NSO header against the file and the span limit, decodes the
// segments and builds the ELF image. Logs the MOD0 warning and the summary
// line under options.name.
bool build_elf_from_nso(const std::uint8_t* data, std::size_t size, const LoadOptions& options, NsoElf& out,
                        std::string* error);

}  // namespace vexa::loader
