// TEMPORARY: see memory_standins.h.

#include "kernel/memory_standins.h"

#include <mutex>

#include "config/settings.h"

namespace vexa {
namespace {
std::mutex g_modules_lock;
std::vector<loader::LoadedModule> g_modules;
}  // namespace

namespace loader {
std::vector<LoadedModule> modules() {
  std::lock_guard lock(g_modules_lock);
  return g_modules;
}
}  // namespace loader

namespace title {
std::uint64_t program_id() {
  if (config::has("process", "program_id"))
    return static_cast<std::uint64_t>(config::get_int("process", "program_id", 0));
  return static_cast<std::uint64_t>(config::get_int("title", "program_id", 0));
}

TitleConfig config() {
  TitleConfig c;
  c.program_id = program_id();
  c.system_resource_size = static_cast<std::uint64_t>(config::get_int("title", "system_resource_size", 0));
  return c;
}
}  // namespace title

namespace standin {
void set_loaded_modules(const std::vector<loader::LoadedModule>& modules) {
  std::lock_guard lock(g_modules_lock);
  g_modules = modules;
}
}  // namespace standin
}  // namespace vexa
