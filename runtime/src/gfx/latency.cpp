#include "gfx/latency.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "diag/frame_profiler.h"
#include "gfx/device.h"
#include "gfx/output_config.h"
#include "gfx/vk_counters.h"
#include "platform/process_clock.h"
#include "title/game_profile.h"
#include "upscale/streamline.h"

namespace vexa::gfx {

namespace {

constexpr std::uint64_t kPresentRecentNs = 250'000'000;
constexpr std::uint64_t kFramesAheadWaitNs = 100'000'000;
constexpr std::uint64_t kGpuWaitNs = 50'000'000;
constexpr std::uint64_t kSleepWaitNs = 100'000'000;
constexpr std::uint64_t kTimingsPeriodUs = 200'000;
constexpr std::size_t kMaxPending = 16;
constexpr std::size_t kInputSlots = 64;
// A driver's report count is not trusted to size an allocation.
constexpr std::uint32_t kMaxTimingReports = 256;

std::atomic<LatencyController*> g_current{nullptr};
std::atomic<double> g_fps_limit{0.0};
std::atomic<int (*)()> g_queue_depth{nullptr};
std::atomic<void (*)(int, std::uint64_t)> g_gpu_wait{nullptr};
std::atomic<std::uint64_t> g_presents{0};
std::atomic<std::uint64_t> g_presents_seen{0};
std::atomic<std::uint64_t> g_boundary_ns{0};
std::atomic<const LatencyEntryPoints*> g_entry_override{nullptr};
std::atomic<std::uint64_t (*)()> g_clock{nullptr};

std::uint64_t now_ns() {
  auto clock = g_clock.load(std::memory_order_relaxed);
  return clock ? clock() : qpc_now_ns();
}

bool tracing() { return prof::trace_on.load(std::memory_order_relaxed); }

void mark(const char* zone, std::uint64_t value) {
  if (tracing()) prof::zone_mark(zone, static_cast<std::uint32_t>(value));
}

template <typename T>
T device_proc(Device& device, const char* name) {
  if (!device.device || !vkd::vkGetDeviceProcAddr) return nullptr;
  return reinterpret_cast<T>(vkd::vkGetDeviceProcAddr(device.device, name));
}

LatencyEntryPoints lookup_entry_points(Device& device) {
  if (const LatencyEntryPoints* o = g_entry_override.load()) return *o;
  LatencyEntryPoints t;
  t.set_latency_sleep_mode = device_proc<PFN_SetLatencySleepModeNV>(device, "vkSetLatencySleepModeNV");
  t.latency_sleep = device_proc<PFN_LatencySleepNV>(device, "vkLatencySleepNV");
  t.set_latency_marker = device_proc<PFN_SetLatencyMarkerNV>(device, "vkSetLatencyMarkerNV");
  t.get_latency_timings = device_proc<PFN_GetLatencyTimingsNV>(device, "vkGetLatencyTimingsNV");
  t.anti_lag_update = device_proc<PFN_AntiLagUpdateAMD>(device, "vkAntiLagUpdateAMD");
  t.create_semaphore = device_proc<PFN_vkCreateSemaphore>(device, "vkCreateSemaphore");
  t.destroy_semaphore = device_proc<PFN_vkDestroySemaphore>(device, "vkDestroySemaphore");
  t.wait_semaphores = device_proc<PFN_vkWaitSemaphores>(device, "vkWaitSemaphores");
  t.device_wait_idle = device_proc<PFN_vkDeviceWaitIdle>(device, "vkDeviceWaitIdle");
  return t;
}

double ms_between(std::uint64_t from, std::uint64_t to) { return static_cast<double>(to - from) / 1e6; }

std::uint32_t interval_us(double fps) {
  if (!(fps > 0)) return 0;
  const double us = 1'000'000.0 / fps;
  return us >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(us);
}

std::uint32_t max_fps(double fps) {
  return fps > 0 ? static_cast<std::uint32_t>(std::min(fps, 4.0e9)) : 0;
}

}  // namespace

struct LatencyController::State {
  Device* device = nullptr;
  LatencyMode mode = LatencyMode::off;
  std::int32_t frames_ahead = 1;
  bool log_timings = false;
  SwapchainLatencyCreateInfoNV swapchain_latency;
  std::mutex mutex;
  std::condition_variable present_started;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  bool sleep_mode_set = false;
  double fps_limit = 0;
  VkSemaphore sleep_semaphore = VK_NULL_HANDLE;
  std::uint64_t sleep_value = 0;
  std::atomic<std::uint64_t> sim_counter{0};
  std::deque<std::uint64_t> pending;
  std::atomic<std::uint64_t> last_present_start{0};
  std::atomic<std::uint64_t> present_id_in_flight{0};
  std::atomic<std::uint64_t> sim_id_in_flight{0};
  std::uint64_t last_present_id = 0;
  std::atomic<bool> render_submit_marked{false};
  std::atomic<std::uint64_t> input_times[kInputSlots] = {};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<double> sleep_ms{0}, input_to_present_ms{0}, input_to_gpu_end_ms{0}, sim_to_present_ms{0};
  std::atomic<std::uint64_t> driver_reports{0};
  std::uint64_t last_poll_us = 0;
  std::uint64_t last_log_ns = 0;
  std::uint64_t last_reported_present_id = 0;
  bool input_smoothing_started = false;
  bool timing_smoothing_started = false;
  bool reflex_on = false;
  bool anti_lag_on = false;
  std::atomic<bool> state_on{true};
  double ab_period_s = 0;
  std::uint64_t next_toggle_ns = 0;
  std::atomic<std::uint64_t> last_toggle_ns{0};
  bool limiter_at_boundary = false;
  bool markers_wanted = false;
  LatencyEntryPoints vk;
};

namespace {

void anti_lag_update(LatencyController::State& s, AntiLagStageAMD stage, std::uint64_t frame, double fps) {
  AntiLagPresentationInfoAMD present;
  present.stage = stage;
  present.frameIndex = frame;
  AntiLagDataAMD data;
  data.mode = kAntiLagOn;
  data.maxFPS = max_fps(fps);
  data.pPresentationInfo = &present;
  s.vk.anti_lag_update(s.device->device, &data);
}

}  // namespace

void set_latency_entry_points(const LatencyEntryPoints* table) { g_entry_override.store(table); }
void set_latency_clock(std::uint64_t (*now)()) { g_clock.store(now); }

LatencyController::LatencyController(Device& device) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.device = &device;
  const LatencyConfig cfg = output_config().latency;
  s.mode = cfg.mode;
  s.frames_ahead = cfg.frames_ahead;
  s.log_timings = cfg.log_timings;
  s.fps_limit = g_fps_limit.load();
  s.vk = lookup_entry_points(device);

  if (extras::dlss_g_loaded()) {
    if (s.mode != LatencyMode::off)
      log::message(log::kInfo, "lowlat", "DLSS-G owns Reflex: disabling the runtime latency backend");
    s.mode = LatencyMode::off;
  }
  const bool reflex_entries = s.vk.set_latency_sleep_mode && s.vk.latency_sleep && s.vk.set_latency_marker &&
                              s.vk.get_latency_timings && s.vk.create_semaphore && s.vk.destroy_semaphore &&
                              s.vk.wait_semaphores;
  if (s.mode == LatencyMode::off) {
    s.limiter_at_boundary = pace_at_frame_boundary();
  } else if (device.low_latency2 && reflex_entries) {
    s.reflex_on = true;
    backend_ = LatencyBackend::reflex;
    active_ = true;
    s.limiter_at_boundary = true;
  } else if (device.anti_lag && s.vk.anti_lag_update) {
    s.anti_lag_on = true;
    backend_ = LatencyBackend::anti_lag;
    active_ = true;
    s.limiter_at_boundary = true;
  } else {
    log::message(log::kWarn, "lowlat",
                 "low latency requested, but the GPU has neither VK_NV_low_latency2 (with present id) nor "
                 "VK_AMD_anti_lag: off");
    s.limiter_at_boundary = true;
  }
  const double period = config::get_float("latency", "ab_toggle_s", 0);
  if (period > 0 && std::isfinite(period)) {
    s.ab_period_s = std::min(period, 1.0e6);
    s.next_toggle_ns = now_ns() + static_cast<std::uint64_t>(s.ab_period_s * 1e9);
  }
  s.markers_wanted = active_ || s.limiter_at_boundary || s.log_timings;
  log::message(log::kInfo, "lowlat", "frame pacing: %s (frames_ahead %d)",
               pace_at_frame_boundary() ? "limiter at the frame boundary" : "limiter in the present call",
               s.frames_ahead);
  if (active_) {
    s.swapchain_latency.latencyModeEnable = s.reflex_on ? VK_TRUE : VK_FALSE;
    if (s.reflex_on) {
      VkSemaphoreTypeCreateInfo type{};
      type.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
      type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
      type.initialValue = 0;
      VkSemaphoreCreateInfo info{};
      info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
      info.pNext = &type;
      if (s.vk.create_semaphore(device.device, &info, nullptr, &s.sleep_semaphore) != VK_SUCCESS ||
          !s.sleep_semaphore) {
        s.sleep_semaphore = VK_NULL_HANDLE;
        log::message(log::kWarn, "lowlat", "cannot create the Reflex sleep semaphore: off");
        s.reflex_on = false;
        backend_ = LatencyBackend::none;
        active_ = false;
        s.swapchain_latency.latencyModeEnable = VK_FALSE;
        s.markers_wanted = s.limiter_at_boundary || s.log_timings;
      } else {
        vk_counter_semaphores().value.fetch_add(1);
      }
    }
  }
  log::message(log::kInfo, "lowlat", "low latency: %s (mode %d, backend %s)", active_ ? "on" : "off",
               static_cast<int>(s.mode), backend_name());
}

LatencyController::~LatencyController() {
  LatencyController* self = this;
  g_current.compare_exchange_strong(self, nullptr);
  State& s = *state_;
  if (s.sleep_semaphore) {
    if (s.vk.device_wait_idle) {
      std::lock_guard queue_lock(s.device->queue_mutex);
      s.vk.device_wait_idle(s.device->device);
    }
    s.vk.destroy_semaphore(s.device->device, s.sleep_semaphore, nullptr);
    vk_counter_semaphores().value.fetch_sub(1);
  }
}

const char* LatencyController::backend_name(LatencyBackend backend) {
  switch (backend) {
    case LatencyBackend::reflex:
      return "NVIDIA Reflex (VK_NV_low_latency2)";
    case LatencyBackend::anti_lag:
      return "AMD Anti-Lag 2 (VK_AMD_anti_lag)";
    default:
      return "none";
  }
}

const char* LatencyController::backend_name() const { return backend_name(backend_); }

bool LatencyController::early_out() const { return !state_->markers_wanted && !tracing(); }

void LatencyController::on_swapchain_create(VkSwapchainCreateInfoKHR& info) {
  State& s = *state_;
  // A create info handed in again already carries the record.
  if (!active_ || !s.reflex_on || info.pNext == &s.swapchain_latency) return;
  s.swapchain_latency.pNext = info.pNext;
  info.pNext = &s.swapchain_latency;
}

void LatencyController::on_swapchain_created(VkSwapchainKHR swapchain) {
  State& s = *state_;
  std::lock_guard queue_lock(s.device->queue_mutex);
  std::lock_guard lock(s.mutex);
  s.swapchain = swapchain;
  s.sleep_mode_set = false;
  if (active_) sleep_mode_locked();
}

void LatencyController::on_swapchain_destroyed(VkSwapchainKHR swapchain) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.swapchain != swapchain) return;
  s.swapchain = VK_NULL_HANDLE;
  s.sleep_mode_set = false;
}

void LatencyController::set_fps_limit(double fps) {
  State& s = *state_;
  std::lock_guard queue_lock(s.device->queue_mutex);
  std::lock_guard lock(s.mutex);
  s.fps_limit = fps > 0 && std::isfinite(fps) ? fps : 0;
  if (active_) sleep_mode_locked();
}

// Caller holds the device's queue_mutex and the state mutex.
void LatencyController::sleep_mode_locked() {
  State& s = *state_;
  if (!s.reflex_on || !s.swapchain) return;
  LatencySleepModeInfoNV info;
  info.lowLatencyMode = s.state_on.load() ? VK_TRUE : VK_FALSE;
  info.lowLatencyBoost = s.mode == LatencyMode::boost ? VK_TRUE : VK_FALSE;
  info.minimumIntervalUs = interval_us(s.fps_limit);
  const VkResult r = s.vk.set_latency_sleep_mode(s.device->device, s.swapchain, &info);
  s.sleep_mode_set = r == VK_SUCCESS;
  if (!s.sleep_mode_set) {
    log::message(log::kWarn, "lowlat", "vkSetLatencySleepModeNV failed (%d)", static_cast<int>(r));
    return;
  }
  log::message(log::kInfo, "lowlat", "Reflex sleep mode set: low latency %s, boost %s, interval %u us",
               info.lowLatencyMode ? "on" : "off", info.lowLatencyBoost ? "on" : "off", info.minimumIntervalUs);
}

void LatencyController::marker(LatencyMarkerNV m, std::uint64_t id) {
  State& s = *state_;
  if (!s.reflex_on) return;
  std::lock_guard queue_lock(s.device->queue_mutex);
  VkSwapchainKHR swapchain;
  {
    std::lock_guard lock(s.mutex);
    if (!s.swapchain || !s.sleep_mode_set) return;
    swapchain = s.swapchain;
  }
  SetLatencyMarkerInfoNV info;
  info.presentID = id;
  info.marker = m;
  s.vk.set_latency_marker(s.device->device, swapchain, &info);
}

void LatencyController::begin_simulation() {
  if (early_out()) return;
  State& s = *state_;
  const std::uint64_t id = s.sim_counter.fetch_add(1) + 1;
  const std::uint64_t t0 = now_ns();

  if (s.ab_period_s > 0 && t0 >= s.next_toggle_ns) {
    std::lock_guard queue_lock(s.device->queue_mutex);
    std::lock_guard lock(s.mutex);
    const std::uint64_t now = now_ns();
    s.state_on.store(!s.state_on.load());
    s.next_toggle_ns = now + static_cast<std::uint64_t>(s.ab_period_s * 1e9);
    s.last_toggle_ns.store(now);
    s.input_smoothing_started = false;
    s.timing_smoothing_started = false;
    sleep_mode_locked();
  }

  wait_frames_ahead();

  static const std::int32_t gpu_frames_ahead = [] {
    const std::int64_t v = config::get_int("latency", "gpu_frames_ahead", 1);
    return v < 0 ? -1 : v > 3 ? 3 : static_cast<std::int32_t>(v);
  }();
  const std::uint64_t last_present = s.last_present_start.load();
  auto gpu_wait = g_gpu_wait.load();
  if (gpu_frames_ahead >= 0 && s.limiter_at_boundary && s.state_on.load() && last_present != 0 &&
      now_ns() - last_present < kPresentRecentNs && gpu_wait)
    gpu_wait(gpu_frames_ahead, kGpuWaitNs);

  if (s.reflex_on && s.state_on.load()) {
    bool slept = false;
    std::uint64_t value = 0;
    {
      std::lock_guard queue_lock(s.device->queue_mutex);
      VkSwapchainKHR swapchain = VK_NULL_HANDLE;
      {
        std::lock_guard lock(s.mutex);
        if (s.swapchain && s.sleep_mode_set) swapchain = s.swapchain;
      }
      if (swapchain) {
        value = ++s.sleep_value;
        LatencySleepInfoNV info;
        info.signalSemaphore = s.sleep_semaphore;
        info.value = value;
        slept = s.vk.latency_sleep(s.device->device, swapchain, &info) == VK_SUCCESS;
      }
    }
    if (slept) {
      VkSemaphoreWaitInfo wait{};
      wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
      wait.semaphoreCount = 1;
      wait.pSemaphores = &s.sleep_semaphore;
      wait.pValues = &value;
      s.vk.wait_semaphores(s.device->device, &wait, kSleepWaitNs);
    }
  } else if (s.anti_lag_on && s.state_on.load()) {
    double fps;
    {
      std::lock_guard lock(s.mutex);
      fps = s.fps_limit;
    }
    anti_lag_update(s, kAntiLagStageInput, id, fps);
  }

  s.sleep_ms.store(0.95 * s.sleep_ms.load() + 0.05 * ms_between(t0, std::max(t0, now_ns())));
  marker(kMarkerSimulationStart, id);
  {
    std::lock_guard lock(s.mutex);
    if (tracing()) {
      mark("lat.inflight", s.pending.size());
      if (auto depth = g_queue_depth.load()) mark("lat.gpuq", static_cast<std::uint64_t>(depth()));
      mark("lat.sim", id);
    }
    s.pending.push_back(id);
    while (s.pending.size() > kMaxPending) s.pending.pop_front();
  }
  s.frames.fetch_add(1);
  poll_timings();
}

void LatencyController::wait_frames_ahead() {
  if (early_out()) return;
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (!s.limiter_at_boundary || !s.state_on.load() || s.frames_ahead < 0) return;
  std::uint64_t now = now_ns();
  const std::uint64_t last = s.last_present_start.load();
  if (last == 0 || now < last || now - last >= kPresentRecentNs) {
    s.pending.clear();
    return;
  }
  const std::uint64_t deadline = now + kFramesAheadWaitNs;
  while (s.pending.size() > static_cast<std::size_t>(s.frames_ahead)) {
    now = now_ns();
    if (now >= deadline) {
      s.pending.clear();
      return;
    }
    const std::uint64_t ms = (deadline - now + 999'999) / 1'000'000;
    s.present_started.wait_for(lock, std::chrono::milliseconds(ms));
  }
}

void LatencyController::mark_input() {
  if (early_out()) return;
  State& s = *state_;
  const std::uint64_t id = s.sim_counter.load();
  s.input_times[id % kInputSlots].store(now_ns());
  mark("lat.input", id);
  marker(kMarkerInputSample, id);
}

void LatencyController::mark_render_submit() {
  if (early_out()) return;
  State& s = *state_;
  if (s.render_submit_marked.exchange(true)) return;
  std::uint64_t id;
  {
    std::lock_guard lock(s.mutex);
    id = s.pending.empty() ? s.last_present_id + 1 : s.pending.front();
  }
  marker(kMarkerSimulationEnd, id);
  marker(kMarkerRenderSubmitStart, id);
}

std::uint64_t LatencyController::present_begin() {
  if (early_out()) return 0;
  State& s = *state_;
  std::uint64_t taken = 0, present_id = 0;
  double fps;
  {
    std::lock_guard lock(s.mutex);
    if (!s.pending.empty()) {
      taken = s.pending.front();
      s.pending.pop_front();
    }
    s.present_started.notify_all();
    present_id = std::max(s.last_present_id + 1, taken);
    s.present_id_in_flight.store(present_id);
    s.last_present_id = present_id;
    s.sim_id_in_flight.store(taken);
    s.last_present_start.store(now_ns());
    fps = s.fps_limit;
  }
  mark("lat.present", taken);
  marker(kMarkerRenderSubmitEnd, present_id);
  marker(kMarkerPresentStart, present_id);
  if (s.anti_lag_on) anti_lag_update(s, kAntiLagStagePresent, present_id, fps);
  s.render_submit_marked.store(false);
  return present_id;
}

void LatencyController::present_end() {
  if (early_out()) return;
  State& s = *state_;
  const std::uint64_t present_id = s.present_id_in_flight.load();
  marker(kMarkerPresentEnd, present_id);
  mark("lat.present_end", s.sim_id_in_flight.load());
  const std::uint64_t now = now_ns();
  const std::uint64_t input = s.input_times[present_id % kInputSlots].load();
  if (input != 0 && now >= input) {
    const double latency = ms_between(input, now);
    if (latency < 2000) {
      if (!s.input_smoothing_started) {
        s.input_to_present_ms.store(latency);
        s.input_smoothing_started = true;
      } else {
        s.input_to_present_ms.store(0.95 * s.input_to_present_ms.load() + 0.05 * latency);
      }
    }
  }
  if (s.log_timings && now - s.last_log_ns > 1'000'000'000) {
    s.last_log_ns = now;
    const std::uint64_t toggled = s.last_toggle_ns.load();
    const double since = toggled != 0 && now >= toggled ? static_cast<double>(now - toggled) / 1e9 : 0.0;
    log::message(log::kInfo, "lowlat",
                 "%s: state %s since %.1f s: input->present %.2f ms, sleep %.2f ms, input->gpu end %.2f ms, "
                 "sim->present %.2f ms (%llu driver reports)",
                 backend_name(), s.state_on.load() ? "on" : "off", since, s.input_to_present_ms.load(),
                 s.sleep_ms.load(), s.input_to_gpu_end_ms.load(), s.sim_to_present_ms.load(),
                 static_cast<unsigned long long>(s.driver_reports.load()));
  }
}

void LatencyController::poll_timings() {
  State& s = *state_;
  if (!s.reflex_on) return;
  const std::uint64_t now_us = now_ns() / 1000;
  if (s.last_poll_us != 0 && now_us - s.last_poll_us < kTimingsPeriodUs) return;
  std::vector<LatencyTimingsFrameReportNV> reports;
  {
    std::lock_guard queue_lock(s.device->queue_mutex);
    VkSwapchainKHR swapchain;
    {
      std::lock_guard lock(s.mutex);
      if (!s.swapchain || !s.sleep_mode_set) return;
      swapchain = s.swapchain;
    }
    s.last_poll_us = now_us;
    GetLatencyMarkerInfoNV info;
    s.vk.get_latency_timings(s.device->device, swapchain, &info);
    const std::uint32_t count = std::min(info.timingCount, kMaxTimingReports);
    if (count == 0) return;
    reports.resize(count);
    info.timingCount = count;
    info.pTimings = reports.data();
    s.vk.get_latency_timings(s.device->device, swapchain, &info);
    reports.resize(std::min(info.timingCount, count));
  }
  double gpu_sum = 0, sim_sum = 0;
  std::uint64_t taken = 0;
  for (const auto& r : reports) {
    if (r.presentID <= s.last_reported_present_id || r.inputSampleTimeUs == 0 ||
        r.gpuRenderEndTimeUs < r.inputSampleTimeUs)
      continue;
    gpu_sum += static_cast<double>(r.gpuRenderEndTimeUs - r.inputSampleTimeUs) / 1000.0;
    if (r.simStartTimeUs != 0 && r.presentEndTimeUs >= r.simStartTimeUs) {
      sim_sum += static_cast<double>(r.presentEndTimeUs - r.simStartTimeUs) / 1000.0;
    }
    s.last_reported_present_id = r.presentID;
    ++taken;
  }
  if (taken == 0) return;
  const double gpu_avg = gpu_sum / static_cast<double>(taken);
  const double sim_avg = sim_sum / static_cast<double>(taken);
  if (!s.timing_smoothing_started) {
    s.input_to_gpu_end_ms.store(gpu_avg);
    s.sim_to_present_ms.store(sim_avg);
  } else {
    s.input_to_gpu_end_ms.store(0.9 * s.input_to_gpu_end_ms.load() + 0.1 * gpu_avg);
    s.sim_to_present_ms.store(0.9 * s.sim_to_present_ms.load() + 0.1 * sim_avg);
  }
  s.timing_smoothing_started = true;
  s.driver_reports.fetch_add(taken);
}

std::uint32_t LatencyController::presented_frame_id() const {
  return static_cast<std::uint32_t>(state_->sim_id_in_flight.load());
}

bool LatencyController::reflex_limits_frame_rate() {
  static const bool reflex_limiter = config::get_bool("latency", "reflex_limiter", false);
  if (reflex_limiter) return false;
  State& s = *state_;
  if (!s.reflex_on || !active_) return false;
  std::lock_guard lock(s.mutex);
  return s.sleep_mode_set && s.state_on.load() && s.fps_limit > 0;
}

LatencyStats LatencyController::stats() const {
  const State& s = *state_;
  LatencyStats out;
  out.backend = backend_;
  out.active = active_;
  out.frames = s.frames.load();
  out.sleep_ms = s.sleep_ms.load();
  out.input_to_present_ms = s.input_to_present_ms.load();
  out.input_to_gpu_end_ms = s.input_to_gpu_end_ms.load();
  out.sim_to_present_ms = s.sim_to_present_ms.load();
  out.driver_reports = s.driver_reports.load();
  return out;
}

void set_latency_controller(LatencyController* controller) { g_current.store(controller, std::memory_order_release); }

LatencyController* current_latency_controller() { return g_current.load(std::memory_order_acquire); }

void set_latency_fps_limit(double fps) {
  const double v = fps > 0 && std::isfinite(fps) ? fps : 0;
  g_fps_limit.store(v);
  if (LatencyController* c = current_latency_controller()) c->set_fps_limit(v);
}

bool pace_at_frame_boundary() {
  static const bool at_boundary = [] {
    const char* def = profile_or_fallback().present_interval_hz > 0 ? "present" : "main";
    return config::get_string("latency", "pace", def) != "present";
  }();
  return at_boundary;
}

void note_present() { g_presents.fetch_add(1); }

bool presents_since_boundary() {
  const std::uint64_t now = g_presents.load();
  return g_presents_seen.exchange(now) != now;
}

void mark_frame_boundary() { g_boundary_ns.store(now_ns()); }

bool frame_boundary_recent() {
  const std::uint64_t t = g_boundary_ns.load();
  if (t == 0) return false;
  const std::uint64_t now = now_ns();
  return now < t || now - t < kPresentRecentNs;
}

void set_gpu_queue_depth_source(int (*source)()) { g_queue_depth.store(source); }
void set_gpu_wait_function(void (*wait)(int, std::uint64_t)) { g_gpu_wait.store(wait); }

}  // namespace vexa::gfx
