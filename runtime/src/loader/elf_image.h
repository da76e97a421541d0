#pragma once
// Reading an ELF64 AArch64 image from bytes, apart from placing it in guest
// memory: validation, the load segments and the layout they span.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "loader/module.h"

namespace vexa::loader {

inline constexpr std::uint16_t kEtExec = 2;
inline constexpr std::uint16_t kEtDyn = 3;

struct ElfLayout {
  std::uint16_t type = 0;
  std::uint64_t e_entry = 0;
  std::vector<Segment> segments;
  std::uint64_t lowest_page = 0;
  std::uint64_t image_end = 0;
  std::uint64_t span = 0;
  TlsTemplate tls;  // image is the link-time vaddr of PT_TLS
  std::uint64_t relro_vaddr = 0;
  std::uint64_t relro_memsz = 0;
};

// Checks the header, the program header table and every PT_LOAD against the
// file and the span limit. Refuses like parse_elf_image.
bool inspect_elf_image(const std::uint8_t* data, std::size_t size, std::uint64_t span_limit, ElfLayout& layout,
                       std::string* error);

// Copies every segment's file bytes into image, whose first byte holds
// link-time address layout.lowest_page and which is layout.span bytes long
// and zeroed.
void copy_segments(const ElfLayout& layout, const std::uint8_t* data, std::uint8_t* image);

// The whole reading of an image (layout, segments, dynamic section and
// symbols) into host memory instead of guest memory: the module is neither
// placed nor listed; its base is the lowest page (bias 0) and memory holds
// the image. For checking images without touching guest addresses.
std::unique_ptr<Module> read_image_detached(const std::uint8_t* data, std::size_t size, const LoadOptions& options,
                                            std::vector<std::uint8_t>& memory, std::string* error);

}  // namespace vexa::loader
