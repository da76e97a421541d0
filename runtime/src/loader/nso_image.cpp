#include "loader/nso_image.h"

#include <cstring>
#include <new>

#include "config/log.h"
#include "loader/bytes.h"
#include "loader/lz4_block.h"
#include "loader/refusal.h"

namespace vexa::loader {
namespace {

using detail::fits;
using detail::rd32;
using detail::refuse;
using detail::wr16;
using detail::wr32;
using detail::wr64;

constexpr std::size_t kHeaderSize = 256;
constexpr std::uint64_t kHeaderPage = 0x1000;

struct NsoSegment {
  std::uint64_t file_offset;
  std::uint64_t mem_offset;
  std::uint64_t size;
  std::uint64_t compressed_size;
  bool compressed;
  std::uint64_t stored_size() const { return compressed ? compressed_size : size; }
};

struct ProgramHeader {
  std::uint32_t type, flags;
  std::uint64_t offset, vaddr, filesz, memsz, align;
};

void write_elf(std::uint8_t* out, const std::vector<ProgramHeader>& phdrs) {
  static constexpr std::uint8_t kIdent[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(out, kIdent, sizeof kIdent);
  wr16(out + 0x10, 3);     // ET_DYN
  wr16(out + 0x12, 0xB7);  // AArch64
  wr32(out + 0x14, 1);
  wr64(out + 0x18, 0);     // entry
  wr64(out + 0x20, 0x40);  // phoff
  wr64(out + 0x28, 0);     // shoff
  wr32(out + 0x30, 0);
  wr16(out + 0x34, 0x40);
  wr16(out + 0x36, 0x38);
  wr16(out + 0x38, static_cast<std::uint16_t>(phdrs.size()));
  std::uint8_t* p = out + 0x40;
  for (const ProgramHeader& h : phdrs) {
    wr32(p + 0x00, h.type);
    wr32(p + 0x04, h.flags);
    wr64(p + 0x08, h.offset);
    wr64(p + 0x10, h.vaddr);
    wr64(p + 0x18, h.vaddr);
    wr64(p + 0x20, h.filesz);
    wr64(p + 0x28, h.memsz);
    wr64(p + 0x30, h.align);
    p += 0x38;
  }
}

}  // namespace

bool build_elf_from_nso(const std::uint8_t* data, std::size_t size, const LoadOptions& options, NsoElf& out,
                        std::string* error) {
  if (size < kHeaderSize || std::memcmp(data, "NSO0", 4) != 0) {
    refuse(error, "not an NSO image (no NSO0 magic)");
    return false;
  }
  // Every offset and size is widened to 64 bits before it is added, so a
  // crafted header cannot wrap a bounds check or the buffer size.
  const std::uint32_t flags = rd32(data + 0x0C);
  NsoSegment seg[3];
  for (int i = 0; i < 3; ++i) {
    seg[i].file_offset = rd32(data + 0x10 + 0x10 * i);
    seg[i].mem_offset = rd32(data + 0x14 + 0x10 * i);
    seg[i].size = rd32(data + 0x18 + 0x10 * i);
    seg[i].compressed_size = rd32(data + 0x60 + 4 * i);
    seg[i].compressed = (flags >> i) & 1;
  }
  const std::uint64_t bss = rd32(data + 0x3C);

  for (int i = 0; i < 3; ++i) {
    if (!fits(seg[i].file_offset, seg[i].stored_size(), size)) {
      refuse(error, "NSO segment %d is outside the file", i);
      return false;
    }
    if (i > 0 && seg[i].mem_offset < seg[i - 1].mem_offset + seg[i - 1].size) {
      refuse(error, "NSO segments overlap in memory");
      return false;
    }
  }
  const std::uint64_t memory_end = seg[2].mem_offset + seg[2].size;
  const std::uint64_t span = memory_end + bss;
  if (span > options.span_limit) {
    refuse(error, "NSO image span 0x%llx exceeds the limit", static_cast<unsigned long long>(span));
    return false;
  }

  try {
    out.elf.assign(kHeaderPage + memory_end, 0);
  } catch (const std::bad_alloc&) {
    refuse(error, "cannot allocate 0x%llx bytes for NSO %s", static_cast<unsigned long long>(kHeaderPage + memory_end),
           options.name.c_str());
    return false;
  }
  std::uint8_t* memory = out.elf.data() + kHeaderPage;

  for (int i = 0; i < 3; ++i) {
    const NsoSegment& s = seg[i];
    std::uint8_t* dst = memory + s.mem_offset;
    if (s.compressed) {
      if (!lz4_decode_block(data + s.file_offset, s.compressed_size, dst, s.size)) {
        refuse(error, "NSO segment %d: LZ4 stream is corrupt (compressed 0x%x, expected 0x%x bytes)", i,
               static_cast<unsigned>(s.compressed_size), static_cast<unsigned>(s.size));
        return false;
      }
    } else if (s.size) {
      std::memcpy(dst, data + s.file_offset, s.size);
    }
  }

  std::uint64_t dynamic = 0;
  std::uint64_t dynamic_size = 0;
  if (seg[0].size >= 8) {
    const std::uint64_t mod0 = rd32(memory + 4);
    if (mod0 + 8 <= memory_end && std::memcmp(memory + mod0, "MOD0", 4) == 0) {
      const std::int64_t candidate =
          static_cast<std::int64_t>(mod0) + static_cast<std::int32_t>(rd32(memory + mod0 + 4));
      if (candidate > 0 && static_cast<std::uint64_t>(candidate) + 16 <= memory_end) {
        dynamic = static_cast<std::uint64_t>(candidate);
      }
    }
  }
  if (dynamic) {
    for (std::uint64_t at = dynamic; at + 16 <= memory_end; at += 16) {
      dynamic_size += 16;
      if (detail::rd64(memory + at) == 0) break;
    }
  } else {
    vexa::log::message(vexa::log::kWarn, "loader",
                       "NSO %s has no MOD0 / dynamic section: loaded without relocations or symbols",
                       options.name.c_str());
  }

  std::vector<ProgramHeader> phdrs;
  static constexpr std::uint32_t kSegmentFlags[3] = {5, 4, 6};
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t memsz = i == 2 ? seg[i].size + bss : seg[i].size;
    if (memsz == 0) continue;
    phdrs.push_back({1, kSegmentFlags[i], kHeaderPage + seg[i].mem_offset, seg[i].mem_offset, seg[i].size, memsz,
                     0x1000});
  }
  if (dynamic) phdrs.push_back({2, 6, kHeaderPage + dynamic, dynamic, dynamic_size, dynamic_size, 8});
  write_elf(out.elf.data(), phdrs);

  vexa::log::message(vexa::log::kInfo, "loader",
                     "NSO %s: text 0x%x ro 0x%x data 0x%x bss 0x%x, flags 0x%x, dynamic at 0x%llx",
                     options.name.c_str(), static_cast<unsigned>(seg[0].size), static_cast<unsigned>(seg[1].size),
                     static_cast<unsigned>(seg[2].size), static_cast<unsigned>(bss), flags,
                     static_cast<unsigned long long>(dynamic));

  std::memcpy(out.build_id.data(), data + 0x40, 32);
  out.text_end = seg[0].mem_offset + seg[0].size;
  return true;
}

}  // namespace vexa::loader
