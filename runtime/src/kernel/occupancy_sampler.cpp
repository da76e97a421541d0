// The worker-pool occupancy sampler: while the guest main thread is blocked,
// how many of the game's worker threads are busy, and who wakes main?

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <time.h>

#include "config/log.h"
#include "config/settings.h"
#include "diag/immortal.h"
#include "kernel/cpu_topology.h"
#include "kernel/guest_clock.h"
#include "kernel/kernel_diag.h"
#include "kernel/ksync.h"
#include "kernel/kthread.h"
#include "platform/host_thread.h"

namespace vexa::kernel {
namespace {

struct WakerStats {
  std::uint64_t counts[3] = {};
  std::uint64_t ticks[3] = {};
};

struct Occupancy {
  std::once_flag once;
  long long period_s = 0;
  std::atomic<bool> running{false};
  std::atomic<std::int32_t> count[5] = {};
  std::atomic<std::int32_t> blocked[5] = {};
  std::atomic<std::int32_t> main_state{-1};
  std::atomic<std::uint64_t> main_blocked_at{0};
  std::unordered_map<std::string, WakerStats> wakers;  // under g_k
  std::atomic<std::uint64_t> contended{0};
  std::atomic<std::uint64_t> contended_ticks{0};
};

Occupancy& occ() {
  // Never destroyed: the detached sampler reads it until the process ends.
  static diag::Immortal<Occupancy> o;
  return o.value;
}

void load() {
  Occupancy& o = occ();
  std::call_once(o.once, [&o] { o.period_s = config::get_int("kernel", "occupancy", 0); });
}

int class_for(const std::string& name) {
  if (name.rfind("Basic_Worker", 0) == 0) return 2;
  if (name.rfind("GFX_Worker", 0) == 0) return 3;
  if (name.rfind("MOCull_", 0) == 0) return 4;
  return 0;
}

void give_class(KThread& t, int c) {
  if (c == 0 || t.occupancy_class != 0) return;
  t.occupancy_class = c;
  occ().count[c].fetch_add(1);
}

double ms_of(std::uint64_t ticks, std::uint64_t freq) { return static_cast<double>(ticks) * 1000.0 / static_cast<double>(freq); }

void sleep_250us() {
  timespec ts{0, 250'000};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) != 0) {
  }
}

void report(long long period, const detail::OccupancySamples& s) {
  Occupancy& o = occ();
  std::int32_t counts[5];
  for (int c = 0; c < 5; ++c) counts[c] = o.count[c].load();
  const std::string line = detail::occupancy_line(period, s, counts);
  log::message(log::kInfo, "kernel", "%s", line.c_str());

  std::unordered_map<std::string, WakerStats> wakers;
  {
    std::lock_guard lock(kernel_lock());
    wakers.swap(o.wakers);
  }
  std::vector<std::pair<std::string, WakerStats>> sorted(wakers.begin(), wakers.end());
  auto total = [](const WakerStats& w) { return w.ticks[0] + w.ticks[1] + w.ticks[2]; };
  std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) { return total(a.second) > total(b.second); });
  const std::uint64_t freq = clock::host_frequency();
  std::string text;
  for (std::size_t i = 0; i < sorted.size() && i < 10; ++i) {
    const WakerStats& w = sorted[i].second;
    char item[256];
    std::snprintf(item, sizeof item, "%s %s: address %llu %.1f ms, mutex %llu %.1f ms, cv %llu %.1f ms", i ? ";" : "",
                  sorted[i].first.c_str(), static_cast<unsigned long long>(w.counts[0]), ms_of(w.ticks[0], freq),
                  static_cast<unsigned long long>(w.counts[1]), ms_of(w.ticks[1], freq),
                  static_cast<unsigned long long>(w.counts[2]), ms_of(w.ticks[2], freq));
    text += item;
  }
  log::message(log::kInfo, "kernel", "main woken in %llds by (blocked time ended by each waker):%s", period, text.c_str());

  const std::uint64_t n = o.contended.exchange(0);
  const std::uint64_t ticks = o.contended_ticks.exchange(0);
  const double total_ms = ms_of(ticks, freq);
  log::message(log::kInfo, "kernel", "kernel lock (g_k) in %llds: %llu contended acquisitions, %.1f ms waiting in all (%.1f us each)",
               period, static_cast<unsigned long long>(n), total_ms, n ? total_ms * 1000.0 / static_cast<double>(n) : 0.0);
}

void sampler_main() {
  Occupancy& o = occ();
  log::set_thread_name("occupancy");
  sched::host_cpu()->set_priority(sched::current_tid(), sched::kPriorityHighest);
  const std::uint64_t freq = clock::host_frequency();
  const std::uint64_t period_ticks = static_cast<std::uint64_t>(o.period_s) * freq;
  detail::OccupancySamples s;
  std::uint64_t start = clock::host_counter();
  for (;;) {
    while (clock::host_counter() - start < period_ticks) {
      sleep_250us();
      if (o.count[1].load() == 0) continue;
      const std::int32_t main = o.main_state.load(std::memory_order_relaxed);
      const int state = main < 0 ? 3 : (main <= 2 ? main : 0);
      ++s.samples[state];
      for (int c = 2; c <= 4; ++c) {
        const std::int32_t busy = std::max(0, o.count[c].load() - o.blocked[c].load());
        ++s.busy[state][c - 2][std::min(busy, 8)];
      }
    }
    start = clock::host_counter();
    report(o.period_s, s);
    s = detail::OccupancySamples{};
  }
}

}  // namespace

namespace detail {

std::string occupancy_line(long long period_s, const OccupancySamples& s, const std::int32_t counts[5]) {
  const std::uint64_t total = s.samples[0] + s.samples[1] + s.samples[2] + s.samples[3];
  auto pct = [total](std::uint64_t n) { return total ? 100.0 * static_cast<double>(n) / static_cast<double>(total) : 0.0; };
  char head[256];
  std::snprintf(head, sizeof head, "occupancy in %llds (%llu samples): main blocked %.0f%% (address %.0f%%, mutex %.0f%%, cv %.0f%%)",
                period_s, static_cast<unsigned long long>(total), pct(s.samples[0] + s.samples[1] + s.samples[2]),
                pct(s.samples[0]), pct(s.samples[1]), pct(s.samples[2]));
  std::string line = head;
  static const char* const kStateLabel[4] = {"main waits on an address", "main waits on a mutex", nullptr, "main runs"};
  static const char* const kClassLabel[3] = {"Basic", "GFX", "MOCull"};
  for (int state : {0, 1, 3}) {
    const std::uint64_t n = s.samples[state];
    if (n == 0) continue;
    line += "; ";
    line += kStateLabel[state];
    line += ":";
    for (int c = 0; c < 3; ++c) {
      const std::int32_t threads = counts[c + 2];
      if (threads < 1) continue;
      double sum = 0;
      for (int k = 0; k < 9; ++k) sum += k * static_cast<double>(s.busy[state][c][k]);
      char item[64];
      std::snprintf(item, sizeof item, " %s %.2f of %d [", kClassLabel[c], sum / static_cast<double>(n), threads);
      line += item;
      for (int k = 0; k <= std::min(threads, 8); ++k) {
        std::snprintf(item, sizeof item, "%s%d:%.0f%%", k ? " " : "", k,
                      100.0 * static_cast<double>(s.busy[state][c][k]) / static_cast<double>(n));
        line += item;
      }
      line += "]";
    }
  }
  return line;
}

}  // namespace detail

bool occupancy_enabled() {
  load();
  return occ().period_s > 0;
}

bool occupancy_running() { return occ().running.load(std::memory_order_relaxed); }

void occupancy_start() {
  if (!occupancy_enabled()) return;
  Occupancy& o = occ();
  if (o.running.exchange(true)) return;
  platform::start_thread(sampler_main).detach();
  log::message(log::kInfo, "kernel", "[kernel] occupancy: pool occupancy while main is blocked, logged every %lld s",
               o.period_s);
}

void occupancy_mark_main(KThread& thread) {
  if (!occupancy_running()) return;
  give_class(thread, 1);
}

void occupancy_thread_named(KThread& thread, const std::string& name) {
  if (!occupancy_enabled()) return;
  const int c = class_for(name);
  if (!thread.started.load()) thread.name = name;
  give_class(thread, c);
}

void occupancy_block(KThread& thread, int kind) {
  Occupancy& o = occ();
  const int c = thread.occupancy_class;
  if (c == 1) {
    o.main_blocked_at.store(clock::host_counter(), std::memory_order_relaxed);
    o.main_state.store(kind, std::memory_order_relaxed);
  } else if (c >= 2 && c <= 4) {
    o.blocked[c].fetch_add(1);
  }
}

void occupancy_unblock(KThread& thread) {
  Occupancy& o = occ();
  const int c = thread.occupancy_class;
  if (c == 1)
    o.main_state.store(-1, std::memory_order_relaxed);
  else if (c >= 2 && c <= 4)
    o.blocked[c].fetch_sub(1);
}

void occupancy_main_woken() {
  Occupancy& o = occ();
  const std::int32_t state = o.main_state.load(std::memory_order_relaxed);
  if (state < 0 || state > 2) return;
  std::string name;
  if (const KThread* self = current_kthread()) name = self->name;
  if (name.empty()) name = log::thread_name();
  if (name.empty()) name = "host";
  WakerStats& w = o.wakers[name];
  w.counts[state] += 1;
  w.ticks[state] += clock::host_counter() - o.main_blocked_at.load(std::memory_order_relaxed);
}

void kernel_lock_contended() {
  const std::uint64_t start = clock::host_counter();
  kernel_lock().lock();
  Occupancy& o = occ();
  o.contended.fetch_add(1);
  o.contended_ticks.fetch_add(clock::host_counter() - start);
}

KernelLock lock_for_operation() {
  std::unique_lock lock(kernel_lock(), std::try_to_lock);
  if (lock.owns_lock()) return lock;
  if (!occupancy_running()) {
    lock.lock();
    return lock;
  }
  kernel_lock_contended();
  return KernelLock(kernel_lock(), std::adopt_lock);
}

}  // namespace vexa::kernel
