// libFuzzer target for module images, from bytes to a linked module and back:
// NSO decoding, ELF validation, the dynamic section and symbols, LZ4 blocks
// and MOD0 symbol maps into host memory; then placing and mapping the image
// into a guarded arena, linking it (relocations, symbol lookup, protections)
// and resetting the module list.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/support/fuzz_log.h"
#include "loader/elf_image.h"
#include "loader/linker.h"
#include "loader/lz4_block.h"
#include "loader/mod0_symbols.h"
#include "loader/module.h"
#include "loader/nso_image.h"

namespace {

// Images the fuzzer builds stay small so that iterations stay fast.
constexpr std::uint64_t kSpanLimit = 0x400000;
constexpr std::uint64_t kGuard = 0x10000;

// A hole of kSpanLimit bytes between two no-access guard ranges, at an
// address the host chose (the guest's fixed addresses are not available
// under the address sanitizer). Every image is placed at its start, so a
// write past the image's reservation faults on a guard.
std::uint64_t g_arena = 0;

std::uint64_t make_arena() {
  const std::uint64_t total = kSpanLimit + 2 * kGuard + kGuard;  // spare for 64 KiB alignment
  void* p = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return 0;
  const std::uint64_t start = reinterpret_cast<std::uint64_t>(p);
  const std::uint64_t hole = (start + kGuard + kGuard - 1) & ~(kGuard - 1);
  if (munmap(reinterpret_cast<void*>(hole), kSpanLimit) != 0) return 0;
  return hole;
}

void read_detached(const std::uint8_t* data, std::size_t size, const vexa::loader::LoadOptions& options) {
  std::vector<std::uint8_t> memory;
  auto module = vexa::loader::read_image_detached(data, size, options, memory, nullptr);
  if (!module) return;
  volatile std::uint64_t sink = 0;  // keeps the lookups from being optimised away
  for (const auto& s : module->symbols) sink = sink + module->find(s.name);
  sink = sink + module->nearest_symbol(module->base + module->span / 2).size();
}

// The guest side: the image as the loader maps it for the game, linked.
void map_and_link(const std::uint8_t* data, std::size_t size, bool nso, const vexa::loader::LoadOptions& options) {
  vexa::loader::Module* module = nso ? vexa::loader::read_nso(data, size, options, nullptr)
                                     : vexa::loader::map_elf_image(data, size, options, nullptr);
  if (module) {
    vexa::loader::link_modules();
    volatile std::uint64_t sink = module->init_array.size() + module->fini_array.size();
    (void)sink;
  }
  vexa::loader::reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::testing::quiet_runtime_log();
  g_arena = make_arena();
  if (!g_arena) {
    std::fputs("image_reader_fuzz: no arena for mapping images\n", stderr);
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::loader::LoadOptions options;
  options.name = "fuzz";
  options.span_limit = kSpanLimit;
  const bool nso = size >= 4 && std::memcmp(data, "NSO0", 4) == 0;
  if (nso) {
    vexa::loader::NsoElf elf;
    if (vexa::loader::build_elf_from_nso(data, size, options, elf, nullptr))
      read_detached(elf.elf.data(), elf.elf.size(), options);
  } else {
    read_detached(data, size, options);
  }
  options.requested_base = g_arena;
  map_and_link(data, size, nso, options);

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
