// TEMPORARY: see standins.h.
#include "loader/standins.h"

#include <cctype>
#include <mutex>

namespace {
std::mutex g_cheats_mutex;
std::string g_build_id;
std::uint64_t g_text_end = 0;
}  // namespace

#define STANDIN __attribute__((weak))

STANDIN void cheats_set_main_module(const std::string& build_id_hex, std::uint64_t text_end) {
  std::lock_guard lock(g_cheats_mutex);
  g_build_id = build_id_hex;
  for (char& c : g_build_id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  g_text_end = text_end;
}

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
