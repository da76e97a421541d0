#include "play/frame_limiter.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <new>
#include <vector>

#include "config/log.h"

namespace vexa {
namespace {

constexpr std::uint64_t kRingSize = 8192;
constexpr std::uint64_t kRingMask = kRingSize - 1;
constexpr std::uint64_t kLateWakeNs = 40'000'000;
constexpr std::uint64_t kWarnSpacingNs = 1'000'000'000;

std::atomic<bool> g_bypass{false};
std::atomic<double> g_display_hz{0};

// A rate that is not a positive finite number means "none".
double clean_rate(double fps) { return std::isfinite(fps) && fps > 0 ? fps : 0; }

class HostFrameClock final : public FrameClock {
 public:
  std::uint64_t now_ns() override { return qpc_now_ns(); }
  bool has_timer() override { return true; }
  bool timer_sleep(std::uint64_t ns) override { return sleep_until_ns(qpc_now_ns() + std::max<std::uint64_t>(ns, 1)); }
  void sleep_ms(std::uint32_t ms) override {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
  }
  void pause() override {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
};

struct Ring {
  std::array<std::uint64_t, kRingSize> values{};
  std::uint64_t count = 0;
  std::uint64_t head = 0;
  void push(std::uint64_t v) {
    values[head] = v;
    head = (head + 1) & kRingMask;
    if (count < kRingSize) ++count;
  }
  void clear() { count = head = 0; }
  std::vector<double> to_ms() const {
    std::vector<double> out(count);
    // The newest `count` slots end just before head.
    for (std::uint64_t i = 0; i < count; ++i) out[i] = static_cast<double>(values[(head - count + i) & kRingMask]) * 1e-6;
    return out;
  }
};

std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A time in ns as double to the clock's integer, saturating: a tiny rate
// limit makes a period far beyond what 64 bits hold.
std::uint64_t to_ns(double t) {
  if (!(t > 0)) return 0;
  return t >= 18'446'744'073'709'549'568.0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(t);
}

}  // namespace

struct FrameLimiter::State {
  explicit State(FrameClock& c) : clock_ptr(&c) {}
  std::atomic<FrameClock*> clock_ptr;
  FrameClock& clock() const { return *clock_ptr.load(); }
  std::atomic<double> limit_fps{0};
  std::atomic<double> game_fps{0};
  std::atomic<BeforeWait> before_wait{nullptr};
  std::atomic<void*> before_wait_user{nullptr};
  mutable std::mutex lock;
  bool anchor_valid = false;
  double anchor = 0;
  bool have_last = false;
  std::uint64_t last_wake = 0;
  Ring intervals;
  Ring lateness;
  std::uint64_t no_wait_count = 0;
  std::uint64_t last_wait = 0;
  std::uint64_t last_late = 0;
  // Late-wake warnings: at most one line a second.
  bool warned = false;
  std::uint64_t last_warn_ns = 0;
  std::uint64_t held_warnings = 0;
  std::atomic<double> overshoot{0};
};

FrameClock& host_frame_clock() {
  // Never destroyed, like the process's limiter that uses it.
  alignas(HostFrameClock) static unsigned char storage[sizeof(HostFrameClock)];
  static HostFrameClock* const clock = ::new (storage) HostFrameClock();
  return *clock;
}

FrameLimiter::FrameLimiter() : FrameLimiter(host_frame_clock()) {}
FrameLimiter::FrameLimiter(FrameClock& clock) : state_(std::make_unique<State>(clock)) {}
FrameLimiter::~FrameLimiter() = default;
void FrameLimiter::set_clock(FrameClock& clock) { state_->clock_ptr.store(&clock); }

void FrameLimiter::set_limit_fps(double fps) { state_->limit_fps.exchange(clean_rate(fps)); }
double FrameLimiter::limit_fps() const { return state_->limit_fps.load(); }
void FrameLimiter::set_game_fps(double fps) { state_->game_fps.store(clean_rate(fps)); }
double FrameLimiter::game_fps() const { return state_->game_fps.load(); }

double FrameLimiter::target_fps() const {
  const double limit = limit_fps();
  const double game = game_fps();
  if (game > 0) return limit > 0 && limit <= game ? limit : game;
  return limit;
}

void FrameLimiter::set_before_wait(BeforeWait fn, void* user) {
  state_->before_wait_user.store(user);
  state_->before_wait.store(fn);
}

void FrameLimiter::run_before_wait() {
  if (BeforeWait fn = state_->before_wait.load()) fn(state_->before_wait_user.load());
}

std::uint64_t FrameLimiter::wait_with_callback() {
  run_before_wait();
  return wait();
}

std::uint64_t FrameLimiter::wait() {
  State& s = *state_;
  const std::uint64_t now = s.clock().now_ns();
  const double fps = target_fps();
  if (!(fps > 0) || frame_wait_bypass()) {
    std::lock_guard lock(s.lock);
    s.anchor_valid = false;
    s.last_wait = s.last_late = 0;
    if (s.have_last) s.intervals.push(minus_or_zero(now, s.last_wake));
    s.have_last = true;
    s.last_wake = now;
    return now;
  }

  const double period = 1e9 / fps;
  const double arrival = static_cast<double>(now);
  double next;
  {
    std::lock_guard lock(s.lock);
    if (!s.anchor_valid) {
      next = arrival;
    } else {
      next = s.anchor + period;
      if (arrival > next + 4 * period)
        next = arrival;  // far behind: a new grid from here
      else if (arrival > next + 0.1 * period)
        next = arrival - 0.1 * period;  // slide the grid to just before this frame
    }
    s.anchor = next;
    s.anchor_valid = true;
  }

  const std::uint64_t target = to_ns(std::ceil(next));
  sleep_until(target);
  const std::uint64_t woke = s.clock().now_ns();

  const bool late_wake = woke > target && woke - target > kLateWakeNs;
  const bool long_plan = static_cast<double>(now) + std::trunc(4 * period) < static_cast<double>(target);
  bool log_now = false;
  std::uint64_t held = 0;
  {
    std::lock_guard lock(s.lock);
    if (late_wake || long_plan) {
      if (!s.warned || minus_or_zero(woke, s.last_warn_ns) >= kWarnSpacingNs) {
        log_now = true;
        held = s.held_warnings;
        s.warned = true;
        s.last_warn_ns = woke;
        s.held_warnings = 0;
      } else {
        ++s.held_warnings;
      }
    }
    s.last_wait = minus_or_zero(woke, now);
    s.last_late = minus_or_zero(woke, target);
    if (s.have_last) {
      if (now < target)
        s.lateness.push(s.last_late);
      else
        ++s.no_wait_count;
      s.intervals.push(minus_or_zero(woke, s.last_wake));
    }
    s.have_last = true;
    s.last_wake = woke;
  }
  if (log_now) {
    const double planned = static_cast<double>(minus_or_zero(target, now)) * 1e-6;
    const double after = static_cast<double>(minus_or_zero(woke, target)) * 1e-6;
    if (held == 0)
      log::message(log::kWarn, "limiter", "frame wait: planned %.1f ms, woke %.1f ms after the target (frame period %.2f ms)",
                   planned, after, period * 1e-6);
    else
      log::message(log::kWarn, "limiter",
                   "frame wait: planned %.1f ms, woke %.1f ms after the target (frame period %.2f ms); %llu more since "
                   "the last line held back",
                   planned, after, period * 1e-6, static_cast<unsigned long long>(held));
  }
  return woke;
}

void FrameLimiter::sleep_until(std::uint64_t target) {
  State& s = *state_;
  for (;;) {
    const std::uint64_t now = s.clock().now_ns();
    if (now >= target) return;
    const std::uint64_t remaining = target - now;
    const double estimate = s.overshoot.load(std::memory_order_relaxed);
    const auto margin = static_cast<std::uint64_t>(std::min(3'000'000.0, std::max(300'000.0, 2 * estimate)));
    if (remaining <= margin) break;
    if (!s.clock().has_timer()) {
      s.clock().sleep_ms(1);
      continue;
    }
    const std::uint64_t ns = remaining - margin;
    if (!s.clock().timer_sleep(ns)) break;
    const std::uint64_t after = s.clock().now_ns();
    const double over = static_cast<double>(minus_or_zero(after, now + ns));
    s.overshoot.store(0.875 * estimate + 0.125 * over, std::memory_order_relaxed);
  }
  while (s.clock().now_ns() < target) s.clock().pause();
}

void FrameLimiter::reset_pacing() {
  std::lock_guard lock(state_->lock);
  state_->anchor_valid = false;
  state_->have_last = false;
}

void FrameLimiter::reset_stats() {
  std::lock_guard lock(state_->lock);
  state_->intervals.clear();
  state_->lateness.clear();
  state_->no_wait_count = 0;
  state_->have_last = false;
}

FrameLimiter::Stats FrameLimiter::stats() const {
  std::vector<double> intervals, late;
  std::uint64_t no_waits;
  {
    std::lock_guard lock(state_->lock);
    intervals = state_->intervals.to_ms();
    late = state_->lateness.to_ms();
    no_waits = state_->no_wait_count;
  }
  Stats st;
  st.waits = late.size();
  st.no_waits = no_waits;
  if (st.waits + no_waits > 0) st.late_share = static_cast<double>(no_waits) / static_cast<double>(st.waits + no_waits);
  if (!late.empty()) {
    const std::size_t m = late.size();
    std::sort(late.begin(), late.end());
    st.late_max_ms = late.back();
    st.late_p99_ms = late[std::min(m - 1, static_cast<std::size_t>(0.99 * static_cast<double>(m)))];
    const auto over = std::count_if(late.begin(), late.end(), [](double v) { return v > 0.5; });
    st.late_over_half_ms = static_cast<double>(over) / static_cast<double>(m);
  }
  const std::size_t n = intervals.size();
  st.frames = n;
  if (n > 0) {
    double sum = 0;
    st.min_ms = st.max_ms = intervals[0];
    for (double v : intervals) {
      sum += v;
      st.min_ms = std::min(st.min_ms, v);
      st.max_ms = std::max(st.max_ms, v);
    }
    st.mean_ms = sum / static_cast<double>(n);
    double squares = 0;
    for (double v : intervals) squares += (v - st.mean_ms) * (v - st.mean_ms);
    st.stddev_ms = std::sqrt(squares / static_cast<double>(n));
    const std::size_t rank = std::min(n - 1, static_cast<std::size_t>(0.99 * static_cast<double>(n)));
    std::nth_element(intervals.begin(), intervals.begin() + static_cast<std::ptrdiff_t>(rank), intervals.end());
    st.p99_ms = intervals[rank];
    if (st.mean_ms > 0) st.fps = 1000.0 / st.mean_ms;
  }
  return st;
}

double FrameLimiter::recent_frame_ms(std::uint64_t n, double max_ms) const {
  std::lock_guard lock(state_->lock);
  const Ring& ring = state_->intervals;
  if (n == 0 || ring.count == 0) return 0;
  const std::uint64_t k = std::min(n, ring.count);
  double sum = 0;
  std::uint64_t counted = 0;
  for (std::uint64_t i = 1; i <= k; ++i) {
    const double ms = static_cast<double>(ring.values[(ring.head - i) & kRingMask]) * 1e-6;
    if (!(ms > 0)) continue;
    if (max_ms > 0 && ms > max_ms) break;
    sum += ms;
    ++counted;
  }
  return counted ? sum / static_cast<double>(counted) : 0;
}

std::uint64_t FrameLimiter::last_wait_ns() const {
  std::lock_guard lock(state_->lock);
  return state_->last_wait;
}

std::uint64_t FrameLimiter::last_late_ns() const {
  std::lock_guard lock(state_->lock);
  return state_->last_late;
}

void set_frame_wait_bypass(bool on) { g_bypass.store(on, std::memory_order_relaxed); }
bool frame_wait_bypass() { return g_bypass.load(std::memory_order_relaxed); }
void set_display_hz_override(double hz) { g_display_hz.store(clean_rate(hz), std::memory_order_relaxed); }
double display_hz_override() { return g_display_hz.load(std::memory_order_relaxed); }

double vrr_friendly_cap(double hz) { return std::max(1.0, hz - std::max(hz * hz / 3600.0, 3.0)); }

namespace play {
FrameLimiter& frame_limiter() {
  // Built in place and never destroyed: presenter and patch threads may
  // still call it while the process exits.
  alignas(FrameLimiter) static unsigned char storage[sizeof(FrameLimiter)];
  static FrameLimiter* const limiter = ::new (storage) FrameLimiter();
  return *limiter;
}
}  // namespace play

}  // namespace vexa
