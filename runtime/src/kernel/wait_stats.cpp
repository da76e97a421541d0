// Per-thread wait statistics with wake latencies, logged every interval by
// their own thread. Nothing of it exists while [kernel] wait_stats is 0.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "config/log.h"
#include "config/settings.h"
#include "diag/immortal.h"
#include "kernel/guest_clock.h"
#include "kernel/kernel_diag.h"
#include "kernel/ksync.h"
#include "kernel/kthread.h"
#include "platform/host_thread.h"

namespace vexa::kernel {
namespace {

struct WaitStats {
  std::once_flag settings_once;
  std::once_flag thread_once;
  std::int64_t interval_s = 0;
  // Both under g_k.
  std::unordered_map<const KThread*, detail::WaitRecord> records;
  std::unordered_map<const KThread*, std::uint64_t> wake_times;
};

WaitStats& ws() {
  static diag::Immortal<WaitStats> w;
  return w.value;
}

std::int64_t interval() {
  WaitStats& w = ws();
  std::call_once(w.settings_once, [&w] { w.interval_s = config::get_int("kernel", "wait_stats", 0); });
  return w.interval_s;
}

double ms_of(std::uint64_t ticks, std::uint64_t freq) {
  return static_cast<double>(ticks) * (1e6 / static_cast<double>(freq)) / 1000.0;
}
double us_of(std::uint64_t ticks, std::uint64_t freq) { return static_cast<double>(ticks) * 1e6 / static_cast<double>(freq); }

void stats_main() {
  log::set_thread_name("wait-stats");
  const std::int64_t seconds = interval();
  const std::uint64_t freq = clock::host_frequency();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000));
    std::vector<detail::WaitRecord> records = detail::take_wait_stats();
    auto total = [](const detail::WaitRecord& r) { return r.ticks[0] + r.ticks[1] + r.ticks[2]; };
    std::stable_sort(records.begin(), records.end(),
                     [&](const detail::WaitRecord& a, const detail::WaitRecord& b) { return total(a) > total(b); });
    for (const detail::WaitRecord& r : records) {
      if (r.waits[0] + r.waits[1] + r.waits[2] == 0) continue;
      const std::string line = detail::wait_stats_line(seconds, r, freq);
      log::message(log::kInfo, "kernel", "%s", line.c_str());
    }
  }
}

}  // namespace

namespace detail {

std::vector<WaitRecord> take_wait_stats() {
  std::unordered_map<const KThread*, WaitRecord> taken;
  {
    std::lock_guard lock(kernel_lock());
    taken.swap(ws().records);
  }
  std::vector<WaitRecord> out;
  out.reserve(taken.size());
  for (auto& [thread, record] : taken) out.push_back(std::move(record));
  return out;
}

std::string wait_stats_line(long long interval_s, const WaitRecord& r, std::uint64_t freq) {
  // Built by count rather than assigned from a literal: g++ 12 warns falsely
  // (-Wrestrict) on the literal assignment in the sanitizer build.
  std::string buckets(r.woken == 0 ? 1 : 0, '-');
  if (r.woken != 0) {
    static const long long kBounds[8] = {5, 10, 20, 50, 100, 200, 500, 500};
    for (int i = 0; i < 8; ++i) {
      char item[48];
      std::snprintf(item, sizeof item, "%s%s%lld %.0f%%", i ? ", " : "", i < 7 ? "<" : ">=", kBounds[i],
                    100.0 * static_cast<double>(r.buckets[i]) / static_cast<double>(r.woken));
      buckets += item;
    }
  }
  const std::uint64_t waits = r.waits[0] + r.waits[1] + r.waits[2];
  const std::uint64_t ticks = r.ticks[0] + r.ticks[1] + r.ticks[2];
  const double mean = r.woken ? us_of(r.latency_total, freq) / static_cast<double>(r.woken) : 0.0;
  char line[1024];
  std::snprintf(line, sizeof line,
                "waits in %llds: %s (prio %d, core %d of %llx) blocked %llu times %.1f ms (address %llu %.1f ms, mutex "
                "%llu %.1f ms, cv %llu %.1f ms), spin caught %llu; woken %llu, wake latency mean %.1f us max %.0f us "
                "(us: %s)",
                interval_s, r.name.c_str(), r.priority, r.ideal_core, static_cast<unsigned long long>(r.core_mask),
                static_cast<unsigned long long>(waits), ms_of(ticks, freq), static_cast<unsigned long long>(r.waits[0]),
                ms_of(r.ticks[0], freq), static_cast<unsigned long long>(r.waits[1]), ms_of(r.ticks[1], freq),
                static_cast<unsigned long long>(r.waits[2]), ms_of(r.ticks[2], freq),
                static_cast<unsigned long long>(r.spin_caught), static_cast<unsigned long long>(r.woken), mean,
                us_of(r.latency_max, freq), buckets.c_str());
  return line;
}

}  // namespace detail

bool wait_stats_on() { return interval() > 0; }

void start_wait_stats() {
  if (!wait_stats_on()) return;
  std::call_once(ws().thread_once, [] { platform::start_thread(stats_main).detach(); });
}

void note_wait_stats(KThread& t, int kind, std::uint64_t start_ticks, bool result, bool spin_caught, bool slept) {
  if (occupancy_running()) occupancy_unblock(t);
  if (!wait_stats_on() || kind < 0 || kind > 2) return;
  WaitStats& w = ws();
  const std::uint64_t now = clock::host_counter();
  detail::WaitRecord& r = w.records[&t];
  if (r.name.empty()) r.name = t.name;
  r.priority = t.priority;
  r.ideal_core = t.ideal_core;
  r.core_mask = t.core_mask;
  r.waits[kind] += 1;
  r.ticks[kind] += now - start_ticks;
  r.spin_caught += spin_caught ? 1 : 0;
  auto wake = w.wake_times.find(&t);
  if (wake == w.wake_times.end()) return;
  if (result && slept) {
    const std::uint64_t latency = now > wake->second ? now - wake->second : 0;
    const double us = us_of(latency, clock::host_frequency());
    r.woken += 1;
    r.latency_total += latency;
    r.latency_max = std::max(r.latency_max, latency);
    static const double kBounds[7] = {5, 10, 20, 50, 100, 200, 500};
    int bucket = 7;
    for (int i = 0; i < 7; ++i)
      if (us < kBounds[i]) {
        bucket = i;
        break;
      }
    r.buckets[bucket] += 1;
  }
  w.wake_times.erase(wake);
}

void note_wake_time(KThread& t) {
  if (!wait_stats_on()) return;
  ws().wake_times[&t] = clock::host_counter();
}

}  // namespace vexa::kernel
