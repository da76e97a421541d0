#include "ipc/service.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "config/log.h"
#include "config/settings.h"
#include "diag/immortal.h"

namespace vexa::ipc {
namespace {

struct Names {
  std::mutex mutex;
  std::set<std::string> names;
};

struct Failures {
  std::mutex mutex;
  std::set<std::pair<std::string, std::uint32_t>> reported;
};

Names& names() {
  static diag::Immortal<Names> n;
  return n.value;
}

Failures& failures() {
  static diag::Immortal<Failures> f;
  return f.value;
}

bool trace_on() {
  static const bool on = config::get_bool("ipc", "trace", false);
  return on;
}

}  // namespace

std::uint32_t Request::u32(std::size_t offset) const {
  std::uint32_t v = 0;
  if (data && offset <= size && size - offset >= 4) std::memcpy(&v, data + offset, 4);
  return v;
}

std::uint64_t Request::u64(std::size_t offset) const {
  std::uint64_t v = 0;
  if (data && offset <= size && size - offset >= 8) std::memcpy(&v, data + offset, 8);
  return v;
}

void Response::push_u32(std::uint32_t value) { push_bytes(&value, 4); }
void Response::push_u64(std::uint64_t value) { push_bytes(&value, 8); }
void Response::push_bytes(const void* bytes, std::size_t size) {
  const auto* b = static_cast<const std::uint8_t*>(bytes);
  data.insert(data.end(), b, b + size);
}
void Response::clear() {
  data.clear();
  copy_handles.clear();
  move_handles.clear();
  objects.clear();
}

Registry& reg() {
  static diag::Immortal<Registry>* r = [] {
    static diag::Immortal<Registry> storage;
    storage.value.factories["sm:"] = make_sm;
    return &storage;
  }();
  return r->value;
}

std::uint32_t stub_result() {
  static const auto value = static_cast<std::uint32_t>(config::get_int("ipc", "stub_result", 0xBCBD5));
  return value;
}

Service::Service(std::string name) : name_(std::move(name)) {}
Service::~Service() = default;

void Service::add_command(std::uint32_t id, const char* name, Handler handler) {
  commands_[id] = Command{name, std::move(handler)};
}

const Command* Service::find_command(std::uint32_t id) const {
  auto it = commands_.find(id);
  return it == commands_.end() ? nullptr : &it->second;
}

std::uint64_t Service::count_unhandled(std::uint32_t id) {
  std::lock_guard lock(reg().lock);
  ++unhandled[id];
  ServiceStats& s = service_stats(name_);
  s.stub = is_stub();
  return ++s.unhandled[id];
}

std::uint32_t Service::handle_request(Request& request, Response& response) {
  if (trace_on())
    log::message(log::kInfo, "ipc", "%s cmd %u (in %zu)", name_.c_str(), request.command,
                 static_cast<std::size_t>(request.size));
  const Command* command = find_command(request.command);
  if (!command) {
    const std::uint32_t result = stub_result();
    if (count_unhandled(request.command) == 1)
      log::message(log::kWarn, "ipc", "%s cmd %u not implemented (in %zu bytes) -> 0x%x", name_.c_str(),
                   request.command, static_cast<std::size_t>(request.size), result);
    return result;
  }
  const std::uint32_t result = command->handler(request, response);
  if (result != 0) {
    bool first;
    {
      auto& f = failures();
      std::lock_guard lock(f.mutex);
      first = f.reported.emplace(name_, request.command).second;
    }
    if (first) log::message(log::kWarn, "ipc", "%s cmd %u -> 0x%X", name_.c_str(), request.command, result);
  }
  return result;
}

std::shared_ptr<Service> make_service(const char* name, const std::function<void(Service&)>& setup) {
  auto service = std::make_shared<Service>(name ? name : "");
  if (!setup) throw std::bad_function_call();
  setup(*service);
  return service;
}

void register_service(const std::string& name, Factory factory) {
  {
    auto& n = names();
    std::lock_guard lock(n.mutex);
    n.names.insert(name);
  }
  auto& r = reg();
  std::lock_guard lock(r.lock);
  r.factories[name] = std::move(factory);
}

std::shared_ptr<Service> create_service(const std::string& name) {
  auto& r = reg();
  Factory factory;
  {
    std::lock_guard lock(r.lock);
    auto it = r.factories.find(name);
    if (it != r.factories.end()) factory = it->second;
  }
  if (factory) {
    if (auto service = factory()) return service;
  }
  bool first = false;
  {
    std::lock_guard lock(r.lock);
    if (std::find(r.stubbed.begin(), r.stubbed.end(), name) == r.stubbed.end()) {
      r.stubbed.push_back(name);
      first = true;
    }
  }
  if (first) log::message(log::kWarn, "ipc", "ipc: no implementation for service '%s': using a stub", name.c_str());
  return std::make_shared<StubService>(name);
}

ServiceStats& service_stats(const std::string& name) {
  auto& r = reg();
  auto it = r.stats.find(name);
  if (it == r.stats.end()) {
    it = r.stats.emplace(name, ServiceStats{}).first;
    it->second.name = name;
  }
  return it->second;
}

std::vector<std::string> list_services() {
  auto& r = reg();
  std::lock_guard lock(r.lock);
  std::vector<std::string> out;
  for (const auto& [name, factory] : r.factories) out.push_back(name);
  return out;
}

std::vector<std::string> list_stubbed() {
  auto& r = reg();
  std::lock_guard lock(r.lock);
  return r.stubbed;
}

bool is_registered(const std::string& name) {
  auto& r = reg();
  std::lock_guard lock(r.lock);
  return r.factories.count(name) != 0;
}

std::vector<std::string> registered_names() {
  auto& n = names();
  std::lock_guard lock(n.mutex);
  return {n.names.begin(), n.names.end()};
}

void reset_registry() {
  auto& r = reg();
  std::lock_guard lock(r.lock);
  Factory sm = r.factories.count("sm:") ? r.factories["sm:"] : Factory(make_sm);
  r.factories.clear();
  r.factories["sm:"] = std::move(sm);
  r.stubbed.clear();
  r.stats.clear();
}

}  // namespace vexa::ipc
