// TEMPORARY STAND-INS: see kernel_standins.h. All weak.
#include "guest/kernel_standins.h"

#include <time.h>

#include <map>
#include <mutex>
#include <string>

#define VEXA_STANDIN __attribute__((weak))

namespace vexa::standin {
namespace {

struct ImportRow {
  std::uint64_t address;
  std::string name;
};
std::mutex g_mutex;
std::map<std::uint32_t, ImportRow>& imports() {
  static std::map<std::uint32_t, ImportRow> rows;
  return rows;
}
std::atomic<std::uint64_t> g_import_calls{0};
}  // namespace

VEXA_STANDIN void set_import(std::uint32_t id, std::uint64_t address, const char* name) {
  std::lock_guard lock(g_mutex);
  imports()[id] = ImportRow{address, name ? name : ""};
}

}  // namespace vexa::standin

namespace vexa::core {

VEXA_STANDIN std::uint64_t resolve_import(std::uint32_t id) {
  std::lock_guard lock(standin::g_mutex);
  auto it = standin::imports().find(id);
  return it == standin::imports().end() ? 0 : it->second.address;
}

VEXA_STANDIN const char* import_descriptor(std::uint32_t id) {
  std::lock_guard lock(standin::g_mutex);
  auto it = standin::imports().find(id);
  // Rows are never erased, so the name outlives the lock.
  return it == standin::imports().end() ? "" : it->second.name.c_str();
}

VEXA_STANDIN void count_import_call() { standin::g_import_calls.fetch_add(1, std::memory_order_relaxed); }
VEXA_STANDIN std::uint64_t import_call_count() { return standin::g_import_calls.load(); }

}  // namespace vexa::core

namespace vexa::platform {
VEXA_STANDIN void raise_exception(std::uint32_t) {}
}  // namespace vexa::platform
