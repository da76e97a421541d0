#include "patches/frame_rate.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "config/log.h"
#include "config/settings.h"
#include "abi/dispatch.h"
#include "services/vi/vi_state.h"
#include "window/platform.h"
#include "kernel/region_map.h"
#include "loader/linker.h"
#include "loader/module.h"
#include "title/runtime_environment.h"

namespace vexa {
namespace {

constexpr const char* kSleepThread = "_ZN2nn2os11SleepThreadENS_8TimeSpanE";
constexpr std::uint64_t kLimiterSite = 0xfb2470;
constexpr std::int32_t kMaxRate = 240;

std::atomic<std::int32_t> g_target{60};
std::atomic<std::int32_t> g_display_hz{0};
std::atomic<std::uint64_t> g_main_base{0};

std::mutex g_apply_mutex;
std::string g_last_applied;  // under g_apply_mutex


struct LimiterValues {
  double max_rate, rate1, rate2;
};
std::mutex g_limiter_mutex;
std::map<std::uint64_t, LimiterValues> g_limiters;

std::atomic<std::uint64_t> g_sleep_thread{0};
std::once_flag g_sleep_thread_once;

// The decimal number at the start of the text; saturates instead of wrapping.
std::int64_t leading_number(const std::string& text) {
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > 1'000'000) return 1'000'000;
  }
  return n;
}

void console_pacing() {
  services::set_vsync_hz(0);
  services::set_vsync_keep_pending(0);
  g_display_hz.store(0);
  publish_env("VELM_RI2_DISPLAY_HZ", nullptr);
}

}  // namespace

std::int32_t target_frame_rate() { return g_target.load(std::memory_order_relaxed); }
std::int32_t display_hz() { return g_display_hz.load(std::memory_order_relaxed); }

void publish_env(const char* name, const char* value) { title::set_runtime_env(name, value); }

void apply_frame_rate() {
  std::lock_guard lock(g_apply_mutex);
  const std::string text = config::get_string("tsr", "fps", "60");
  if (text == g_last_applied) return;
  g_last_applied = text;

  std::int64_t rate = 0;
  bool valid = false;
  if (text == "display") {
    rate = std::lround(platform::display_refresh_hz());
    valid = rate >= 2;
  } else {
    rate = leading_number(text);
    valid = rate >= 30 && rate <= kMaxRate;
  }
  std::int32_t target = 60;
  if (!valid) {
    rate = 60;
    g_target.store(target);
    console_pacing();
  } else {
    target = static_cast<std::int32_t>(rate < kMaxRate ? rate : kMaxRate);
    g_target.store(target);
    if (rate <= 60) {
      console_pacing();
    } else {
      services::set_vsync_hz(target);
      services::set_vsync_keep_pending(config::get_bool("tsr", "fps_keep_pending", false) ? 1 : 0);
      g_display_hz.store(target);
      publish_env("VELM_RI2_DISPLAY_HZ", std::to_string(target).c_str());
    }
  }
  log::message(log::kWarn, "tsr", "frame rate %s: %d fps target%s", text.c_str(), target,
               rate > 60 ? " (vsync event, display period, pending vsyncs kept)" : " (console pacing)");
}

std::uint64_t limiter_sleep_hook(GuestContext* ctx) {
  const std::uint64_t main = g_main_base.load(std::memory_order_relaxed);
  const std::uint64_t object = ctx->x[21];
  if (main != 0 && ctx->x[30] == main + kLimiterSite && object != 0 && mem::range_valid(object, 40)) {
    auto* fields = reinterpret_cast<double*>(object);
    const std::int32_t target = target_frame_rate();
    std::lock_guard lock(g_limiter_mutex);
    auto it = g_limiters.find(object);
    if (target > 60) {
      if (it == g_limiters.end()) {
        it = g_limiters.emplace(object, LimiterValues{fields[0], fields[2], fields[3]}).first;
        log::message(log::kWarn, "tsr", "frame limiter object %llx: max %.1f, rates %.1f / %.1f -> %d fps",
                     static_cast<unsigned long long>(object), fields[0], fields[2], fields[3], target);
      }
      const double t = target;
      if (fields[0] < t) fields[0] = t;
      if (it->second.rate1 > 0) fields[2] = t;
      if (it->second.rate2 > 0) fields[3] = t;
    } else if (it != g_limiters.end()) {
      fields[0] = it->second.max_rate;
      fields[2] = it->second.rate1;
      fields[3] = it->second.rate2;
      g_limiters.erase(it);
    }
  }
  std::call_once(g_sleep_thread_once, [] { g_sleep_thread.store(loader::find_symbol(kSleepThread)); });
  const std::uint64_t guest = g_sleep_thread.load();
  if (guest == 0) return 0;  // nothing to sleep in: answer at once
  const std::uint64_t saved_lr = ctx->x[30];
  const std::uint64_t saved_function = ctx->current_function;
  dispatch::call(ctx, guest);
  ctx->x[30] = saved_lr;
  ctx->current_function = saved_function;
  return 0;
}

void install_limiter_sleep_hook(std::uint64_t main_base) {
  g_main_base.store(main_base);
  dispatch::register_hle(kSleepThread, &limiter_sleep_hook);
  loader::add_override(kSleepThread);
}

}  // namespace vexa
