#include "kernel/guest_modules.h"

#include <cstdio>
#include <mutex>

#include "abi/dispatch.h"

namespace vexa::kernel {
namespace {
std::mutex g_mutex;
GuestModuleProvider g_provider;

GuestModuleProvider provider() {
  std::lock_guard lock(g_mutex);
  return g_provider;
}
}  // namespace

void set_guest_module_provider(const GuestModuleProvider& provider) {
  std::lock_guard lock(g_mutex);
  g_provider = provider;
}

std::string describe_guest_address(std::uint64_t address) {
  if (auto describe = provider().describe_address) return describe(address);
  char text[384];
  if (dispatch::is_hle_thunk(address)) {
    const char* name = dispatch::hle_name(address);
    std::snprintf(text, sizeof text, "hle:%s", name ? name : "");
  } else {
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
  }
  return text;
}

bool guest_module_range(const char* name, ModuleRange* out) {
  auto range = provider().module_range;
  return range && range(name, out);
}

std::uint64_t guest_modules_span() {
  auto span = provider().total_span;
  return span ? span() : 0;
}

TlsImage guest_tls_template() {
  auto tls = provider().tls_template;
  return tls ? tls() : TlsImage{};
}

}  // namespace vexa::kernel
