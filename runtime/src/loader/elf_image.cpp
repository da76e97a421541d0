#include "loader/elf_image.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "loader/bytes.h"
#include "loader/refusal.h"

namespace vexa::loader {
namespace {

using detail::fits;
using detail::rd16;
using detail::rd32;
using detail::rd64;
using detail::refuse;

constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kPtTls = 7;
constexpr std::uint32_t kPtGnuRelro = 0x6474e552;
constexpr std::uint64_t kPage = 0x1000;
constexpr std::uint64_t kHighestVaddr = 0x10000000000ull;  // 1 TiB

}  // namespace

bool inspect_elf_image(const std::uint8_t* data, std::size_t size, std::uint64_t span_limit, ElfLayout& layout,
                       std::string* error) {
  if (size < 64) {
    refuse(error, "not an ELF image (%zu bytes)", size);
    return false;
  }
  if (data[0] != 0x7F || data[1] != 'E' || data[2] != 'L' || data[3] != 'F' || data[4] != 2 || data[5] != 1) {
    refuse(error, "not a little-endian ELF64 image");
    return false;
  }
  const unsigned machine = rd16(data + 0x12);
  if (machine != 183) {
    refuse(error, "ELF machine %u is not AArch64", machine);
    return false;
  }
  const unsigned type = rd16(data + 0x10);
  if (type != kEtExec && type != kEtDyn) {
    refuse(error, "ELF type %u is neither ET_DYN nor ET_EXEC", type);
    return false;
  }
  const unsigned phentsize = rd16(data + 0x36);
  const unsigned phnum = rd16(data + 0x38);
  if (phentsize != 56 || phnum < 1 || phnum > 256) {
    refuse(error, "bad program header table (entsize %u, count %u)", phentsize, phnum);
    return false;
  }
  const std::uint64_t phoff = rd64(data + 0x20);
  if (!fits(phoff, std::uint64_t{phnum} * 56, size)) {
    refuse(error, "program header table is outside the file");
    return false;
  }

  layout = ElfLayout{};
  layout.type = static_cast<std::uint16_t>(type);
  layout.e_entry = rd64(data + 0x18);
  std::uint64_t lowest = UINT64_MAX;
  std::uint64_t end = 0;
  for (unsigned i = 0; i < phnum; ++i) {
    const std::uint8_t* ph = data + phoff + 56ull * i;
    const std::uint32_t p_type = rd32(ph);
    const std::uint32_t p_flags = rd32(ph + 4);
    const std::uint64_t offset = rd64(ph + 0x08);
    const std::uint64_t vaddr = rd64(ph + 0x10);
    const std::uint64_t filesz = rd64(ph + 0x20);
    const std::uint64_t memsz = rd64(ph + 0x28);
    const std::uint64_t align = rd64(ph + 0x30);
    if (p_type == kPtLoad) {
      if (memsz < filesz) {
        refuse(error, "PT_LOAD with memsz < filesz");
        return false;
      }
      if (!fits(offset, filesz, size)) {
        refuse(error, "PT_LOAD data (offset 0x%llx, size 0x%llx) is outside the file",
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(filesz));
        return false;
      }
      // The end is also rounded up to a page, which must not wrap either.
      if (vaddr > kHighestVaddr || memsz > UINT64_MAX - (kPage - 1) - vaddr) {
        refuse(error, "PT_LOAD address range is absurd");
        return false;
      }
      layout.segments.push_back({vaddr, memsz, filesz, offset, p_flags});
      lowest = std::min(lowest, vaddr & ~(kPage - 1));
      end = std::max(end, (vaddr + memsz + kPage - 1) & ~(kPage - 1));
    } else if (p_type == kPtTls) {
      layout.tls.image = vaddr;
      layout.tls.file_size = filesz;
      layout.tls.mem_size = memsz;
      layout.tls.align = align ? align : 1;
      // 16 rounded up to a multiple of the alignment, without wrapping.
      const std::uint64_t a = layout.tls.align;
      layout.tls.offset = a >= 16 ? a : ((16 + a - 1) / a) * a;
    } else if (p_type == kPtGnuRelro) {
      layout.relro_vaddr = vaddr;
      layout.relro_memsz = memsz;
    }
  }
  if (layout.segments.empty()) {
    refuse(error, "no PT_LOAD segments");
    return false;
  }
  layout.lowest_page = lowest;
  layout.image_end = end;
  layout.span = end - lowest;
  if (layout.span > span_limit) {
    refuse(error, "image span 0x%llx exceeds the limit 0x%llx", static_cast<unsigned long long>(layout.span),
           static_cast<unsigned long long>(span_limit));
    return false;
  }
  return true;
}

void copy_segments(const ElfLayout& layout, const std::uint8_t* data, std::uint8_t* image) {
  for (const Segment& s : layout.segments) {
    if (s.filesz) std::memcpy(image + (s.vaddr - layout.lowest_page), data + s.offset, s.filesz);
  }
}

std::unique_ptr<Module> read_image_detached(const std::uint8_t* data, std::size_t size, const LoadOptions& options,
                                            std::vector<std::uint8_t>& memory, std::string* error) {
  ElfLayout layout;
  if (!inspect_elf_image(data, size, options.span_limit, layout, error)) return nullptr;
  try {
    memory.assign(layout.span, 0);
  } catch (const std::bad_alloc&) {
    refuse(error, "cannot allocate 0x%llx bytes for %s", static_cast<unsigned long long>(layout.span),
           options.name.c_str());
    return nullptr;
  }
  copy_segments(layout, data, memory.data());
  auto module = std::make_unique<Module>(options.name);
  module->base = layout.lowest_page;
  module->bias = 0;
  module->span = layout.span;
  module->entry = layout.e_entry;
  module->segments = layout.segments;
  module->tls = layout.tls;
  module->relro_vaddr = layout.relro_vaddr;
  module->relro_memsz = layout.relro_memsz;
  if (!module->read_dynamic_at(memory.data(), data, size, error)) return nullptr;
  return module;
}

}  // namespace vexa::loader
