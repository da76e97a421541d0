#include "startup/shader_prepare.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "config/log.h"
#include "nvn_backend/shader_prepare.h"
#include "diag/frame_profiler.h"
#include "window/platform.h"
#include "title/title_selection.h"
#include "platform/host_thread.h"

namespace {

using Count = unsigned long long;

constexpr std::uint64_t kReportStep = 1000;

}  // namespace

bool run_shader_prepare(bool interactive, bool force, const std::string& programs, bool* cancelled) {
  using namespace vexa;
  if (cancelled) *cancelled = false;

  nvn::ShaderPrepareOptions options;
  options.programs = programs;
  options.use_state = !force;
  options.force = force;
  options.workers = 0;
  nvn::ShaderPrepareResult result;

  // Shared with the worker and the back end's threads; done and total are
  // only displayed, so they need no lock.
  std::atomic<std::uint64_t> done{0}, total{0};
  std::atomic<bool> cancel_request{false};
  std::atomic<std::uint64_t> next_report{kReportStep};
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  bool ran = false;

  const auto job = [&] {
    options.progress = [&](std::uint64_t d, std::uint64_t t) {
      done.store(d, std::memory_order_relaxed);
      total.store(t, std::memory_order_relaxed);
      diag::frame_tick();
      std::uint64_t next = next_report.load();
      // A completion already reported has moved the counter to done + step;
      // later callers with the same final count must not report it again.
      const bool complete = d == t && t > 0 && next != d + kReportStep;
      if ((d >= next || complete) && next_report.compare_exchange_strong(next, d + kReportStep)) {
        log::message(log::kInfo, "zm4", "shader prepare: %llu / %llu programs", static_cast<Count>(d),
                     static_cast<Count>(t));
        if (!interactive) std::fprintf(stderr, "shader prepare: %llu / %llu\n", static_cast<Count>(d), static_cast<Count>(t));
      }
      return !cancel_request.load();
    };
    const bool r = nvn::prepare_shaders(options, result);
    std::lock_guard lock(mutex);
    ran = r;
    finished = true;
    finished_cv.notify_all();
  };

  if (!interactive) {
    job();
  } else {
    std::thread worker = platform::start_thread(job);
    const std::string game_title = title::profile_display_title();
    bool title_changed = false;
    bool shown_any = false;
    std::uint64_t shown = 0;
    std::unique_lock lock(mutex);
    // A job that answers this fast never touches the title.
    finished_cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return finished; });
    while (!finished) {
      lock.unlock();
      diag::frame_tick();
      platform::pump_events(false, 0);
      if (platform::quit_requested()) cancel_request.store(true);
      const std::uint64_t t = total.load(std::memory_order_relaxed);
      const std::uint64_t d = done.load(std::memory_order_relaxed);
      if (t > 0 && (!shown_any || d != shown)) {
        char text[160];
        std::snprintf(text, sizeof text, "%s - Preparing Shaders %d%% (%llu / %llu)", game_title.c_str(),
                      static_cast<int>(d * 100 / t), static_cast<Count>(d), static_cast<Count>(t));
        platform::set_window_title(text);
        shown = d;
        shown_any = true;
        title_changed = true;
      }
      lock.lock();
      finished_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished; });
    }
    lock.unlock();
    worker.join();
    if (title_changed) platform::set_window_title(game_title.c_str());
  }

  bool ok = false;
  if (ran) {
    if (result.up_to_date) {
      log::message(log::kInfo, "zm4", "shader prepare: cache already up to date (%llu programs)",
                   static_cast<Count>(result.programs));
      if (!interactive)
        std::fprintf(stderr, "shader prepare: already ready (%llu programs)\n", static_cast<Count>(result.programs));
    } else {
      log::message(log::kInfo, "zm4", "shader prepare: %s (%llu/%llu prepared, %llu parts, %.2f s)",
                   result.cancelled ? "cancelled" : "done", static_cast<Count>(result.prepared),
                   static_cast<Count>(result.programs), static_cast<Count>(result.parts), result.seconds);
      if (!interactive)
        std::fprintf(stderr, "shader prepare: %llu/%llu prepared, %llu missing, %llu failed, %llu parts in %.2f s\n",
                     static_cast<Count>(result.prepared), static_cast<Count>(result.programs),
                     static_cast<Count>(result.missing), static_cast<Count>(result.failed),
                     static_cast<Count>(result.parts), result.seconds);
    }
    ok = !result.cancelled && result.failed == 0;
  } else if (interactive && result.error.rfind("cannot open ", 0) == 0) {
    // No program list yet: the game starts without preparing.
    log::message(log::kInfo, "zm4", "shader prepare: skipped (%s)", result.error.c_str());
    ok = true;
  } else {
    log::message(log::kWarn, "zm4", "shader prepare failed: %s", result.error.c_str());
    if (!interactive) std::fprintf(stderr, "shader prepare failed: %s\n", result.error.c_str());
  }
  if (cancelled) *cancelled = result.cancelled;
  return ok;
}
