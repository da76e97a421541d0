// libFuzzer target for the module image reader: NSO decoding, ELF
// validation, the dynamic section and symbols, LZ4 blocks and MOD0 symbol
// maps, all from bytes and into host memory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "config/log.h"
#include "loader/elf_image.h"
#include "loader/lz4_block.h"
#include "loader/mod0_symbols.h"
#include "loader/nso_image.h"

namespace {

// Images the fuzzer builds stay small so that iterations stay fast.
constexpr std::uint64_t kSpanLimit = 0x400000;

void read_elf(const std::uint8_t* data, std::size_t size, const vexa::loader::LoadOptions& options) {
  std::vector<std::uint8_t> memory;
  auto module = vexa::loader::read_image_detached(data, size, options, memory, nullptr);
  if (!module) return;
  volatile std::uint64_t sink = 0;  // keeps the lookups from being optimised away
  for (const auto& s : module->symbols) sink = sink + module->find(s.name);
  sink = sink + module->nearest_symbol(module->base + module->span / 2).size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::log::Options o;
  o.path = "";
  o.echo_stderr = false;
  o.level = vexa::log::kError;
  vexa::log::init(o);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::loader::LoadOptions options;
  options.name = "fuzz";
  options.span_limit = kSpanLimit;
  if (size >= 4 && std::memcmp(data, "NSO0", 4) == 0) {
    vexa::loader::NsoElf elf;
    if (vexa::loader::build_elf_from_nso(data, size, options, elf, nullptr)) read_elf(elf.elf.data(), elf.elf.size(), options);
  } else {
    read_elf(data, size, options);
  }

  // The raw bytes as an LZ4 block whose size the first two bytes give, and as
  // a module image for the MOD0 reader.
  if (size >= 2) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(data[0] | data[1] << 8) * 4);
    vexa::loader::lz4_decode_block(data + 2, size - 2, out.data(), out.size());
  }
  auto map64 = vexa::loader::ReadMod0Symbols(data, size, true);
  auto map32 = vexa::loader::ReadMod0Symbols(data, size, false);
  (void)vexa::loader::Mod0SymbolAt(map64, 0x100);
  (void)vexa::loader::Mod0SymbolAt(map32, 0x100);
  return 0;
}
