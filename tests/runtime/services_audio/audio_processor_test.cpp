// The command list, the audio processor's thread and mailboxes, and the
// render loop's pacing on a clock the test moves.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "audio/host_audio_device.h"
#include "audren_test_support.h"
#include "config/settings.h"
#include "services/audren/Dsp/audio_processor.h"
#include "services/audren/Server/audio_render_system.h"
#include "services/audren/Server/command_buffer.h"

namespace vexa::audren {
namespace {

std::atomic<std::int64_t> g_now{1'000'000'000};
std::atomic<int> g_sleeps{0};

ProcessorClock test_clock() {
  return {[] { return g_now.load(); },
          [](std::int64_t ms) {
            g_sleeps.fetch_add(1);
            g_now.fetch_add(ms * 1'000'000);
          }};
}

void advance_us(std::int64_t us) { g_now.fetch_add(us * 1000); }

struct TestCommand final : ICommand {
  std::function<void(CommandList&)> process;
  std::function<void()> on_destroy;
  ~TestCommand() override {
    if (on_destroy) on_destroy();
  }
  std::uint8_t GetType() const override { return 25; }
  void Process(CommandList& list) override {
    if (process) process(list);
  }
};

std::unique_ptr<TestCommand> command(std::uint8_t enabled, std::function<void(CommandList&)> process = {}) {
  auto c = std::make_unique<TestCommand>();
  c->enabled = enabled;
  c->process = std::move(process);
  return c;
}

TEST(CommandList, BufferIndicesOutsideTheListAreHarmless) {
  std::vector<float> buffers(3 * 4, 1.0f);
  CommandList list(4, 48000, buffers.data(), buffers.size(), 3);
  EXPECT_EQ(list.GetBufferPointer(2), buffers.data() + 8);
  EXPECT_EQ(list.GetBuffer(2).data(), buffers.data() + 8);
  EXPECT_EQ(list.GetBuffer(2).size(), 4u);
  for (std::int64_t bad : {std::int64_t{3}, std::int64_t{-1}, std::int64_t{1} << 40}) {
    EXPECT_EQ(list.GetBuffer(bad).data(), nullptr) << bad;
    EXPECT_EQ(list.GetBuffer(bad).size(), 0u) << bad;
    float* scratch = list.GetBufferPointer(bad);
    ASSERT_NE(scratch, nullptr);
    EXPECT_TRUE(scratch < buffers.data() || scratch >= buffers.data() + buffers.size());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(scratch[i], 0.0f);
    scratch[3] = 5.0f;  // a command may write all sample count floats
  }
  // A view shorter than its count never hands out the missing buffer.
  CommandList short_list(4, 48000, buffers.data(), 8, 3);
  EXPECT_EQ(short_list.GetBuffer(2).data(), nullptr);
}

struct FixedEstimator final : ICommandProcessingTimeEstimator {
  mutable std::uint32_t next = 0x7FFFFFF0u;
  std::uint32_t Estimate(const ICommand&) const override { return next += 7; }
};

TEST(CommandBuffer, TotalIsTheSumOfTheStoredEstimates) {
  std::vector<float> buffers(8);
  CommandList list(4, 48000, buffers.data(), buffers.size(), 2);
  FixedEstimator estimator;
  CommandBuffer buffer(list, estimator);
  std::uint32_t sum = 0;
  for (int i = 0; i < 300; ++i) buffer.Append(command(1));
  for (const auto& c : list.commands) sum += c->GetEstimatedTime();
  EXPECT_EQ(list.commands.size(), 300u);
  EXPECT_EQ(buffer.total_estimated_time(), sum);
  EXPECT_EQ(list.commands.front()->GetEstimatedTime(), 0x7FFFFFF7u);
}

struct ProcessorFixture : ::testing::Test {
  AudioProcessor processor;
  std::vector<float> buffers = std::vector<float>(2 * 240, 3.0f);
  void SetUp() override {
    g_sleeps = 0;
    processor.set_clock(test_clock());
  }
  void TearDown() override {
    if (started) {
      processor.Stop();
    }
  }
  void start(IHardwareDeviceDriver* driver = nullptr) {
    processor.Start(driver);
    processor.Wait();
    started = true;
  }
  std::unique_ptr<CommandList> list() {
    return std::make_unique<CommandList>(240, 48000, buffers.data(), buffers.size(), 2);
  }
  // One frame of the render side; true when Wait slept.
  bool frame() {
    const int before = g_sleeps.load();
    processor.SendRender();
    processor.Wait();
    return g_sleeps.load() != before;
  }
  bool started = false;
};

TEST_F(ProcessorFixture, DisabledCommandsLeaveTheBuffersButTheTimesAreWritten) {
  start();
  std::uint64_t start_time = 0, end_time = 0;
  int runs = 0;
  auto l = list();
  CommandList* raw = l.get();
  for (std::uint8_t enabled : {0, 2, 0xFF}) l->commands.push_back(command(enabled, [&](CommandList&) { ++runs; }));
  auto last = command(0);
  last->on_destroy = [&] {
    start_time = raw->processing_start_time;
    end_time = raw->processing_end_time;
  };
  l->commands.push_back(std::move(last));
  processor.SendCommandList(0, std::move(l), 100, 7);
  EXPECT_TRUE(processor.IsListPending(0));
  frame();
  EXPECT_FALSE(processor.IsListPending(0));
  EXPECT_EQ(runs, 0);
  for (float f : buffers) EXPECT_EQ(f, 3.0f);
  EXPECT_NE(start_time, 0u);
  EXPECT_NE(end_time, 0u);
}

TEST_F(ProcessorFixture, EnabledCommandsRunInOrderOnTheirDevice) {
  config::load_text("[audio]\nchannels = 6\n");
  HostAudioDeviceDriver driver;
  start(&driver);
  ASSERT_NE(processor.GetDevice(0), nullptr);
  EXPECT_EQ(processor.GetDevice(0)->GetChannelCount(), 6u);
  EXPECT_EQ(processor.GetDevice(1)->GetSampleRate(), 48000u);
  EXPECT_EQ(processor.GetDevice(2), nullptr);
  std::vector<int> order;
  IHardwareDevice* seen = nullptr;
  auto l = list();
  l->commands.push_back(command(1, [&](CommandList& list) {
    order.push_back(1);
    seen = list.output_device;
    list.GetBufferPointer(0)[0] = 9.0f;
  }));
  l->commands.push_back(command(1, [&](CommandList&) { order.push_back(2); }));
  processor.SendCommandList(1, std::move(l), 0, 0);
  frame();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(seen, processor.GetDevice(1));
  EXPECT_EQ(buffers[0], 9.0f);
  config::load_text("");
}

TEST_F(ProcessorFixture, ReplacingOrDroppingAPendingListDestroysItsCommands) {
  int destroyed = 0;
  auto make = [&](int commands) {
    auto l = list();
    for (int i = 0; i < commands; ++i) {
      auto c = command(1);
      c->on_destroy = [&] { ++destroyed; };
      l->commands.push_back(std::move(c));
    }
    return l;
  };
  processor.SendCommandList(0, make(3), 0, 0);
  processor.SendCommandList(0, make(2), 0, 0);
  EXPECT_EQ(destroyed, 3);
  processor.DropCommandList(0);
  EXPECT_EQ(destroyed, 5);
  EXPECT_FALSE(processor.IsListPending(0));
  processor.SendCommandList(2, make(1), 0, 0);  // no such slot: refused
  EXPECT_EQ(destroyed, 6);
  EXPECT_FALSE(processor.IsListPending(2));
}

TEST_F(ProcessorFixture, SoftwarePacingTicksEveryFiveMilliseconds) {
  config::load_text("[audio]\nsink = null\nstats_interval = 0\n");
  HostAudioDeviceDriver driver;
  start(&driver);  // the first Wait took the start-up reply
  std::int64_t last = g_now.load();
  frame();
  last = g_now.load();
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(frame());
    EXPECT_EQ(g_now.load() - last, 5'000'000) << i;
    last = g_now.load();
  }
  config::load_text("");
}

TEST_F(ProcessorFixture, StallsAreMadeUpOrCut) {
  start();
  for (int i = 0; i < 5; ++i) {
    advance_us(500);
    frame();
  }
  auto run_after_stall = [&](std::int64_t stall_ms) {
    std::vector<bool> slept;
    advance_us(stall_ms * 1000);
    for (int i = 0; i < 8; ++i) {
      advance_us(500);
      slept.push_back(frame());
    }
    return slept;
  };
  // k = 5: the four missed frames run back to back, then the rhythm resumes.
  EXPECT_EQ(run_after_stall(20), (std::vector<bool>{false, false, false, false, true, true, true, true}));
  for (int i = 0; i < 10; ++i) {
    advance_us(500);
    frame();
  }
  // k = 21: the schedule is cut; only the frame ending the stall and the
  // next one skip their sleep.
  const auto cut = run_after_stall(100);
  EXPECT_EQ(cut, (std::vector<bool>{false, false, true, true, true, true, true, true}));
  // Back on the rhythm: one frame per 5 ms (the 1 ms sleeps land within a
  // millisecond of it).
  const std::int64_t before = g_now.load();
  for (int i = 0; i < 4; ++i) {
    advance_us(500);
    EXPECT_TRUE(frame());
  }
  EXPECT_NEAR(static_cast<double>(g_now.load() - before), 20e6, 1e6);
}

struct LatencyDevice final : IHardwareDevice {
  std::atomic<std::int64_t>* latency;
  explicit LatencyDevice(std::atomic<std::int64_t>* l) : latency(l) {}
  void SetVolume(float) override {}
  float GetVolume() const override { return 1.0f; }
  std::uint32_t GetSampleRate() const override { return 48000; }
  std::uint32_t GetChannelCount() const override { return 2; }
  void AppendBuffer(const std::int16_t*, std::uint64_t, std::uint32_t) override {}
  std::int64_t GetQueuedLatency() const override { return latency->load(); }
};

struct LatencyDriver final : IHardwareDeviceDriver {
  std::atomic<std::int64_t> latency{0};
  std::unique_ptr<IHardwareDevice> OpenDevice(std::uint32_t, std::uint32_t) override {
    return std::make_unique<LatencyDevice>(&latency);
  }
};

TEST_F(ProcessorFixture, SelfPacedSinkKeepsAtMostFortyMillisecondsQueued) {
  LatencyDriver driver;
  driver.latency = 25'000'000;
  start(&driver);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(frame());
  driver.latency = 100'000'000;
  const std::int64_t before = g_now.load();
  EXPECT_TRUE(frame());
  const std::int64_t waited = g_now.load() - before;
  EXPECT_GT(waited, 0);
  EXPECT_LE(waited, 41'000'000);
}

TEST(RenderSystemFrame, AWaitingListGetsNoNewListAndNoEvent) {
  struct CountingEvent final : IWritableEvent {
    int signals = 0, clears = 0;
    void Signal() override { ++signals; }
    void Clear() override { ++clears; }
  } event;
  AudioRendererManager manager;
  const std::int32_t id = manager.acquire_renderer_id();
  AudioRenderSystem system(manager, &event, id);
  const auto p = services::test::usual();
  const std::uint64_t size = work_buffer_size(p);
  ASSERT_EQ(initialize_renderer_system(system, p, 0, std::make_unique<std::uint8_t[]>(size), size, 0x1000, size, id,
                                       9),
            0u);
  system.send_command_to_dsp();  // not started: nothing
  EXPECT_FALSE(manager.processor().IsListPending(id));
  system.start();
  system.send_command_to_dsp();
  EXPECT_TRUE(manager.processor().IsListPending(id));
  EXPECT_EQ(event.signals, 1);
  EXPECT_FALSE(system.missed_frame());
  EXPECT_EQ(system.elapsed_frames(), 1u);
  system.send_command_to_dsp();
  EXPECT_EQ(event.signals, 1);
  EXPECT_TRUE(system.missed_frame());
  EXPECT_EQ(system.elapsed_frames(), 1u);
  system.finalize();
  EXPECT_FALSE(manager.processor().IsListPending(id));  // removal drops it
}

TEST(RenderThread, RunsFramesWhileARendererIsRegistered) {
  config::load_text("[audio]\nsink = null\nstats_interval = 0\n");
  struct CountingEvent final : IWritableEvent {
    std::atomic<int> signals{0};
    void Signal() override { ++signals; }
    void Clear() override {}
  } event;
  AudioRendererManager manager;
  manager.set_events({}, std::make_shared<HostAudioDeviceDriver>());
  const std::int32_t id = manager.acquire_renderer_id();
  {
    AudioRenderSystem system(manager, &event, id);
    const auto p = services::test::usual();
    const std::uint64_t size = work_buffer_size(p);
    ASSERT_EQ(initialize_renderer_system(system, p, 0, std::make_unique<std::uint8_t[]>(size), size, 0x1000, size,
                                         id, 9),
              0u);
    system.start();
    manager.add_system(&system);
    EXPECT_TRUE(manager.running());
    ASSERT_NE(manager.processor().GetDevice(id), nullptr);
    for (int i = 0; i < 200 && event.signals.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(event.signals.load(), 4);
    system.finalize();  // the last renderer: the threads stop
    EXPECT_FALSE(manager.running());
    EXPECT_EQ(manager.processor().GetDevice(id), nullptr);
  }
  config::load_text("");
}

using ProcessorDeathTest = ProcessorFixture;

TEST_F(ProcessorDeathTest, AWrongStopReplyIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        AudioProcessor p;
        p.Start(nullptr);
        p.Stop();  // the start-up RenderResponse is still waiting
      },
      "^audren fatal: Audio Processor Stop response was invalid! "
      "\\(runtime/src/services/audren/Dsp/AudioProcessor:185\\)\n$");
  EXPECT_DEATH(
      {
        AudioProcessor p;
        p.Start(nullptr);
        p.Wait();
        p.post_reply_for_test(1);
        p.Wait();
      },
      "audren fatal: Audio Processor Wait response was invalid!");
}

TEST_F(ProcessorFixture, SlowFramesAreLoggedWithACap) {
  services::test::LogCapture log;
  start();
  auto slow_list = [&](std::int64_t us) {
    auto l = list();
    l->commands.push_back(command(1, [us](CommandList&) { advance_us(us); }));
    return l;
  };
  processor.SendCommandList(0, slow_list(5800), 0, 0);
  frame();
  EXPECT_EQ(log.count("DSP too slow (exceeded by 40000ns)"), 1);
  EXPECT_EQ(log.count("slow DSP frame"), 0);
  for (int i = 0; i < 45; ++i) {
    processor.SendCommandList(0, slow_list(16000), 0, 0);
    frame();
  }
  EXPECT_EQ(log.count("slow DSP frame: 16.0 ms"), 40);
  EXPECT_EQ(log.count("DSP too slow (exceeded by 10240000ns)"), 45);
  EXPECT_EQ(log.find("DSP too slow").find("[D]") != std::string::npos ||
                log.find("DSP too slow").find(" D ") != std::string::npos,
            true)
      << log.find("DSP too slow");
}

}  // namespace
}  // namespace vexa::audren
