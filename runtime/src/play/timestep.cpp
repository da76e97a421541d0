#include "play/timestep.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "abi/hooks.h"
#include "config/log.h"
#include "config/settings.h"
#include "kernel/guest_clock.h"
#include "kernel/guest_pointer.h"
#include "kernel/region_map.h"
#include "media/movie_stats.h"
#include "platform/process_clock.h"
#include "test/test_clock.h"
#include "title/game_profile.h"

namespace vexa {
namespace {

using ull = unsigned long long;

// The retail step as the game holds it.
constexpr float kRetailStep = 1.0f / 60.0f;

double clamp_or(double value, double lo, double hi, double fallback) {
  return std::isfinite(value) ? std::clamp(value, lo, hi) : fallback;
}

std::int32_t parse_mode(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "0" || text == "off" || text == "retail") return kStepOff;
  if (text == "fixed" || text == "lock") return kStepFixed;
  return kStepReal;
}

struct FullStats {
  TimeStepStats shown;
  double elapsed_total = 0;
  std::uint64_t elapsed_count = 0;
};

struct TimeStepState {
  std::mutex mutex;
  TimeStepConfig config;
  StepSmoother smoother;
  bool installed = false;
  std::vector<std::int32_t> hook_ids;
  std::atomic<TimeStepClock> clock{nullptr};
  std::atomic<double> deterministic_override{0};
  std::atomic<bool> deterministic{false};
  std::atomic<double> deterministic_step{1.0 / 60};
  double deterministic_time = 0;
  std::atomic<float> game_step{kRetailStep};
  std::atomic<float> published_step{kRetailStep};
  std::atomic<bool> active{false};
  std::atomic<bool> have_previous{false};
  double previous = 0;
  double next_target = 0;
  std::uint64_t frame_count = 0;
  bool movie_has_previous = false;
  double movie_previous = 0;
  bool render_has_value = false;
  double render_value = 0;
  double stuck_accumulator = 0;
  std::uint64_t counter_address = 0;
  double counter_wrap = 0;
  FullStats stats;
  std::FILE* csv = nullptr;
};

TimeStepState& state() {
  // Never destroyed: guest threads may still reach a hook while the
  // process exits.
  alignas(TimeStepState) static unsigned char storage[sizeof(TimeStepState)];
  static TimeStepState* const s = ::new (storage) TimeStepState();
  return *s;
}

void store_step(TimeStepState& s, double step) {
  const auto f = static_cast<float>(step);
  s.game_step.store(f, std::memory_order_relaxed);
  s.published_step.store(f, std::memory_order_relaxed);
}

std::uint64_t float_bits(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

std::uint64_t movie_frames() {
  media::MovieStats m;
  media::movie_stats(m);
  return m.video_frames;
}

// Sleeps until shortly before the target, then spins.
void timestep_sleep_until(double target) {
  for (;;) {
    double r = target - timestep_now();
    if (r <= 0) return;
    if (r <= 0.0012) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      continue;
    }
    r -= 0.0008;
    if (!sleep_until_ns(qpc_now_ns() + static_cast<std::uint64_t>(r * 1e9))) {
      // The timer failed: whole milliseconds, at least one.
      const auto ms = std::max<std::int64_t>(1, static_cast<std::int64_t>(r * 1000));
      timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
      nanosleep(&ts, nullptr);
    }
  }
}

std::int32_t on_frame(GuestContext*, std::uint64_t, void*) {
  TimeStepState& s = state();
  const TimeStepConfig& c = s.config;
  const bool off = c.mode == kStepOff;
  if (off && !(c.off_rate > 0)) {
    s.active.exchange(false);
    return 0;
  }
  ++s.frame_count;
  double now, elapsed;
  if (s.deterministic.load()) {
    const double step = s.deterministic_step.load();
    s.deterministic_time = static_cast<double>(s.frame_count) * step;
    now = s.deterministic_time;
    elapsed = step;
    if (!off) store_step(s, step);
  } else {
    now = timestep_now();
    const double period = off ? 1.0 / c.off_rate : c.mode == kStepFixed ? 1.0 / c.rate : 1.0 / c.max_rate;
    const bool have_previous = s.have_previous.load();
    if (c.pace && have_previous && period > 0) {
      double target = off || c.mode == kStepFixed ? s.next_target : s.previous + period;
      if (target > now) {
        if (!s.clock.load()) {
          timestep_sleep_until(target);
          target = timestep_now();
        }
        {
          std::lock_guard lock(s.mutex);
          ++s.stats.shown.paced_waits;
        }
        now = target;
      }
    }
    elapsed = have_previous ? now - s.previous : -1;
    if (!off) store_step(s, s.smoother.step(elapsed));
    if (off || c.mode == kStepFixed) {
      const double p = off ? 1.0 / c.off_rate : 1.0 / c.rate;
      const double base = have_previous ? s.next_target : now;
      s.next_target = base + 2 * p < now ? now + p : base + p;
    }
    s.previous = now;
    s.have_previous.store(true);
  }

  s.active.exchange(!off);
  std::lock_guard lock(s.mutex);
  TimeStepStats& st = s.stats.shown;
  const float published = s.published_step.load(std::memory_order_relaxed);
  st.frames = s.frame_count;
  st.step_last = published;
  if (!off) st.sim_total += published;
  if (elapsed >= 0) {
    st.elapsed_last = elapsed;
    if (s.stats.elapsed_count == 0 || elapsed < st.elapsed_min) st.elapsed_min = elapsed;
    if (s.stats.elapsed_count == 0 || elapsed > st.elapsed_max) st.elapsed_max = elapsed;
    s.stats.elapsed_total += elapsed;
    ++s.stats.elapsed_count;
    st.elapsed_mean = s.stats.elapsed_total / static_cast<double>(s.stats.elapsed_count);
  }
  if (s.csv) {
    std::fprintf(s.csv, "%llu,%.6f,%.6f,%.6f,%.6f,%llu,%.4f\n", static_cast<ull>(s.frame_count), now, elapsed,
                 static_cast<double>(published), st.sim_total, static_cast<ull>(movie_frames()), st.render_seconds_last);
    std::fflush(s.csv);  // readable while the game runs, and kept if it crashes
  }
  if (c.log_every > 0 && s.frame_count % static_cast<std::uint64_t>(c.log_every) == 0) {
    const double step = published;
    log::message(log::kInfo, "timestep",
                 "frame %llu: step %.3f ms (%.1f Hz), elapsed min/mean/max %.3f/%.3f/%.3f ms, waits %llu, sim %.3f s, "
                 "movie frames %llu",
                 static_cast<ull>(s.frame_count), step * 1000, 1.0 / std::max(step, 1e-9), st.elapsed_min * 1000,
                 st.elapsed_mean * 1000, st.elapsed_max * 1000, static_cast<ull>(st.paced_waits), st.sim_total,
                 static_cast<ull>(movie_frames()));
  }
  return 0;
}

std::int32_t on_step_site(GuestContext* ctx, std::uint64_t, void* user) {
  TimeStepState& s = state();
  if (!ctx || !user || !s.active.load()) return 0;
  const StepSite& site = *static_cast<const StepSite*>(user);
  const TimeStepConfig& c = s.config;
  const float step = s.game_step.load(std::memory_order_relaxed);
  const float ratio = step / kRetailStep * site.scale;
  const unsigned r = site.reg;
  const bool x_ok = r < 31;  // x0..x30
  switch (site.kind) {
    case 1:
      if (x_ok) ctx->x[r] = float_bits(step);
      break;
    case 2:
      if (x_ok) ctx->x[r] = float_bits(-step);
      break;
    case 3:
      if (x_ok && c.fix_budget) ctx->x[r] = float_bits(ratio);
      break;
    case 4:
      if (r < 32 && c.fix_friction) {
        std::memset(&ctx->v[r], 0, sizeof ctx->v[r]);
        ctx->v[r].f32[0] = ratio;
      }
      break;
    case 5:
      if (x_ok && c.fix_streaming) ctx->x[r] = float_bits(step);
      break;
    case 6:
      if (x_ok && c.fix_streaming) ctx->x[r] = float_bits(2 * step);
      break;
    default:
      break;
  }
  return 0;
}

// The counter is written by the host: it must be mapped guest memory the
// guest itself may write.
bool counter_writable(std::uint64_t address) {
  return mem::guest_range_ok(address, 8) && mem::range_writable(address, 8) != 0 &&
         mem::query_region(address).state != mem::kStateCode;
}

std::int32_t on_render_timing(GuestContext* ctx, std::uint64_t, void*) {
  TimeStepState& s = state();
  const std::uint64_t address = s.counter_address;
  if (!ctx || !s.active.load() || !s.config.fix_render_timings || address == 0 || !counter_writable(address)) return 0;
  auto* frames = reinterpret_cast<std::uint32_t*>(address);
  auto* seconds = reinterpret_cast<float*>(address + 4);
  if (!s.render_has_value) {
    s.render_value = *frames;
    s.render_has_value = true;
  }
  s.render_value += static_cast<double>(s.published_step.load(std::memory_order_relaxed)) / static_cast<double>(kRetailStep);
  if (s.counter_wrap > 0 && s.render_value >= s.counter_wrap) s.render_value = std::fmod(s.render_value, s.counter_wrap);
  const double whole = std::min(std::trunc(s.render_value), 4294967295.0);
  *frames = whole > 0 ? static_cast<std::uint32_t>(whole) : 0;
  const auto value = static_cast<float>(s.render_value / 60.0);
  *seconds = value;
  std::memset(&ctx->v[0], 0, sizeof ctx->v[0]);
  ctx->v[0].f32[0] = value;
  std::lock_guard lock(s.mutex);
  ++s.stats.shown.render_calls;
  s.stats.shown.render_seconds_last = value;
  return 1;
}

std::int32_t on_movie(GuestContext* ctx, std::uint64_t, void*) {
  TimeStepState& s = state();
  if (!ctx || !s.active.load() || !s.config.movie_real) return 0;
  const double t = s.deterministic.load() ? s.deterministic_time : timestep_now();
  double d;
  if (s.movie_has_previous)
    d = std::clamp(t - s.movie_previous, 0.0, s.config.movie_max);
  else
    d = ctx->v[0].f32[0];
  s.movie_previous = t;
  s.movie_has_previous = true;
  ctx->v[0].f32[0] = static_cast<float>(d);
  std::lock_guard lock(s.mutex);
  ++s.stats.shown.movie_calls;
  s.stats.shown.movie_seconds += d;
  return 0;
}

std::int32_t on_stuck_tracker(GuestContext*, std::uint64_t, void*) {
  TimeStepState& s = state();
  if (!s.active.load() || !s.config.fix_stuck_tracker) return 0;
  const float step = s.published_step.load(std::memory_order_relaxed);
  if (step >= 0.01665000086836517) {
    s.stuck_accumulator = 0;
    return 0;
  }
  s.stuck_accumulator += step;
  if (s.stuck_accumulator < 0.01665666753590107) return 1;  // too soon: skip this call
  s.stuck_accumulator -= kRetailStep;
  if (s.stuck_accumulator > kRetailStep) s.stuck_accumulator = 0;
  return 0;
}

void add_hook(TimeStepState& s, bool entry, std::uint64_t offset, hooks::SiteCallback cb, const void* user) {
  if (offset == 0) return;
  const std::uint64_t address = s.config.game_base + offset;
  void* word = const_cast<void*>(user);
  const std::int32_t id = entry ? hooks::add_entry_hook(address, cb, word) : hooks::add_mid_hook(address, cb, word);
  if (id != 0) s.hook_ids.push_back(id);
}

}  // namespace

const char* timestep_mode_name(std::int32_t mode) {
  switch (mode) {
    case kStepOff: return "off";
    case kStepReal: return "real";
    case kStepFixed: return "fixed";
    default: return "?";
  }
}

TimeStepConfig timestep_config() {
  TimeStepConfig c;
  c.mode = parse_mode(config::get_string("time", "mode", "real"));
  c.rate = clamp_or(config::get_float("time", "rate", 60), 10, 1000, 60);
  c.off_rate = clamp_or(config::get_float("time", "off_rate", 0), 0, 2000, 0);
  c.max_rate = clamp_or(config::get_float("time", "max_rate", 480), 30, 2000, 480);
  c.min_rate = std::min(clamp_or(config::get_float("time", "min_rate", 30), 5, 2000, 30), c.max_rate);
  c.smooth = static_cast<std::int32_t>(std::clamp<std::int64_t>(config::get_int("time", "smooth", 4), 1, 64));
  c.pace = config::get_bool("time", "pace", true);
  c.movie_real = config::get_bool("time", "movie_real", true);
  c.fix_friction = config::get_bool("time", "fix_friction", true);
  c.fix_render_timings = config::get_bool("time", "fix_render_timings", true);
  c.fix_streaming = config::get_bool("time", "fix_streaming", true);
  c.fix_budget = config::get_bool("time", "fix_budget", true);
  c.fix_stuck_tracker = config::get_bool("time", "fix_stuck_tracker", true);
  c.movie_max = clamp_or(config::get_float("time", "movie_max", 0.5), 0.01, 5, 0.5);
  c.log_every = static_cast<std::int32_t>(std::clamp<std::int64_t>(config::get_int("time", "log_every", 0), 0, 1'000'000));
  c.csv = config::get_string("time", "csv", "");
  c.game_base = static_cast<std::uint64_t>(
      config::get_int("time", "game_base", static_cast<std::int64_t>(profile_or_fallback().game_base)));
  return c;
}

StepSmoother::StepSmoother(const TimeStepConfig& config) : config_(config) {
  config_.smooth = std::clamp(config_.smooth, 1, 64);
  current_ = config_.mode == kStepFixed ? 1.0 / config_.rate : static_cast<double>(kRetailStep);
}

double StepSmoother::step(double elapsed) {
  ++calls_;
  if (config_.mode == kStepFixed) return current_ = 1.0 / config_.rate;
  if (config_.mode != kStepReal) return current_ = static_cast<double>(kRetailStep);
  if (!(elapsed >= 0)) return current_;
  const double longest = 1.0 / config_.min_rate;
  const double c = elapsed > longest ? longest : std::max(1.0 / config_.max_rate, elapsed);
  if (c != elapsed) ++clamped_;
  if (config_.smooth <= 1) return current_ = c;
  const auto smooth = static_cast<std::uint32_t>(config_.smooth);
  if (filled_ > 0) {
    double sum = 0;
    for (std::uint32_t i = 0; i < filled_; ++i) sum += ring_[i];
    const double mean = sum / filled_;
    if (std::fabs(c - mean) > 0.5 * mean) {
      filled_ = write_ = 0;
      ++restarts_;
    }
  }
  if (filled_ < smooth) {
    ring_[filled_++] = c;
    write_ = filled_ % smooth;
  } else {
    ring_[write_] = c;
    write_ = (write_ + 1) % smooth;
  }
  double sum = 0;
  for (std::uint32_t i = 0; i < filled_; ++i) sum += ring_[i];
  return current_ = sum / filled_;
}

double StepSmoother::nominal_step() const {
  if (config_.mode == kStepReal) return 1.0 / config_.max_rate;
  if (config_.mode == kStepFixed) return 1.0 / config_.rate;
  return 0;
}

double timestep_now() {
  if (TimeStepClock clock = state().clock.load()) return clock();
  return static_cast<double>(qpc_now_ns()) * 1e-9;
}

void timestep_install(const TimeStepConfig& config) {
  TimeStepState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.installed) return;
  s.config = config;
  s.smoother = StepSmoother(config);
  s.frame_count = 0;
  s.movie_has_previous = s.render_has_value = false;
  s.movie_previous = s.render_value = s.stuck_accumulator = 0;
  s.have_previous.store(false);
  s.previous = s.next_target = 0;
  s.stats = {};
  const FrameStepSites* sites = profile_or_fallback().frame_step_sites;
  s.counter_address = sites && sites->render_timing_counter ? config.game_base + sites->render_timing_counter : 0;
  s.counter_wrap = sites && std::isfinite(sites->render_timing_wrap) ? sites->render_timing_wrap : 0;

  const double override_step = s.deterministic_override.load();
  const bool deterministic = tt::deterministic() || override_step > 0;
  s.deterministic.store(deterministic);
  if (deterministic) {
    const std::uint64_t f = clock::counter_frequency();
    const std::int64_t ticks =
        config::get_int("test", "clock_step_ticks", static_cast<std::int64_t>(f / 60));
    s.deterministic_step.store(override_step > 0 ? override_step
                               : ticks > 0       ? static_cast<double>(ticks) / static_cast<double>(f)
                                                 : 1.0 / 60);
    s.deterministic_time = 0;
  }
  store_step(s, kRetailStep);
  s.active.exchange(false);

  if (!config.csv.empty()) {
    s.csv = std::fopen(config.csv.c_str(), "w");
    if (s.csv)
      std::fputs("frame,host_s,elapsed_s,step_s,sim_s,movie_frames,render_s\n", s.csv);
    else
      log::message(log::kWarn, "timestep", "cannot write %s", config.csv.c_str());
  }

  if (config.mode != kStepOff || config.off_rate > 0) {
    if (sites && sites->frame_site != 0) {
      add_hook(s, true, sites->frame_site, &on_frame, nullptr);
      for (std::uint32_t i = 0; sites->step_sites && i < sites->step_site_count; ++i)
        add_hook(s, false, sites->step_sites[i].offset, &on_step_site, &sites->step_sites[i]);
      add_hook(s, true, sites->render_timing_site, &on_render_timing, nullptr);
      add_hook(s, true, sites->movie_site, &on_movie, nullptr);
      add_hook(s, true, sites->stuck_tracker_site, &on_stuck_tracker, nullptr);
    } else {
      log::message(log::kInfo, "timestep", "the game lists no frame-step sites: the retail step stays");
    }
  }

  s.installed = true;
  log::message(log::kInfo, "timestep",
               "mode %s (%s), rate %.0f, clamp %.0f..%.0f Hz, smooth %d, pace %d, fixes: friction %d render_timings %d "
               "streaming %d budget %d stuck_tracker %d movie %d, %zu hooks at base 0x%llx",
               timestep_mode_name(config.mode), deterministic ? "deterministic" : "host clock",
               config.mode == kStepFixed ? config.rate : 0.0, config.min_rate, config.max_rate, config.smooth,
               config.pace, config.fix_friction, config.fix_render_timings, config.fix_streaming, config.fix_budget,
               config.fix_stuck_tracker, config.movie_real, s.hook_ids.size(), static_cast<ull>(config.game_base));
}

void timestep_start() { timestep_install(timestep_config()); }

void timestep_uninstall() {
  TimeStepState& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.installed) return;
  for (std::int32_t id : s.hook_ids) hooks::remove(id);
  s.hook_ids.clear();
  if (s.csv) {
    std::fclose(s.csv);
    s.csv = nullptr;
  }
  s.active.exchange(false);
  s.installed = false;
}

void timestep_finish() {
  TimeStepState& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (!s.installed) return;
    if (s.config.mode != kStepOff) {
      const TimeStepStats& st = s.stats.shown;
      log::message(log::kInfo, "timestep",
                   "end of run: %llu frames, step last %.3f ms, elapsed min/mean/max %.3f/%.3f/%.3f ms, %llu paced "
                   "waits, %llu clamped, %llu smoothing restarts, movie %.3f s in %llu calls",
                   static_cast<ull>(st.frames), st.step_last * 1000, st.elapsed_min * 1000, st.elapsed_mean * 1000,
                   st.elapsed_max * 1000, static_cast<ull>(st.paced_waits), static_cast<ull>(s.smoother.clamped()),
                   static_cast<ull>(s.smoother.restarts()), st.movie_seconds, static_cast<ull>(st.movie_calls));
    }
  }
  timestep_uninstall();
}

bool timestep_installed() {
  std::lock_guard lock(state().mutex);
  return state().installed;
}

float timestep_current_step() { return state().published_step.load(std::memory_order_relaxed); }
bool timestep_active() { return state().active.load(); }

TimeStepStats timestep_stats() {
  std::lock_guard lock(state().mutex);
  return state().stats.shown;
}

void timestep_reset_stats() {
  std::lock_guard lock(state().mutex);
  state().stats = {};
}

void timestep_set_clock(TimeStepClock clock) { state().clock.store(clock); }

void timestep_set_deterministic_step(double seconds) {
  state().deterministic_override.store(std::isfinite(seconds) && seconds > 0 ? seconds : 0);
}

void timestep_set_deterministic_rate(double hz) {
  TimeStepState& s = state();
  if (std::isfinite(hz) && hz > 0) {
    s.deterministic_step.store(1.0 / hz);
    s.deterministic.store(true);
    return;
  }
  const double override_step = s.deterministic_override.load();
  s.deterministic.store(override_step > 0 || tt::deterministic());
  if (override_step > 0) s.deterministic_step.store(override_step);
  s.have_previous.store(false);
}

}  // namespace vexa
