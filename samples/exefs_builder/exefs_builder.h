#pragma once
// Writes module images for an ExeFS folder: NSO files (LZ4 segments, MOD0,
// dynamic section, symbols, relocations) and equivalent AArch64 ELF files.
// Used by the sample title and by the loader's tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace exefs {

enum class Section { kText, kRo, kData, kBss, kUndefined, kAbsolute };

// ELF symbol kinds and bindings.
inline constexpr std::uint8_t kNoType = 0, kObject = 1, kFunc = 2, kTls = 6;
inline constexpr std::uint8_t kLocal = 0, kGlobal = 1, kWeak = 2;

// AArch64 relocation types.
inline constexpr std::uint32_t kAbs64 = 257, kGlobDat = 1025, kJumpSlot = 1026, kRelative = 1027;

struct SymbolSpec {
  std::string name;
  Section section = Section::kText;
  std::uint64_t offset = 0;  // inside the section's own bytes; the value itself for kAbsolute
  std::uint64_t size = 0;
  std::uint8_t type = kFunc;
  std::uint8_t binding = kGlobal;
};

struct RelocSpec {
  Section section = Section::kData;  // where the 8-byte slot lies
  std::uint64_t offset = 0;
  std::uint32_t type = kRelative;
  std::string symbol;  // empty: symbol index 0
  std::int64_t addend = 0;
  bool plt = false;  // in DT_JMPREL instead of DT_RELA
};

enum class HashStyle { kNone, kSysv, kGnu, kBoth };

struct ModuleSpec {
  std::vector<std::uint8_t> text, ro, data;
  std::uint32_t bss = 0;
  std::vector<SymbolSpec> symbols;  // row 0 (the null symbol) is added in front
  std::vector<RelocSpec> relocs;
  bool mod0 = true;                 // MOD0 header and dynamic section
  HashStyle hash = HashStyle::kSysv;
  bool strtab_before_symtab = false;
  std::uint64_t syment = 24;
  std::uint64_t link_base = 0;  // link-time address of module offset 0 (ELF only)
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extra_dynamic;  // before DT_NULL
  std::array<std::uint8_t, 32> build_id{};
};

// Module offsets (from the start of text) of everything the builder placed.
struct Layout {
  std::uint64_t text = 0, text_size = 0, ro = 0, ro_size = 0, data = 0, data_size = 0, bss_size = 0;
  std::uint64_t user_text = 0, user_ro = 0, user_data = 0;  // where the caller's own bytes begin
  std::uint64_t mod0 = 0, dynamic = 0, dynamic_size = 0;
  std::uint64_t dynsym = 0, dynstr = 0, dynstr_size = 0, hash = 0, gnu_hash = 0;
  std::uint64_t rela = 0, rela_size = 0, jmprel = 0, jmprel_size = 0;
  std::uint64_t symbol_count = 0;  // rows including row 0

  // Module offset of a place named by section and offset.
  std::uint64_t offset_of(Section section, std::uint64_t offset) const;
};

// The module's memory from offset 0 to the end of data (bss not included).
struct ModuleImage {
  std::vector<std::uint8_t> memory;
  Layout layout;
  std::uint64_t link_base = 0;
  std::array<std::uint8_t, 32> build_id{};
};

ModuleImage build_module(const ModuleSpec& spec);

struct NsoOptions {
  bool compress[3] = {true, true, true};  // text, ro, data
};
std::vector<std::uint8_t> write_nso(const ModuleImage& image, const NsoOptions& options = {});

struct ElfOptions {
  std::uint16_t type = 3;  // ET_DYN; 2 for ET_EXEC
  std::uint64_t entry = 0;  // module offset; 0 for none
  bool dynamic = true;      // PT_DYNAMIC when the image has one
  bool section_headers = false;  // .dynsym/.dynstr/.symtab/.strtab/.shstrtab
  std::uint64_t tls_offset = 0, tls_filesz = 0, tls_memsz = 0, tls_align = 0;  // PT_TLS when memsz != 0
  std::uint64_t relro_offset = 0, relro_size = 0;                              // PT_GNU_RELRO when size != 0
  unsigned extra_null_headers = 0;  // PT_NULL entries appended to the table
};
std::vector<std::uint8_t> write_elf(const ModuleImage& image, const ElfOptions& options = {});

// One LZ4 block of the bytes (the block format NSO segments use).
std::vector<std::uint8_t> lz4_compress(const std::uint8_t* data, std::size_t size);

// Writes bytes to a file; false with errno set on failure.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace exefs
