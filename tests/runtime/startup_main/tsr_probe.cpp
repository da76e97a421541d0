// The sample title with one thing changed in its module table, chosen by
// TSR_PROBE, so the start-up tests can show how the runtime treats it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lifted_modules.h"
#include "vexa/runtime.h"

namespace {

using namespace tsr_sample;

const std::uint32_t kAbi2 = 2;
std::vector<LiftedFunctionEntry> g_main_functions;

// Lifted in place of main's entry: prints the host mappings of main's image.
std::uint64_t print_main_mappings(GuestContext* ctx) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const std::uint64_t base = kModules[kMain].base;
  while (std::getline(maps, line)) {
    const std::uint64_t start = std::strtoull(line.c_str(), nullptr, 16);
    if (start >= base && start < base + 0x10000) std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  ctx->x[0] = 0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<LiftedModuleEntry>& table = module_table();
  const char* probe = std::getenv("TSR_PROBE");
  const std::string what = probe ? probe : "";
  if (what == "abi2") {
    table[kMain].abi_version = &kAbi2;
  } else if (what == "abi_null") {
    table[kMain].abi_version = nullptr;
  } else if (what == "base") {
    descriptor(kMain).base += 0x8000;
  } else if (what == "no_sdk") {
    table.erase(table.begin() + kSdk);
  } else if (what == "index_taken") {
    descriptor(kSdk).index = descriptor(kMain).index;
  } else if (what == "maps") {
    const LiftedModuleDescriptor& d = descriptor(kMain);
    g_main_functions.assign(d.functions, d.functions + d.function_count);
    for (auto& f : g_main_functions)
      if (f.address == d.base + main_fn::kEntry) f.host = print_main_mappings;
    descriptor(kMain).functions = g_main_functions.data();
  }
  zm4_rt_set_modules(table.data(), static_cast<int>(table.size()));
  return zm4_rt_main(argc, argv);
}
