// The starvation guard: a host thread that finds guest threads the host has
// left ready without running for a while and boosts them for a short time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "config/log.h"
#include "config/settings.h"
#include "diag/gauges.h"
#include "diag/immortal.h"
#include "diag/thread_registry.h"
#include "kernel/cpu_topology.h"
#include "kernel/guest_spin.h"
#include "kernel/host_sched.h"
#include "kernel/kthread.h"
#include "diag/hitch_log.h"
#include "platform/host_thread.h"

namespace vexa::sched {
namespace {

constexpr std::int32_t kBoostMs = 450;
constexpr std::uint64_t kReportGapMs = 1000;

std::atomic<std::uint64_t> g_boosts{0};

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Small /proc files, read with one system call each: the guard reads a few
// hundred of them every poll.
bool read_small(const char* path, char* buffer, std::size_t capacity) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, buffer, capacity - 1);
  close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  return true;
}

struct Stat {
  std::string name;
  char state = '?';
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
};

// /proc/<pid>/stat: the name between the parentheses, then the state
// (field 3) and the user and system times (fields 14 and 15).
bool parse_stat(const char* text, Stat* out) {
  const char* open_paren = std::strchr(text, '(');
  const char* close_paren = std::strrchr(text, ')');
  if (!open_paren || !close_paren || close_paren < open_paren) return false;
  out->name.assign(open_paren + 1, close_paren);
  const char* p = close_paren + 1;
  for (int field = 3; field <= 15; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    if (field == 3) out->state = *p;
    if (field == 14) out->utime = std::strtoull(p, nullptr, 10);
    if (field == 15) out->stime = std::strtoull(p, nullptr, 10);
    while (*p != ' ' && *p != '\0') ++p;
  }
  return true;
}

bool numeric(const char* name) { return name[0] >= '0' && name[0] <= '9'; }

// Linux does not tell ready from running: a runnable thread whose CPU time
// did not move since the last look has been waiting for a processor.
class ProcSampler final : public SystemSampler {
 public:
  bool available() override { return access("/proc/self/task", R_OK) == 0; }

  bool sample(SystemSnapshot& out) override {
    out.threads.clear();
    out.processes.clear();
    const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    const std::uint64_t per_tick = 10'000'000ull / static_cast<std::uint64_t>(hz);
    char path[300];
    char buffer[1024];
    Stat stat;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return false;
    std::unordered_map<std::uint32_t, std::uint64_t> seen;
    while (dirent* e = readdir(tasks)) {
      if (!numeric(e->d_name)) continue;
      const std::uint32_t tid = static_cast<std::uint32_t>(std::strtoul(e->d_name, nullptr, 10));
      std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", e->d_name);
      if (!read_small(path, buffer, sizeof buffer) || !parse_stat(buffer, &stat)) continue;
      ThreadSample t;
      t.tid = tid;
      std::uint64_t cpu_ns = (stat.utime + stat.stime) * per_tick * 100;
      std::snprintf(path, sizeof path, "/proc/self/task/%s/schedstat", e->d_name);
      if (read_small(path, buffer, sizeof buffer)) {
        char* rest = nullptr;
        cpu_ns = std::strtoull(buffer, &rest, 10);
        std::strtoull(rest, &rest, 10);  // time spent waiting for a processor
        t.switches = static_cast<std::uint32_t>(std::strtoull(rest, nullptr, 10));
      }
      t.cpu_time = cpu_ns / 100;
      if (stat.state == 'R') {
        auto it = last_cpu_.find(tid);
        t.state = it != last_cpu_.end() && it->second == cpu_ns ? kThreadReady : kThreadRunning;
      } else if (stat.state == 'Z' || stat.state == 'X') {
        t.state = kThreadTerminated;
      } else {
        t.state = kThreadWaiting;
      }
      seen[tid] = cpu_ns;
      out.threads.push_back(t);
    }
    closedir(tasks);
    last_cpu_ = std::move(seen);
    return true;
  }

  void sample_processes(std::vector<ProcessSample>& out) override {
    out.clear();
    const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    const std::uint64_t per_tick = 10'000'000ull / static_cast<std::uint64_t>(hz);
    char path[300];
    char buffer[1024];
    Stat stat;
    const std::uint32_t self = static_cast<std::uint32_t>(getpid());
    if (DIR* procs = opendir("/proc")) {
      while (dirent* e = readdir(procs)) {
        if (!numeric(e->d_name)) continue;
        const std::uint32_t pid = static_cast<std::uint32_t>(std::strtoul(e->d_name, nullptr, 10));
        if (pid == self) continue;
        std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        if (!read_small(path, buffer, sizeof buffer) || !parse_stat(buffer, &stat)) continue;
        out.push_back({pid, (stat.utime + stat.stime) * per_tick, stat.name});
      }
      closedir(procs);
    }
    // The processors' idle time stands for the idle process.
    if (read_small("/proc/stat", buffer, sizeof buffer)) {
      char* p = buffer;
      while (*p && *p != ' ') ++p;  // "cpu"
      std::uint64_t idle = 0;
      for (int i = 0; i < 4; ++i) idle = std::strtoull(p, &p, 10);  // user nice system idle
      out.push_back({0, idle * per_tick, ""});
    }
  }

 private:
  std::unordered_map<std::uint32_t, std::uint64_t> last_cpu_;
};

struct SamplerHolder {
  std::mutex mutex;
  std::shared_ptr<SystemSampler> current;
};
SamplerHolder& samplers() {
  static diag::Immortal<SamplerHolder> h;
  return h.value;
}
std::shared_ptr<SystemSampler> current_sampler() {
  SamplerHolder& h = samplers();
  std::lock_guard lock(h.mutex);
  if (!h.current) h.current = make_host_sampler();
  return h.current;
}

const char* band_name(std::int32_t level) {
  switch (level) {
    case kPriorityTimeCritical: return "time critical";
    case kPriorityHighest: return "highest";
    case kPriorityAboveNormal: return "above normal";
    case kPriorityNormal: return "normal";
    case kPriorityBelowNormal: return "below normal";
    case kPriorityLowest: return "lowest";
    default: return "?";
  }
}

struct Counters {
  Counters() {
    diag::register_gauge("kernel.starvation_boosts", [] { return static_cast<std::int64_t>(g_boosts.load()); });
    diag::track_hitch_counter("starvation_boosts", [] { return static_cast<std::int64_t>(g_boosts.load()); });
  }
  ~Counters() { diag::unregister_gauge("kernel.starvation_boosts"); }
};
const Counters g_counters;

}  // namespace

std::shared_ptr<SystemSampler> make_host_sampler() { return std::make_shared<ProcSampler>(); }

void set_system_sampler(std::shared_ptr<SystemSampler> sampler) {
  SamplerHolder& h = samplers();
  std::lock_guard lock(h.mutex);
  h.current = std::move(sampler);
}

namespace detail {

GuardConfig guard_config(std::int64_t starvation_ms, std::int64_t poll_ms) {
  GuardConfig c;
  const std::int64_t p = std::clamp<std::int64_t>(poll_ms, 10, 1000);
  const std::int32_t m = starvation_ms < 2 ? 1 : static_cast<std::int32_t>(std::min<std::int64_t>(starvation_ms, 1 << 30));
  c.period_ms = static_cast<std::int32_t>(p);
  c.polls = (m + c.period_ms - 1) / c.period_ms;
  c.boost_polls = std::max(1, (c.period_ms + kBoostMs - 1) / c.period_ms);
  return c;
}

struct GuardCore::State {
  GuardConfig config;
  std::deque<SystemSnapshot> history;
  struct Track {
    std::uint32_t switches = 0;
    std::int32_t ready = 0;
    std::int32_t boost_polls = 0;
    bool boosted = false;
  };
  std::unordered_map<std::uint32_t, Track> tracks;
  std::uint64_t last_report_ms = 0;
  std::uint64_t unreported = 0;

  std::string cpu_lists() const;
  void boost(kernel::KThread& t, Track& r, std::uint64_t now_ms);
};

namespace {

std::string join_top(std::vector<std::pair<std::string, std::uint64_t>> items, std::size_t limit) {
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    char text[160];
    std::snprintf(text, sizeof text, "%s%s %.0f", i ? ", " : "", items[i].first.c_str(),
                  static_cast<double>(items[i].second) / 10000.0);
    out += text;
  }
  return out.empty() ? "none" : out;
}

}  // namespace

std::string GuardCore::State::cpu_lists() const {
  const SystemSnapshot& oldest = history.front();
  const SystemSnapshot& newest = history.back();
  std::map<std::uint32_t, std::string> names;
  for (const diag::ThreadEntry& e : diag::thread_list())
    if (e.host_tid) names.emplace(e.host_tid, e.name);

  std::map<std::uint32_t, std::uint64_t> old_threads;
  for (const ThreadSample& t : oldest.threads) old_threads[t.tid] = t.cpu_time;
  std::vector<std::pair<std::string, std::uint64_t>> threads;
  for (const ThreadSample& t : newest.threads) {
    auto it = old_threads.find(t.tid);
    if (it == old_threads.end() || t.cpu_time <= it->second) continue;
    auto n = names.find(t.tid);
    threads.emplace_back(n != names.end() ? n->second : "host thread " + std::to_string(t.tid), t.cpu_time - it->second);
  }
  std::map<std::uint32_t, std::uint64_t> old_procs;
  for (const ProcessSample& p : oldest.processes) old_procs[p.pid] = p.cpu_time;
  std::vector<std::pair<std::string, std::uint64_t>> procs;
  for (const ProcessSample& p : newest.processes) {
    auto it = old_procs.find(p.pid);
    if (it == old_procs.end() || p.cpu_time <= it->second) continue;
    std::string name = p.name;
    for (char& c : name)
      if (static_cast<unsigned char>(c) > 127) c = '?';
    if (name.empty()) name = p.pid == 0 ? "idle" : "pid " + std::to_string(p.pid);
    procs.emplace_back(name, p.cpu_time - it->second);
  }
  return "busiest threads of this process: " + join_top(threads, 5) +
         "; busiest other processes: " + join_top(procs, 3);
}

void GuardCore::State::boost(kernel::KThread& t, Track& r, std::uint64_t now_ms) {
  const std::shared_ptr<HostCpu> cpu = host_cpu();
  const int ideal = cpu->ideal_processor(t.host_thread_id);
  char ideal_text[24] = "?";
  if (ideal >= 0) std::snprintf(ideal_text, sizeof ideal_text, "%u:%u", 0u, static_cast<unsigned>(ideal));
  char host[160];
  std::snprintf(host, sizeof host, "host affinity 0x%llx, ideal processor %s, last ran on processor %d (at its last SVC)",
                ull(t.host_affinity), ideal_text, t.last_processor.load());

  const CoreModel m = sched_apply();
  if (m.on && m.pool != 0) {
    cpu->set_affinity(t.host_thread_id, m.pool);
    t.host_affinity = m.pool;
  }
  cpu->set_priority(t.host_thread_id, kPriorityTimeCritical);
  t.boosted.exchange(1);
  r.boosted = true;
  r.boost_polls = 0;
  const std::uint64_t number = g_boosts.fetch_add(1) + 1;

  if (now_ms - last_report_ms < kReportGapMs) {
    ++unreported;
    return;
  }
  if (unreported)
    log::message(log::kWarn, "sched", "(%llu more starvation boosts since the last line)", ull(unreported));
  const std::string lists = cpu_lists();
  log::message(log::kWarn, "sched",
               "starved: %s (console cores 0x%llx, band %s; %s) was ready for %d ms without running: boosted for %d ms "
               "(boost %llu). CPU ms in that window: %s",
               t.name.c_str(), ull(t.core_mask), band_name(host_priority(t.priority)), host,
               (r.ready - 1) * config.period_ms, kBoostMs, ull(number), lists.c_str());
  unreported = 0;
  last_report_ms = now_ms;
}

GuardCore::GuardCore(const GuardConfig& config) : state_(std::make_unique<State>()) { state_->config = config; }
GuardCore::~GuardCore() = default;

void GuardCore::poll(const SystemSnapshot& snapshot, const std::vector<std::shared_ptr<kernel::KThread>>& threads,
                     std::uint64_t now_ms, SystemSampler* processes) {
  State& s = *state_;
  s.history.push_back(snapshot);
  while (s.history.size() > static_cast<std::size_t>(s.config.polls) + 1) s.history.pop_front();
  std::unordered_map<std::uint32_t, const ThreadSample*> by_tid;
  for (const ThreadSample& t : s.history.back().threads) by_tid[t.tid] = &t;

  std::vector<std::pair<kernel::KThread*, State::Track*>> starving;
  bool any_ready = false;
  for (const std::shared_ptr<kernel::KThread>& tp : threads) {
    kernel::KThread& t = *tp;
    if (!t.started.load() || t.exited.load() || !t.host_thread || t.host_thread_id == 0) continue;
    State::Track& r = s.tracks[t.host_thread_id];
    auto found = by_tid.find(t.host_thread_id);
    if (found == by_tid.end()) {
      r = State::Track{};
      continue;
    }
    const ThreadSample& e = *found->second;
    const bool ready = e.state == kThreadReady || e.state == kThreadStandby;
    if (ready && e.switches == r.switches)
      ++r.ready;
    else
      r.ready = ready ? 1 : 0;
    r.switches = e.switches;
    if (r.boosted) {
      if (++r.boost_polls >= s.config.boost_polls) {
        apply_to_thread(t);
        t.boosted.exchange(0);
        r.boosted = false;
        r.ready = 0;
      }
    } else if (r.ready >= s.config.polls + 1) {
      starving.emplace_back(&t, &r);
    }
    any_ready = any_ready || (!r.boosted && r.ready > 0);
  }
  // A streak's first poll is the oldest of the window a report looks at.
  if (processes && any_ready && s.history.back().processes.empty())
    processes->sample_processes(s.history.back().processes);
  for (auto& [t, r] : starving) s.boost(*t, *r, now_ms);
}

}  // namespace detail

namespace {

struct StarvationGuard {
  std::mutex mutex;
  std::condition_variable cv;
  std::thread thread;
  std::uint32_t thread_id = 0;
  bool stop = false;
};

StarvationGuard& guard() {
  // Never destroyed: a guard thread still running at exit must not meet a
  // destroyed std::thread.
  static diag::Immortal<StarvationGuard> g;
  return g.value;
}

void guard_main(detail::GuardConfig config) {
  StarvationGuard& g = guard();
  {
    std::lock_guard lock(g.mutex);
    g.thread_id = current_tid();
  }
  log::set_thread_name("starve-guard");
  host_cpu()->set_priority(current_tid(), kPriorityHighest);
  const std::shared_ptr<SystemSampler> sampler = current_sampler();
  if (!sampler->available()) return;
  detail::GuardCore core(config);
  SystemSnapshot snapshot;
  for (;;) {
    {
      std::unique_lock lock(g.mutex);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(config.period_ms);
      g.cv.wait_until(lock, deadline, [&] { return g.stop; });
      if (g.stop) return;
    }
    if (!sampler->sample(snapshot)) continue;
    core.poll(snapshot, kernel::thread_list(), steady_ms(), sampler.get());
  }
}

}  // namespace
}  // namespace vexa::sched

void start_starvation_guard() {
  using namespace vexa;
  if (!config::get_bool("sched", "starvation_guard", true)) {
    log::message(log::kInfo, "sched", "[sched] starvation_guard = 0: guest threads the host leaves ready are not aged");
    return;
  }
  sched::StarvationGuard& g = sched::guard();
  std::lock_guard lock(g.mutex);
  if (g.thread.joinable()) return;
  const sched::detail::GuardConfig c = sched::detail::guard_config(config::get_int("sched", "starvation_ms", 100),
                                                                   config::get_int("sched", "starvation_poll_ms", 50));
  g.stop = false;
  g.thread = platform::start_thread(sched::guard_main, c);
  log::message(log::kInfo, "sched",
               "starvation guard on: a guest thread ready for %d ms without running (polled every %d ms) is boosted to "
               "top priority on the whole processor pool for %d ms (debug note 422)",
               c.polls * c.period_ms, c.period_ms, sched::kBoostMs);
}

void stop_starvation_guard() {
  using namespace vexa;
  sched::StarvationGuard& g = sched::guard();
  std::thread thread;
  {
    std::lock_guard lock(g.mutex);
    if (!g.thread.joinable()) return;
    // Joining itself would never return.
    if (g.thread.get_id() == std::this_thread::get_id()) return;
    g.stop = true;
    thread = std::move(g.thread);
  }
  g.cv.notify_all();
  thread.join();
  std::lock_guard lock(g.mutex);
  g.thread_id = 0;
}

std::uint64_t starvation_boost_count() { return vexa::sched::g_boosts.load(); }
