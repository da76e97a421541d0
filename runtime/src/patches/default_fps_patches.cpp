// Frame rate of the default title above its own 30 frames a second: the
// vsync period the game steps by, the period function of the retail build,
// a slower teardown cadence above 60 fps, and the lower rate of cutscenes
// and movies.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "patches/default_title_patches.h"
#include "abi/dispatch.h"
#include "services/vi/vi_state.h"
#include "play/frame_limiter.h"
#include "media/media_hooks.h"
#include "diag/frame_profiler.h"
#include "kernel/region_map.h"
#include "patches/render_plan.h"
#include "platform/host_thread.h"

namespace vexa::patches {
namespace {

using ull = unsigned long long;
using ll = long long;

constexpr float kConsolePeriod = 0.016666668f;
constexpr double kLongestStep = 1.0 / 15.0;

std::uint64_t g_main = 0;
std::atomic<float> g_limiter_period{1.0f / 60};
std::atomic<float> g_step_period{1.0f / 60};
std::atomic<std::int64_t> g_cadence_rate{60};
std::atomic<std::uint32_t> g_threads{0};

template <typename T>
bool read(std::uint64_t address, T* out) {
  if (!mem::range_valid(address, sizeof(T))) return false;
  std::memcpy(out, reinterpret_cast<const void*>(address), sizeof(T));
  return true;
}

// ---- period replacement (retail 3.0.1)

constexpr int kMaxCallers = 8;
std::atomic<std::uint64_t> g_callers[kMaxCallers];
std::atomic<int> g_caller_count{0};
std::mutex g_caller_mutex;

std::uint64_t period_replacement(GuestContext* ctx) {
  std::int32_t d = 1;
  if (read(g_main + 0xe95460, &d) && d <= 0) d = 2;
  const std::uint64_t lr = ctx->x[30];
  const bool limiter = lr == g_main + 0xb8eb4c || lr == g_main + 0xb8ebd0;
  bool known = false;
  for (int i = 0, n = g_caller_count.load(); i < n && !known; ++i) known = g_callers[i].load() == lr;
  if (!known && g_caller_count.load() < kMaxCallers) {
    std::lock_guard lock(g_caller_mutex);
    const int n = g_caller_count.load();
    for (int i = 0; i < n && !known; ++i) known = g_callers[i].load() == lr;
    if (!known && n < kMaxCallers) {
      g_callers[n].store(lr);
      g_caller_count.store(n + 1);
      log::message(log::kInfo, "zm4", "vsync_period(0xba1320): caller lr=0x%llx (main+0x%llx) role=%s iv=%d",
                   static_cast<ull>(lr), static_cast<ull>(lr - g_main), limiter ? "renderSyncSys-limiter" : "game-step",
                   d);
    }
  }
  const float period = limiter ? g_limiter_period.load() : g_step_period.load();
  std::memset(&ctx->v[0], 0, sizeof ctx->v[0]);
  ctx->v[0].f32[0] = period / static_cast<float>(d);
  return 0;
}

// ---- teardown cadence

struct CadenceEntry {
  std::uint64_t object;
  std::uint16_t a, b, c;
};
std::mutex g_cadence_mutex;
std::vector<CadenceEntry> g_cadence;
std::atomic<std::uint32_t> g_cadence_logged{0};

constexpr std::uint64_t kWrapped[3] = {0x821b40, 0x822570, 0x822600};
dispatch::HostFunction g_saved[3] = {nullptr, nullptr, nullptr};

template <int I>
std::uint64_t cadence_wrapper(GuestContext* ctx) {
  if (ctx) cadence_step(ctx->x[0], I != 2);
  return g_saved[I](ctx);
}
constexpr dispatch::HostFunction kWrappers[3] = {&cadence_wrapper<0>, &cadence_wrapper<1>, &cadence_wrapper<2>};

// ---- threads

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Each thread is started at most once and keeps its state for the run.
FrameRateState g_frame_rate_state;
IntervalState g_interval_state;
PeriodFollowState g_follow_state;

void start(std::uint32_t which, void (*body)(void*), void* arg) {
  g_threads.fetch_or(which);
  platform::start_thread(body, arg).detach();
}

void frame_rate_thread(void* arg) {
  auto* state = static_cast<FrameRateState*>(arg);
  for (;;) {
    frame_rate_pass(*state);
    sleep_ms(4);
  }
}

void interval_thread(void* arg) {
  const auto* state = static_cast<IntervalState*>(arg);
  for (;;) {
    interval_pass(*state);
    sleep_ms(4);
  }
}

void period_follow_thread(void* arg) {
  auto* state = static_cast<PeriodFollowState*>(arg);
  for (;;) {
    period_follow_pass(*state);
    sleep_ms(16);
  }
}

void arm_vsync_period_patch(std::uint64_t p, float old, std::int64_t fps) {
  const std::int64_t interval = config::get_int("zm4", "fps_interval", 2);
  const std::int64_t n = interval < 2 ? 1 : interval;
  const float period = 1.0f / static_cast<float>(fps * n);
  if (!write_guest_protected(p, &period, sizeof period)) {
    log::message(log::kWarn, "zm4",
                 "frame rate: cannot make the vsync period writable: the game keeps its own 30 fps step");
    return;
  }
  log::message(log::kInfo, "zm4", "frame rate: vsync period %.6f -> %.6f s, %lld vsync(s) a frame, step %.2f ms (target %lld fps)",
               static_cast<double>(old), static_cast<double>(period), static_cast<ll>(n),
               static_cast<double>(n) * period * 1000.0, static_cast<ll>(fps));
  if (interval != 2) {
    g_interval_state = {g_main + 0x11c5378, static_cast<std::int32_t>(n)};
    start(kIntervalThread, &interval_thread, &g_interval_state);
  }
  if (config::get_bool("zm4", "fps_follow", true)) {
    g_follow_state = {p, fps, static_cast<std::int32_t>(n), period};
    start(kPeriodFollowThread, &period_follow_thread, &g_follow_state);
  }
}

void arm_retail_patch(std::int64_t fps) {
  g_limiter_period = 1.0f / static_cast<float>(fps);
  g_step_period = 1.0f / static_cast<float>(fps);
  dispatch::register_function(g_main + 0xba1320, &period_replacement);
  if (fps > 60) {
    g_cadence_rate = fps;
    int wrapped[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      g_saved[i] = dispatch::find_host_function(g_main + kWrapped[i]);
      if (!g_saved[i]) continue;
      dispatch::register_function(g_main + kWrapped[i], kWrappers[i]);
      wrapped[i] = 1;
    }
    log::message(log::kInfo, "zm4",
                 "teardown cadence: wrapped indirect dispatch 821b40=%d 822570=%d 822600=%d for >60 fps safety (target %lld fps, scale %lldx)",
                 wrapped[0], wrapped[1], wrapped[2], static_cast<ll>(fps), static_cast<ll>((fps + 59) / 60));
  }
  const std::int64_t cutscene = config::get_int("zm4", "cutscene_fps", fps <= 60 ? 0 : 60);
  const bool follow = config::get_bool("zm4", "fps_follow", true);
  log::message(log::kInfo, "zm4",
               "frame rate: hooked retail 3.0.1 vsync_period virtual at main+0xba1320 (target %lld fps, cutscene %lld fps, step %.2f ms)",
               static_cast<ll>(fps), static_cast<ll>(cutscene), 1000.0 * static_cast<double>(g_step_period.load()));
  set_display_hz_override(static_cast<double>(fps));
  services::set_vsync_hz(static_cast<double>(fps));
  if (cutscene > 0 || follow) {
    g_frame_rate_state = {g_main, fps, cutscene, follow, fps, false};
    start(kFrameRateThread, &frame_rate_thread, &g_frame_rate_state);
  }
}

}  // namespace

void cadence_step(std::uint64_t o, bool f) {
  if (o == 0 || !mem::range_valid(o, 0x10c0)) return;
  const std::int64_t r = g_cadence_rate.load();
  const std::int64_t s = r <= 60 ? 1 : (r + 59) / 60;
  std::uint32_t w = 0;
  std::memcpy(&w, reinterpret_cast<const void*>(o + 0x10bc), 4);
  const bool bit18 = (w & 0x40000u) != 0;
  if (f && bit18 && (w & 0x8040000u) != 0x8040000u) return;
  const bool path_a = f && !bit18;

  std::lock_guard lock(g_cadence_mutex);
  auto it = std::find_if(g_cadence.begin(), g_cadence.end(), [o](const CadenceEntry& e) { return e.object == o; });
  const bool found = it != g_cadence.end();
  if (s == 1) {
    if (found) g_cadence.erase(it);
    return;
  }
  auto entry = [&]() -> CadenceEntry& {
    if (it == g_cadence.end()) it = g_cadence.insert(g_cadence.end(), CadenceEntry{o, 0, 0, 0});
    return *it;
  };
  auto* state = reinterpret_cast<std::uint16_t*>(o + (path_a ? 0x1058 : 0x1056));
  bool set_back = false;
  if (path_a) {
    if (*state == 3) {
      CadenceEntry& e = entry();
      if (e.a < 4 * s - 4) {
        ++e.a;
        *state = 2;
        set_back = true;
      }
    } else if (*state == 0 && found) {
      it->a = 0;
    }
  } else {
    const std::int64_t limit = 2 * s - 2;
    if (*state == 3) {
      CadenceEntry& e = entry();
      if (e.c >= limit) {
        g_cadence.erase(it);
      } else {
        ++e.c;
        *state = 2;
        set_back = true;
      }
    } else if (*state == 1) {
      CadenceEntry& e = entry();
      if (e.b < limit) {
        ++e.b;
        *state = 0;
        set_back = true;
      }
    } else if (*state == 0 && found) {
      it->b = 0;
      it->c = 0;
    }
  }
  if (set_back && !g_cadence_logged.exchange(1))
    log::message(log::kInfo, "zm4", "teardown cadence: scaling bank 0x%llx cleanup at %lld fps (%lldx)",
                 static_cast<ull>(o), static_cast<ll>(r), static_cast<ll>(s));
}

void frame_rate_pass(FrameRateState& st) {
  const bool movie = media::movie_playing();
  std::uint8_t byte = 0;
  if (read(st.main + 0xedf1a0, &byte)) {
    const bool flag = (byte & 1) != 0;
    if (flag != st.cutscene_flag) {
      log::message(log::kInfo, "zm4", "real-time cutscene %s (main+0xedf1a0=0x%02x)", flag ? "starts" : "ends", byte);
      st.cutscene_flag = flag;
    }
  }
  std::int64_t t = st.fps;
  if ((movie || st.cutscene_flag) && st.cutscene_fps > 0 && st.cutscene_fps < t) t = st.cutscene_fps;
  FrameLimiter& limiter = play::frame_limiter();
  if (t != st.current) {
    g_cadence_rate = t;
    set_display_hz_override(static_cast<double>(t));
    services::set_vsync_hz(static_cast<double>(t));
    limiter.set_limit_fps(static_cast<double>(t));
    log::message(log::kInfo, "zm4", "frame rate -> %lld fps (%s)", static_cast<ll>(t),
                 movie ? "AV1 movie" : st.cutscene_flag ? "real-time cutscene" : "gameplay");
    st.current = t;
  }
  const double period = 1.0 / static_cast<double>(st.current);
  double step = period;
  if (st.follow) {
    const double mean = limiter.recent_frame_ms(5, 250.0);
    if (mean > 0) step = std::max(mean / 1000.0, period);
  }
  g_limiter_period = static_cast<float>(period);
  g_step_period = static_cast<float>(std::min(step, kLongestStep));
}

void interval_pass(const IntervalState& st) {
  std::uint64_t pointer = 0;
  std::int32_t word = 0;
  if (!read(st.pointer_at, &pointer) || pointer == 0 || !read(pointer, &word) || word == st.interval) return;
  write_guest_protected(pointer, &st.interval, sizeof st.interval);
}

void period_follow_pass(PeriodFollowState& st) {
  double times[8];
  const std::size_t count = diag::recent_frame_times(times, 8);
  if (count < 2) return;
  double sum = 0;
  int used = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (times[i] > 0 && times[i] < 250) {
      sum += times[i];
      ++used;
    }
  if (used == 0) return;
  const double step = std::min(kLongestStep, std::max(sum / used / 1000.0, 1.0 / static_cast<double>(st.fps)));
  const auto v = static_cast<float>(step / st.interval);
  if (std::fabs(v - st.current) <= 1e-5f) return;
  if (!write_guest_protected(st.period_at, &v, sizeof v)) return;
  st.current = v;
}

float limiter_period() { return g_limiter_period.load(); }
float game_step_period() { return g_step_period.load(); }
std::int64_t cadence_rate() { return g_cadence_rate.load(); }
std::uint32_t default_fps_threads() { return g_threads.load(); }

void arm_default_fps_patches(std::uint64_t main, std::int64_t fps) {
  if (fps <= 0) return;
  g_main = main;
  const std::uint64_t p = main + 0xf65a44;
  float old = 0;
  if (read(p, &old) && std::fabs(old - kConsolePeriod) <= 1e-4f)
    arm_vsync_period_patch(p, old, fps);
  else
    arm_retail_patch(fps);
}

}  // namespace vexa::patches
