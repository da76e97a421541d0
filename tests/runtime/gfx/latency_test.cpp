// The latency controller: on lavapipe (no low-latency extension) for the
// frame queue and pacing, and through a fake entry-point table for the
// Reflex and Anti-Lag back ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "device_fixture.h"
#include "gfx/latency.h"
#include "gfx/output_config.h"
#include "runtime/support/log_capture.h"
#include "title/game_profile.h"

namespace cfg = vexa::config;
namespace gfx = vexa::gfx;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<std::uint64_t> g_now{1'000'000'000'000};
std::uint64_t fake_now() { return g_now.load(); }
void advance_ms(std::uint64_t ms) { g_now.fetch_add(ms * 1'000'000); }

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Loads the settings before the first output_config() of the process.
void settings(const char* text) { cfg::load_text(text); }

class LatencyOnLavapipe : public ::testing::Test {
 protected:
  void SetUp() override {
    settings("[latency]\nmode = on\n");
    device_ = lavapipe_device();
    ASSERT_TRUE(device_);
  }
  void TearDown() override {
    if (device_) expect_no_validation_errors(*device_);
  }
  std::unique_ptr<gfx::Device> device_;
};

TEST_F(LatencyOnLavapipe, WithoutEitherExtensionTheBackEndIsOff) {
  vexa::testing::LogCapture log;
  gfx::LatencyController c(*device_);
  EXPECT_EQ(log.matching({"low latency requested", "frame pacing:", "low latency: "}),
            (std::vector<std::string>{"low latency requested, but the GPU has neither VK_NV_low_latency2 (with "
                                      "present id) nor VK_AMD_anti_lag: off",
                                      "frame pacing: limiter at the frame boundary (frames_ahead 1)",
                                      "low latency: off (mode 2, backend none)"}));
  EXPECT_NE(log.find("W t"), "");
  const gfx::LatencyStats s = c.stats();
  EXPECT_EQ(s.backend, gfx::LatencyBackend::none);
  EXPECT_FALSE(s.active);
  EXPECT_STREQ(c.backend_name(), "none");
  EXPECT_FALSE(c.reflex_limits_frame_rate());
  VkSwapchainCreateInfoKHR info{};
  c.on_swapchain_create(info);
  EXPECT_EQ(info.pNext, nullptr);
}

TEST_F(LatencyOnLavapipe, QueuedFramesWaitForTheNextPresent) {
  gfx::LatencyController c(*device_);
  EXPECT_EQ(c.present_begin(), 1u);  // empty queue: last present id + 1
  EXPECT_EQ(c.present_begin(), 2u);
  c.begin_simulation();
  c.begin_simulation();
  Clock::time_point presented;
  std::thread presenter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    presented = Clock::now();
    c.present_begin();
  });
  const auto start = Clock::now();
  c.wait_frames_ahead();
  const auto returned = Clock::now();
  presenter.join();
  EXPECT_GE(returned, presented);
  EXPECT_LT(ms_since(start), 95);
  EXPECT_EQ(c.presented_frame_id(), 1u);
  EXPECT_EQ(c.stats().frames, 2u);
}

TEST_F(LatencyOnLavapipe, WithoutAPresentTheWaitEndsAfter100msAndEmptiesTheQueue) {
  gfx::LatencyController c(*device_);
  c.present_begin();
  c.begin_simulation();
  c.begin_simulation();
  const auto start = Clock::now();
  c.wait_frames_ahead();
  const double waited = ms_since(start);
  EXPECT_GE(waited, 99);
  EXPECT_LT(waited, 1000);
  EXPECT_EQ(c.present_begin(), 2u);
  EXPECT_EQ(c.presented_frame_id(), 0u);
}

TEST_F(LatencyOnLavapipe, StalledPresentationEmptiesTheQueueWithoutWaiting) {
  gfx::set_latency_clock(fake_now);
  static std::atomic<int> gpu_waits{0};
  static std::atomic<int> gpu_wait_frames{-9};
  gfx::set_gpu_wait_function([](int frames, std::uint64_t timeout) {
    gpu_waits.fetch_add(1);
    gpu_wait_frames.store(frames);
    EXPECT_EQ(timeout, 50'000'000u);
  });
  gfx::LatencyController c(*device_);
  c.present_begin();
  c.begin_simulation();
  c.begin_simulation();
  EXPECT_EQ(gpu_waits.load(), 2);  // a present started within 250 ms
  EXPECT_EQ(gpu_wait_frames.load(), 1);
  advance_ms(300);
  const auto start = Clock::now();
  c.wait_frames_ahead();
  EXPECT_LT(ms_since(start), 50);
  c.begin_simulation();
  EXPECT_EQ(gpu_waits.load(), 2);  // skipped: presentation stalled
  c.present_begin();
  EXPECT_EQ(c.presented_frame_id(), 3u);  // the two older frames were dropped
  gfx::set_gpu_wait_function(nullptr);
  gfx::set_latency_clock(nullptr);
}

TEST(Latency, FramesAheadMinusOneNeverWaits) {
  settings("[latency]\nmode = on\nframes_ahead = -7\n");
  gfx::Device device;
  gfx::LatencyController c(device);
  c.present_begin();
  for (int i = 0; i < 20; ++i) c.begin_simulation();
  const auto start = Clock::now();
  c.wait_frames_ahead();
  EXPECT_LT(ms_since(start), 50);
  c.present_begin();
  EXPECT_EQ(c.presented_frame_id(), 5u);  // the queue keeps the newest 16 of 20
}

TEST(Latency, ModeOffWithNothingToPaceDoesNothing) {
  settings("[latency]\npace = present\n");
  gfx::Device device;
  vexa::testing::LogCapture log;
  gfx::LatencyController c(device);
  EXPECT_EQ(log.count("frame pacing: limiter in the present call (frames_ahead 1)"), 1);
  EXPECT_EQ(log.count("low latency: off (mode 0, backend none)"), 1);
  EXPECT_EQ(log.count("low latency requested"), 0);
  c.begin_simulation();
  EXPECT_EQ(c.present_begin(), 0u);  // markers not wanted: every mark returns at once
  EXPECT_EQ(c.stats().frames, 0u);
}

struct PaceCase {
  const char* value;  // null: not set
  bool at_boundary;
  const char* name;
};

class PaceSetting : public ::testing::TestWithParam<PaceCase> {};

TEST_P(PaceSetting, OnlyPresentMovesTheLimiterIntoThePresentCall) {
  const auto [value, at_boundary, name] = GetParam();
  if (value) settings((std::string("[latency]\npace = ") + value + "\n").c_str());
  EXPECT_EQ(gfx::pace_at_frame_boundary(), at_boundary);
  settings("[latency]\npace = present\n");
  EXPECT_EQ(gfx::pace_at_frame_boundary(), at_boundary);  // decided once
}

INSTANTIATE_TEST_SUITE_P(Values, PaceSetting,
                         ::testing::Values(PaceCase{nullptr, true, "Unset"}, PaceCase{"present", false, "Present"},
                                           PaceCase{"Present", true, "CapitalPresent"}, PaceCase{"main", true, "Main"},
                                           PaceCase{"", true, "Empty"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Latency, AProfileWithAPresentRatePacesInThePresentCall) {
  vexa::game_profile_copy()->present_interval_hz = 60;
  vexa::use_profile_copy();
  settings("");
  EXPECT_FALSE(gfx::pace_at_frame_boundary());
}

TEST(Latency, ProcessWideSwitches) {
  gfx::set_latency_clock(fake_now);
  EXPECT_FALSE(gfx::presents_since_boundary());
  gfx::note_present();
  gfx::note_present();
  EXPECT_TRUE(gfx::presents_since_boundary());
  EXPECT_FALSE(gfx::presents_since_boundary());
  EXPECT_FALSE(gfx::frame_boundary_recent());
  gfx::mark_frame_boundary();
  advance_ms(249);
  EXPECT_TRUE(gfx::frame_boundary_recent());
  advance_ms(1);
  EXPECT_FALSE(gfx::frame_boundary_recent());

  settings("");
  gfx::Device device;
  gfx::LatencyController c(device);
  EXPECT_EQ(gfx::current_latency_controller(), nullptr);
  gfx::set_latency_controller(&c);
  EXPECT_EQ(gfx::current_latency_controller(), &c);
  gfx::set_latency_fps_limit(-5);
  {
    gfx::LatencyController other(device);
    gfx::set_latency_controller(&other);
  }
  EXPECT_EQ(gfx::current_latency_controller(), nullptr);  // cleared by the one it pointed at
  gfx::set_latency_controller(&c);
  gfx::set_latency_clock(nullptr);
}

// --- Back ends through a fake entry-point table -----------------------------

struct Marker {
  int marker;
  std::uint64_t id;
  bool operator==(const Marker&) const = default;
};

struct Fake {
  std::vector<gfx::LatencySleepModeInfoNV> sleep_modes;
  VkResult sleep_mode_result = VK_SUCCESS;
  std::vector<Marker> markers;
  std::vector<std::uint64_t> sleeps;
  std::vector<std::uint64_t> semaphore_waits;
  std::vector<std::pair<int, std::uint64_t>> anti_lag;  // stage, frame index
  std::vector<std::uint32_t> anti_lag_fps;
  std::vector<gfx::LatencyTimingsFrameReportNV> reports;
  int timing_calls = 0;
  bool fail_semaphore = false;
  int semaphores = 0;
  int idle_waits = 0;
};
Fake g_fake;
const VkSwapchainKHR kSwapchain = reinterpret_cast<VkSwapchainKHR>(0x5000);

gfx::LatencyEntryPoints fake_table(bool reflex, bool anti_lag) {
  gfx::LatencyEntryPoints t;
  if (reflex) {
    t.set_latency_sleep_mode = [](VkDevice, VkSwapchainKHR sc, const gfx::LatencySleepModeInfoNV* info) {
      EXPECT_EQ(sc, kSwapchain);
      g_fake.sleep_modes.push_back(*info);
      return g_fake.sleep_mode_result;
    };
    t.latency_sleep = [](VkDevice, VkSwapchainKHR, const gfx::LatencySleepInfoNV* info) {
      EXPECT_NE(info->signalSemaphore, VK_NULL_HANDLE);
      g_fake.sleeps.push_back(info->value);
      return VK_SUCCESS;
    };
    t.set_latency_marker = [](VkDevice, VkSwapchainKHR, const gfx::SetLatencyMarkerInfoNV* info) {
      g_fake.markers.push_back({info->marker, info->presentID});
    };
    t.get_latency_timings = [](VkDevice, VkSwapchainKHR, gfx::GetLatencyMarkerInfoNV* info) {
      ++g_fake.timing_calls;
      if (!info->pTimings) {
        info->timingCount = static_cast<std::uint32_t>(g_fake.reports.size());
        return;
      }
      const std::uint32_t n = std::min<std::uint32_t>(info->timingCount, g_fake.reports.size());
      for (std::uint32_t i = 0; i < n; ++i) info->pTimings[i] = g_fake.reports[i];
      info->timingCount = n;
    };
    t.create_semaphore = [](VkDevice, const VkSemaphoreCreateInfo* info, const VkAllocationCallbacks*,
                            VkSemaphore* out) {
      const auto* type = static_cast<const VkSemaphoreTypeCreateInfo*>(info->pNext);
      EXPECT_EQ(type->semaphoreType, VK_SEMAPHORE_TYPE_TIMELINE);
      if (g_fake.fail_semaphore) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
      ++g_fake.semaphores;
      *out = reinterpret_cast<VkSemaphore>(0x6000);
      return VK_SUCCESS;
    };
    t.destroy_semaphore = [](VkDevice, VkSemaphore, const VkAllocationCallbacks*) { --g_fake.semaphores; };
    t.wait_semaphores = [](VkDevice, const VkSemaphoreWaitInfo* info, std::uint64_t timeout) {
      EXPECT_EQ(timeout, 100'000'000u);
      g_fake.semaphore_waits.push_back(info->pValues[0]);
      return VK_SUCCESS;
    };
    t.device_wait_idle = [](VkDevice) {
      ++g_fake.idle_waits;
      return VK_SUCCESS;
    };
  }
  if (anti_lag)
    t.anti_lag_update = [](VkDevice, const gfx::AntiLagDataAMD* data) {
      EXPECT_EQ(data->mode, gfx::kAntiLagOn);
      g_fake.anti_lag.push_back({data->pPresentationInfo->stage, data->pPresentationInfo->frameIndex});
      g_fake.anti_lag_fps.push_back(data->maxFPS);
    };
  return t;
}

struct FakeReflex {
  gfx::LatencyEntryPoints table;
  gfx::Device device;
  explicit FakeReflex(const char* ini, bool reflex = true, bool anti_lag = false)
      : table(fake_table(reflex, anti_lag)) {
    settings(ini);
    g_fake = Fake{};
    gfx::set_latency_entry_points(&table);
    device.low_latency2 = 1;
    device.present_id = 1;
  }
  ~FakeReflex() { gfx::set_latency_entry_points(nullptr); }
};

TEST(LatencyReflex, BoostSleepModeFollowsTheSwapchainAndTheLimit) {
  FakeReflex f("[latency]\nmode = boost\n");
  vexa::testing::LogCapture log;
  {
    gfx::LatencyController c(f.device);
    gfx::set_latency_controller(&c);
    EXPECT_EQ(log.count("low latency: on (mode 3, backend NVIDIA Reflex (VK_NV_low_latency2))"), 1);
    EXPECT_EQ(g_fake.semaphores, 1);

    int chained = 0;
    VkSwapchainCreateInfoKHR info{};
    info.pNext = &chained;
    c.on_swapchain_create(info);
    const auto* latency = static_cast<const gfx::SwapchainLatencyCreateInfoNV*>(info.pNext);
    ASSERT_NE(latency, nullptr);
    EXPECT_EQ(latency->sType, gfx::kStypeSwapchainLatencyCreateInfoNV);
    EXPECT_EQ(latency->latencyModeEnable, VK_TRUE);
    EXPECT_EQ(latency->pNext, &chained);
    c.on_swapchain_create(info);  // handed in again: no loop in the chain
    EXPECT_EQ(info.pNext, latency);
    EXPECT_EQ(latency->pNext, &chained);

    EXPECT_FALSE(c.reflex_limits_frame_rate());
    c.on_swapchain_created(kSwapchain);
    EXPECT_EQ(log.count("Reflex sleep mode set: low latency on, boost on, interval 0 us"), 1);
    EXPECT_FALSE(c.reflex_limits_frame_rate());  // no limit yet
    gfx::set_latency_fps_limit(60);
    EXPECT_EQ(log.count("Reflex sleep mode set: low latency on, boost on, interval 16666 us"), 1);
    ASSERT_FALSE(g_fake.sleep_modes.empty());
    EXPECT_EQ(g_fake.sleep_modes.back().minimumIntervalUs, 16666u);
    EXPECT_TRUE(c.reflex_limits_frame_rate());

    c.on_swapchain_destroyed(reinterpret_cast<VkSwapchainKHR>(0x7000));  // not ours
    EXPECT_TRUE(c.reflex_limits_frame_rate());
    c.on_swapchain_destroyed(kSwapchain);
    EXPECT_FALSE(c.reflex_limits_frame_rate());
    c.on_swapchain_created(kSwapchain);
    EXPECT_TRUE(c.reflex_limits_frame_rate());
    c.set_fps_limit(0);
    EXPECT_FALSE(c.reflex_limits_frame_rate());
  }
  EXPECT_EQ(g_fake.semaphores, 0);
  EXPECT_EQ(g_fake.idle_waits, 1);
  EXPECT_EQ(gfx::current_latency_controller(), nullptr);
}

TEST(LatencyReflex, SleepsAndMarkersFollowTheFrame) {
  FakeReflex f("[latency]\nmode = on\n");
  gfx::LatencyController c(f.device);
  c.on_swapchain_created(kSwapchain);
  c.begin_simulation();
  c.mark_input();
  c.mark_render_submit();
  c.mark_render_submit();  // once per frame
  EXPECT_EQ(c.present_begin(), 1u);
  c.present_end();
  EXPECT_EQ(g_fake.sleeps, std::vector<std::uint64_t>{1});
  EXPECT_EQ(g_fake.semaphore_waits, std::vector<std::uint64_t>{1});
  EXPECT_EQ(g_fake.markers, (std::vector<Marker>{{gfx::kMarkerSimulationStart, 1},
                                                 {gfx::kMarkerInputSample, 1},
                                                 {gfx::kMarkerSimulationEnd, 1},
                                                 {gfx::kMarkerRenderSubmitStart, 1},
                                                 {gfx::kMarkerRenderSubmitEnd, 1},
                                                 {gfx::kMarkerPresentStart, 1},
                                                 {gfx::kMarkerPresentEnd, 1}}));
  const gfx::LatencyStats s = c.stats();
  EXPECT_EQ(s.backend, gfx::LatencyBackend::reflex);
  EXPECT_TRUE(s.active);
  EXPECT_GE(s.input_to_present_ms, 0);
  EXPECT_LT(s.input_to_present_ms, 1000);
}

TEST(LatencyReflex, AFailedSleepModeSilencesMarkersAndSleeps) {
  FakeReflex f("[latency]\nmode = on\n");
  g_fake.sleep_mode_result = VK_ERROR_INITIALIZATION_FAILED;
  vexa::testing::LogCapture log;
  gfx::LatencyController c(f.device);
  c.on_swapchain_created(kSwapchain);
  EXPECT_EQ(log.count("vkSetLatencySleepModeNV failed (-3)"), 1);
  c.begin_simulation();
  c.mark_input();
  c.present_begin();
  EXPECT_TRUE(g_fake.markers.empty());
  EXPECT_TRUE(g_fake.sleeps.empty());
  EXPECT_EQ(g_fake.timing_calls, 0);
}

TEST(LatencyReflex, ALimiterSettingKeepsTheRuntimeLimiter) {
  FakeReflex f("[latency]\nmode = on\nreflex_limiter = yes\n");
  gfx::LatencyController c(f.device);
  c.on_swapchain_created(kSwapchain);
  c.set_fps_limit(60);
  EXPECT_FALSE(g_fake.sleep_modes.empty());
  EXPECT_FALSE(c.reflex_limits_frame_rate());
}

TEST(LatencyReflex, NoSleepSemaphoreMeansNoBackEnd) {
  FakeReflex f("[latency]\nmode = on\n");
  g_fake.fail_semaphore = true;
  vexa::testing::LogCapture log;
  gfx::LatencyController c(f.device);
  EXPECT_EQ(log.count("cannot create the Reflex sleep semaphore: off"), 1);
  EXPECT_EQ(log.count("low latency: off (mode 2, backend none)"), 1);
  c.on_swapchain_created(kSwapchain);
  EXPECT_TRUE(g_fake.sleep_modes.empty());
  EXPECT_FALSE(c.reflex_limits_frame_rate());
}

TEST(LatencyReflex, DriverTimingsAreAveragedAtMostFiveTimesASecond) {
  gfx::set_latency_clock(fake_now);
  FakeReflex f("[latency]\nmode = on\n");
  gfx::LatencyController c(f.device);
  c.on_swapchain_created(kSwapchain);
  gfx::LatencyTimingsFrameReportNV r1, r2, stale, backwards;
  r1.presentID = 1, r1.inputSampleTimeUs = 1000, r1.gpuRenderEndTimeUs = 5000, r1.simStartTimeUs = 900,
  r1.presentEndTimeUs = 9900;
  r2.presentID = 2, r2.inputSampleTimeUs = 2000, r2.gpuRenderEndTimeUs = 8000;
  backwards.presentID = 3, backwards.inputSampleTimeUs = 9000, backwards.gpuRenderEndTimeUs = 100;
  g_fake.reports = {r1, r2, backwards};
  c.begin_simulation();
  EXPECT_EQ(g_fake.timing_calls, 2);
  gfx::LatencyStats s = c.stats();
  EXPECT_EQ(s.driver_reports, 2u);
  EXPECT_DOUBLE_EQ(s.input_to_gpu_end_ms, 5.0);
  EXPECT_DOUBLE_EQ(s.sim_to_present_ms, 4.5);
  c.present_begin();
  advance_ms(100);
  c.begin_simulation();
  EXPECT_EQ(g_fake.timing_calls, 2);  // within 200 ms
  stale = r2;
  gfx::LatencyTimingsFrameReportNV r4 = r2;
  r4.presentID = 4, r4.gpuRenderEndTimeUs = 12000;  // 10 ms
  g_fake.reports = {stale, r4};
  c.present_begin();
  advance_ms(150);
  c.begin_simulation();
  EXPECT_EQ(g_fake.timing_calls, 4);
  s = c.stats();
  EXPECT_EQ(s.driver_reports, 3u);
  EXPECT_DOUBLE_EQ(s.input_to_gpu_end_ms, 0.9 * 5.0 + 0.1 * 10.0);
  gfx::set_latency_clock(nullptr);
}

TEST(LatencyReflex, AbToggleFlipsTheStateEveryPeriod) {
  gfx::set_latency_clock(fake_now);
  FakeReflex f("[latency]\nmode = on\nab_toggle_s = 10\nlog_timings = on\nframes_ahead = -1\n");
  vexa::testing::LogCapture log;
  gfx::LatencyController c(f.device);
  c.on_swapchain_created(kSwapchain);
  c.set_fps_limit(60);
  ASSERT_EQ(g_fake.sleep_modes.size(), 2u);
  c.begin_simulation();
  EXPECT_EQ(g_fake.sleep_modes.size(), 2u);  // not yet
  EXPECT_TRUE(c.reflex_limits_frame_rate());
  advance_ms(10'000);
  c.begin_simulation();
  ASSERT_EQ(g_fake.sleep_modes.size(), 3u);
  EXPECT_EQ(g_fake.sleep_modes.back().lowLatencyMode, VK_FALSE);
  EXPECT_FALSE(c.reflex_limits_frame_rate());
  const std::size_t sleeps = g_fake.sleeps.size();
  c.present_begin();
  c.present_end();
  EXPECT_NE(log.find("NVIDIA Reflex (VK_NV_low_latency2): state off since 0.0 s: input->present"), "");
  advance_ms(5'000);
  c.begin_simulation();
  EXPECT_EQ(g_fake.sleeps.size(), sleeps);  // no driver sleep while off
  c.present_begin();
  c.present_end();
  EXPECT_NE(log.find("state off since 5.0 s"), "");
  advance_ms(5'000);
  c.begin_simulation();
  ASSERT_EQ(g_fake.sleep_modes.size(), 4u);
  EXPECT_EQ(g_fake.sleep_modes.back().lowLatencyMode, VK_TRUE);
  EXPECT_EQ(g_fake.sleeps.size(), sleeps + 1);
  c.present_begin();
  c.present_end();
  EXPECT_NE(log.find("state on since 0.0 s"), "");
  gfx::set_latency_clock(nullptr);
}

TEST(LatencyAntiLag, UpdatesAtInputAndPresent) {
  FakeReflex f("[latency]\nmode = auto\n", /*reflex=*/false, /*anti_lag=*/true);
  f.device.anti_lag = 1;  // the Reflex flag is set too, but its entry points are missing
  vexa::testing::LogCapture log;
  gfx::LatencyController c(f.device);
  EXPECT_EQ(log.count("low latency: on (mode 1, backend AMD Anti-Lag 2 (VK_AMD_anti_lag))"), 1);
  c.set_fps_limit(144.7);
  c.begin_simulation();
  EXPECT_EQ(c.present_begin(), 1u);
  EXPECT_EQ(g_fake.anti_lag, (std::vector<std::pair<int, std::uint64_t>>{{gfx::kAntiLagStageInput, 1},
                                                                          {gfx::kAntiLagStagePresent, 1}}));
  EXPECT_EQ(g_fake.anti_lag_fps, (std::vector<std::uint32_t>{144, 144}));
  EXPECT_FALSE(c.reflex_limits_frame_rate());
  EXPECT_TRUE(g_fake.markers.empty());
}

}  // namespace
