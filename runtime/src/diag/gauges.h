#pragma once
// Process-wide registry of named gauges: a name and a function yielding the
// current value. Diagnostics read all of them at once through a snapshot.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vexa::diag {

using GaugeFn = std::function<std::int64_t()>;
using GaugeValue = std::pair<std::string, std::int64_t>;

// The last registration of a name wins. Value functions run under the
// registry lock on the snapshotting thread: they must be quick and must not
// call back into the registry.
void register_gauge(const char* name, GaugeFn fn);
void unregister_gauge(const char* name);
// Every gauge with the value its function gives now, in byte order of names.
std::vector<GaugeValue> snapshot_gauges();

}  // namespace vexa::diag

namespace vexa {

// A counter that is its own gauge while it lives. The gauge reads this very
// object, so it is never copied or moved.
class GaugeCounter {
 public:
  explicit GaugeCounter(const char* name);
  ~GaugeCounter();
  GaugeCounter(const GaugeCounter&) = delete;
  GaugeCounter& operator=(const GaugeCounter&) = delete;

  const std::string& name() const { return name_; }

  std::atomic<std::int64_t> value{0};

 private:
  std::string name_;
};

}  // namespace vexa
