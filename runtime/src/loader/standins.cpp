// TEMPORARY: see standins.h.
#include "loader/standins.h"

#include <sys/mman.h>

#include <cctype>
#include <map>
#include <mutex>
#include <vector>

#include "config/log.h"

namespace {

constexpr std::uint64_t kUserEnd = 0x800000000000ull;
constexpr std::uint64_t kThunkWindow = 0x7400000000ull;

std::mutex g_regions_mutex;
std::map<std::uint64_t, std::uint64_t>& regions() {
  static std::map<std::uint64_t, std::uint64_t> r;
  return r;
}

std::mutex g_cheats_mutex;
std::string g_build_id;
std::uint64_t g_text_end = 0;

std::mutex g_hle_mutex;
std::vector<std::string>& hle_names() {
  static std::vector<std::string> n;
  return n;
}

int host_protection(int permission) {
  switch (permission) {
    case 1: return PROT_READ;
    case 2: return PROT_READ | PROT_WRITE;
    case 3: return PROT_READ | PROT_EXEC;
    case 4: return PROT_READ | PROT_WRITE | PROT_EXEC;
    default: return PROT_NONE;
  }
}

}  // namespace

#define STANDIN __attribute__((weak))

namespace vexa::mem {

STANDIN bool reserve_region(std::uint64_t address, std::uint64_t size, const char* name) {
  if (address % 0x10000 != 0 || size == 0 || address >= kUserEnd || size > kUserEnd - address) {
    vexa::log::message(vexa::log::kError, "mem",
                       "reserve %llx (+%llx) %s: address must be 64 KiB aligned and inside the user address space",
                       static_cast<unsigned long long>(address), static_cast<unsigned long long>(size), name);
    return false;
  }
  const std::uint64_t length = (size + 0xFFF) & ~0xFFFull;
  void* want = reinterpret_cast<void*>(address);
  void* got = mmap(want, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED) return false;
  if (got != want) {
    munmap(got, length);
    return false;
  }
  std::lock_guard lock(g_regions_mutex);
  regions()[address] = length;
  return true;
}

STANDIN bool release_region(std::uint64_t address) {
  std::lock_guard lock(g_regions_mutex);
  auto it = regions().find(address);
  if (it == regions().end()) {
    vexa::log::message(vexa::log::kWarn, "mem", "release %llx: no reservation of this module starts there",
                       static_cast<unsigned long long>(address));
    return false;
  }
  munmap(reinterpret_cast<void*>(address), it->second);
  regions().erase(it);
  return true;
}

STANDIN bool guest_commit(std::uint64_t address, std::uint64_t size, int permission) {
  const std::uint64_t first = address & ~0xFFFull;
  if (size == 0) return true;
  if (address >= kUserEnd || size > kUserEnd - address) return false;
  const std::uint64_t end = (address + size + 0xFFF) & ~0xFFFull;
  return mprotect(reinterpret_cast<void*>(first), end - first, host_protection(permission)) == 0;
}

}  // namespace vexa::mem

STANDIN void cheats_set_main_module(const std::string& build_id_hex, std::uint64_t text_end) {
  std::lock_guard lock(g_cheats_mutex);
  g_build_id = build_id_hex;
  for (char& c : g_build_id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  g_text_end = text_end;
}

namespace vexa::dispatch {

STANDIN void reset_function_tables() {}

STANDIN std::uint64_t register_hle(const char* name, HostFunction) {
  std::lock_guard lock(g_hle_mutex);
  auto& names = hle_names();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return kThunkWindow + 16 * i;
  names.emplace_back(name);
  return kThunkWindow + 16 * (names.size() - 1);
}

STANDIN bool is_hle_thunk(std::uint64_t address) { return hle_name(address) != nullptr; }

STANDIN const char* hle_name(std::uint64_t address) {
  std::lock_guard lock(g_hle_mutex);
  if (address < kThunkWindow) return nullptr;
  const std::uint64_t index = (address - kThunkWindow) / 16;
  if (index >= hle_names().size()) return nullptr;
  return hle_names()[index].c_str();
}

}  // namespace vexa::dispatch

namespace vexa::core {
STANDIN void reset_lifted_modules() {}
}  // namespace vexa::core

namespace vexa::loader::standin {
std::string main_build_id() {
  std::lock_guard lock(g_cheats_mutex);
  return g_build_id;
}
std::uint64_t main_text_end() {
  std::lock_guard lock(g_cheats_mutex);
  return g_text_end;
}
}  // namespace vexa::loader::standin
