#pragma once
// What the kernel reads of the loaded guest modules: their names for log
// lines, the main module's range, their total span and the TLS template new
// threads copy. The loader, which sits above the kernel, provides it; before
// it does, addresses are named by number and there is no module.

#include <cstdint>
#include <string>

namespace vexa::kernel {

struct TlsImage {
  std::uint64_t image = 0;
  std::uint64_t file_size = 0;
  std::uint64_t mem_size = 0;
  std::uint64_t align = 1;
  std::uint64_t offset = 0;
};

struct ModuleRange {
  std::uint64_t base = 0;
  std::uint64_t span = 0;
};

struct GuestModuleProvider {
  std::string (*describe_address)(std::uint64_t address) = nullptr;
  bool (*module_range)(const char* name, ModuleRange* out) = nullptr;
  std::uint64_t (*total_span)() = nullptr;
  TlsImage (*tls_template)() = nullptr;
};
void set_guest_module_provider(const GuestModuleProvider& provider);

// "module+0x..." with the nearest symbol, or "0x..." without a module there.
std::string describe_guest_address(std::uint64_t address);
bool guest_module_range(const char* name, ModuleRange* out);
std::uint64_t guest_modules_span();
TlsImage guest_tls_template();

}  // namespace vexa::kernel
