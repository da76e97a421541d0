#include "diag/gauges.h"

#include <map>
#include <mutex>

#include "diag/immortal.h"

namespace vexa::diag {
namespace {

struct GaugeRegistry {
  std::mutex mutex;
  std::map<std::string, GaugeFn> gauges;  // std::string compares byte-wise
};

// Never destroyed: static destructors of any unit may still unregister.
GaugeRegistry& registry() {
  static Immortal<GaugeRegistry> instance;
  return instance.value;
}

}  // namespace

void register_gauge(const char* name, GaugeFn fn) {
  if (!name) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.gauges.insert_or_assign(std::string(name), std::move(fn));
}

void unregister_gauge(const char* name) {
  if (!name) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.gauges.erase(std::string(name));
}

std::vector<GaugeValue> snapshot_gauges() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<GaugeValue> out;
  out.reserve(r.gauges.size());
  for (const auto& [name, fn] : r.gauges) out.emplace_back(name, fn ? fn() : 0);
  return out;
}

}  // namespace vexa::diag

namespace vexa {

GaugeCounter::GaugeCounter(const char* name) : name_(name ? name : "") {
  diag::register_gauge(name_.c_str(), [this] { return value.load(std::memory_order_relaxed); });
}

GaugeCounter::~GaugeCounter() { diag::unregister_gauge(name_.c_str()); }

}  // namespace vexa
