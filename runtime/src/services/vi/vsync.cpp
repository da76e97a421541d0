// The display's vsync event: a host thread signals one event state at the
// display rate the runtime wants the game to see.

#include <atomic>
#include <cmath>
#include <ctime>
#include <system_error>

#include "config/log.h"
#include "config/settings.h"
#include "services/vi/vi_state.h"
#include "platform/host_thread.h"

namespace vexa::services {

namespace {

std::atomic<double> g_rate_override{0.0};
std::atomic<std::uint8_t> g_keep_pending{0};
std::atomic<std::int64_t (*)()> g_clock{nullptr};
std::atomic<std::uint64_t> g_ticks{0};

double clamp_rate(double hz) { return hz < 30.0 ? 30.0 : (hz > 240.0 ? 240.0 : hz); }

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t now_ns() {
  auto* fake = g_clock.load();
  return fake ? fake() : monotonic_ns();
}

void vsync_loop(ViState* vi) {
  std::unique_lock lock(vi->mutex);
  std::int64_t deadline = now_ns();
  while (!vi->vsync_stop) {
    const auto period = static_cast<std::int64_t>(1'000'000'000.0 / vsync_rate_hz());
    std::int64_t now = now_ns();
    // Far behind (a stall): restart the cadence from now rather than
    // signalling a burst of stale ticks; a little behind: catch up.
    deadline = deadline + 5 * period < now ? now + period : deadline + period;
    while (!vi->vsync_stop && now < deadline) {
      const std::int64_t remaining_ms = std::min<std::int64_t>((deadline - now + 999'999) / 1'000'000, 86'400'000);
      vi->vsync_wake.wait_for(lock, std::chrono::milliseconds(remaining_ms));
      now = now_ns();
    }
    if (vi->vsync_stop) break;
    kernel::signal_event(*vi->vsync_event);
    g_ticks.fetch_add(1);
  }
}

}  // namespace

ViState::~ViState() {
  std::thread thread;
  {
    std::lock_guard lock(mutex);
    vsync_stop = true;
    thread = std::move(vsync_thread);
  }
  vsync_wake.notify_all();
  if (thread.joinable()) thread.join();
}

double vsync_rate_hz() {
  const double override_hz = g_rate_override.load();
  if (override_hz > 0.0) return clamp_rate(override_hz);
  static const double configured = config::get_float("nvn", "present_interval_hz", 60.0);
  return configured <= 0.0 || std::isnan(configured) ? 60.0 : clamp_rate(configured);
}

void set_vsync_hz(double hz) { g_rate_override.store(hz > 0.0 ? clamp_rate(hz) : 0.0); }

void set_vsync_keep_pending(int flag) { g_keep_pending.store(static_cast<std::uint8_t>(flag)); }

bool vsync_keep_pending() { return (g_keep_pending.load() & 1) != 0; }

std::uint32_t start_vsync_event() {
  ViState& vi = vi_state();
  std::lock_guard lock(vi.mutex);
  if (!vi.vsync_started) {
    vi.vsync_stop = false;
    try {
      vi.vsync_thread = platform::start_thread(vsync_loop, &vi);
      vi.vsync_started = true;
      log::message(log::kInfo, "vi", "display vsync: %.2f Hz event started (dynamic)", vsync_rate_hz());
    } catch (const std::system_error& e) {
      // The game still gets its handle; the event just never fires and the
      // next request tries again.
      log::message(log::kError, "vi", "display vsync: the event thread could not start: %s", e.what());
    }
  }
  return kernel::make_event(vi.vsync_event);
}

void stop_vsync_thread() {
  ViState& vi = vi_state();
  std::thread thread;
  {
    std::lock_guard lock(vi.mutex);
    if (!vi.vsync_started) return;
    vi.vsync_stop = true;
    thread = std::move(vi.vsync_thread);
  }
  vi.vsync_wake.notify_all();
  if (thread.joinable()) thread.join();
  std::lock_guard lock(vi.mutex);
  vi.vsync_started = false;
  vi.vsync_stop = false;
}

namespace testing {
void set_vsync_clock(std::int64_t (*now)()) { g_clock.store(now); }
std::uint64_t vsync_ticks() { return g_ticks.load(); }
}  // namespace testing

}  // namespace vexa::services
