#include "title/runtime_environment.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "config/settings.h"

namespace vexa::title {
namespace {

struct Record {
  std::mutex mutex;
  std::map<std::string, std::optional<std::string>> values;  // nullopt: removed
  std::atomic<bool> open{true};
};

Record& record() {
  static Record* r = new Record();  // read by settings lookups until the process ends
  return *r;
}

// While the environment is open it holds every value, the runtime's
// included; afterwards the record holds the runtime's.
int settings_source(const char* name, std::string& value) {
  Record& r = record();
  if (r.open.load()) return -1;
  std::lock_guard lock(r.mutex);
  auto it = r.values.find(name);
  if (it == r.values.end()) return -1;
  if (!it->second) return 0;
  value = *it->second;
  return 1;
}

// Under the record's lock.
void store(Record& r, const char* name, const char* value) {
  static std::once_flag registered;
  std::call_once(registered, [] { config::set_env_source(&settings_source); });
  r.values[name] = value ? std::optional<std::string>(value) : std::nullopt;
  if (!r.open.load()) return;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

}  // namespace

void set_runtime_env(const char* name, const char* value) {
  if (!name || !*name) return;
  Record& r = record();
  std::lock_guard lock(r.mutex);
  store(r, name, value);
}

bool default_runtime_env(const char* name, const char* value) {
  if (!name || !*name) return false;
  Record& r = record();
  std::lock_guard lock(r.mutex);
  auto it = r.values.find(name);
  const bool present = r.open.load() || it == r.values.end() ? std::getenv(name) != nullptr : it->second.has_value();
  if (present) return false;
  store(r, name, value);
  return true;
}

std::optional<std::string> runtime_env(const char* name) {
  if (!name) return std::nullopt;
  std::string value;
  switch (settings_source(name, value)) {
    case 1:
      return value;
    case 0:
      return std::nullopt;
    default: {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
}

bool is_runtime_env(const std::string& name) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  auto it = r.values.find(name);
  if (it == r.values.end()) return false;
  if (!r.open.load()) return true;
  // Open: only while the environment still holds what the runtime put there.
  const char* now = std::getenv(name.c_str());
  return it->second ? now && *it->second == now : now == nullptr;
}

void close_runtime_environment() { record().open.store(false); }

bool runtime_environment_open() { return record().open.load(); }

}  // namespace vexa::title
