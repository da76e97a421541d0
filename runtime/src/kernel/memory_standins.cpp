// TEMPORARY: see memory_standins.h.

#include "kernel/memory_standins.h"

#include "config/settings.h"

namespace vexa::title {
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
}  // namespace vexa::title
