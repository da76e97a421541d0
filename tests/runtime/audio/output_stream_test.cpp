// The SDK's output streams written into the replacements' own host sink.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "runtime/support/log_capture.h"
#include "audio/guest_replacements.h"
#include "audio/output_stream_replacements.h"
#include "audio/sink.h"
#include "loader/linker.h"
#include "sdk_fixture.h"

namespace {

using namespace vexa::audio::test;
namespace n = vexa::audio::names;
using vexa::testing::LogCapture;

std::uint64_t sdk_state(GuestContext* ctx) { return ret(ctx, 0x5A5A); }

// The SDK exports its own GetOutputStreamState; the rest is not exported.
const std::vector<SdkExport> kAudio = {{n::kState, sdk_state}};

class RecordingSink final : public vexa::audio::AudioSink {
 public:
  bool open(std::uint32_t r, std::uint32_t c) override {
    std::lock_guard lock(mutex);
    rate = r;
    channels = c;
    ++opens;
    return true;
  }
  void close() override { ++closes; }
  std::uint32_t write(const std::int16_t* s, std::uint32_t frames) override {
    std::lock_guard lock(mutex);
    samples.assign(s, s + frames * channels);
    return frames;
  }
  std::uint32_t queued() override { return queue.load(); }
  const char* name() const override { return "recording"; }
  std::mutex mutex;
  std::uint32_t rate = 0, channels = 0;
  int opens = 0;
  std::atomic<int> closes{0};
  std::atomic<std::uint32_t> queue{0};
  std::vector<std::int16_t> samples;
};

struct Stream {
  alignas(16) std::uint8_t object[64] = {};
  alignas(16) std::uint8_t event[64] = {};
  std::int32_t format[3];
  // x0 after the open: 0 for success, the stream's address when refused.
  std::uint64_t open(std::int32_t fmt, std::int32_t channels, std::int32_t rate, std::int32_t capacity = 4800) {
    format[0] = fmt;
    format[1] = channels;
    format[2] = rate;
    alignas(16) static char device[256] = "AudioVirtualOutput";
    return call_import(n::kOpenWithEvent, {g(object), g(event), 0, 0, g(device), g(format),
                                           static_cast<std::uint64_t>(capacity), 0, 0});
  }
  std::uint64_t call(const char* name, std::initializer_list<std::uint64_t> more = {}) {
    GuestContext ctx{};
    ctx.x[0] = g(object);
    int i = 1;
    for (std::uint64_t a : more) ctx.x[i++] = a;
    vexa::dispatch::hle_function(name)(&ctx);
    return ctx.x[0];
  }
  bool signalled() { return std::atomic_ref<std::uint8_t>(event[16]).exchange(0) != 0; }
};

std::shared_ptr<RecordingSink> install() {
  register_fake_sdk(kAudio);
  install_audio_out_replacements();
  auto sink = std::make_shared<RecordingSink>();
  vexa::audio::set_output_stream_sink_for_test(sink);
  return sink;
}

TEST(OutputStream, BindsTwelveNames) {
  LogCapture log;
  install();
  const char* order[] = {n::kDefaultDevice, n::kOpenWithEvent, n::kOpen,  n::kClose, n::kStart,
                         n::kStop,          n::kPurge,         n::kState, n::kFreeFrames, n::kWrite,
                         n::kGain,          n::kStatistics};
  const auto stats = vexa::dispatch::hle_stats();
  ASSERT_EQ(stats.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(stats[i].name, order[i]) << i;
  EXPECT_EQ(log.count("nn::audio OutputStream -> the runtime's audio sink (ZM4_301_AUDIO)"), 1);
  EXPECT_EQ(log.count("not found"), 11);
  // The SDK's own export now answers with the stream table.
  Stream s;
  EXPECT_EQ(call_direct(extra_address(0), {g(s.object)}), 0u);

  alignas(16) static char name[256];
  std::memset(name, 'x', sizeof(name));
  EXPECT_EQ(call_import(n::kDefaultDevice, {g(name)}), 0u);
  EXPECT_STREQ(name, "AudioVirtualOutput");
  EXPECT_EQ(name[255], 0);
  EXPECT_EQ(name[100], 0) << "the rest zero-filled";
  EXPECT_EQ(call_import(n::kDefaultDevice, {0x10}), 0u) << "unmapped: nothing written";
}

TEST(OutputStream, OpenRefusalsRateAndConversion) {
  LogCapture log;
  auto sink = install();
  Stream s;
  EXPECT_EQ(s.open(5, 2, 44100), g(s.object)) << "x0 unchanged";
  EXPECT_EQ(log.count("OpenOutputStream(g 0x"), 1);
  EXPECT_EQ(s.call(n::kState), 0u) << "no record";
  std::vector<float> f(960, 0.25f);
  EXPECT_EQ(s.call(n::kWrite, {g(f.data()), 480}), 0u);
  EXPECT_EQ(s.open(3, 2, 48000), g(s.object)) << "unknown sample format";
  EXPECT_EQ(s.open(2, 0, 48000), g(s.object)) << "no channels";
  EXPECT_EQ(s.open(2, 2, 48000, 0), g(s.object)) << "no capacity";

  const int creates = SdkRecord::create_calls.load();
  ASSERT_EQ(s.open(5, 2, 0), 0u);
  EXPECT_EQ(SdkRecord::create_calls.load(), creates + 1);
  EXPECT_EQ(SdkRecord::last_create[0].load(), g(s.event));
  EXPECT_EQ(SdkRecord::last_create[1].load(), 1u);
  EXPECT_EQ(SdkRecord::last_create[2].load(), 0u);
  {
    std::lock_guard lock(sink->mutex);
    EXPECT_EQ(sink->rate, 48000u) << "rate 0 means 48000";
    EXPECT_EQ(sink->channels, 2u);
  }
  EXPECT_EQ(s.call(n::kState), 1u);
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {{1.5f, 32767}, {-1.5f, -32768}, {0.5f, 16383}, {-0.5f, -16383}, {NAN, 0}};
  for (const auto& c : cases) {
    std::vector<float> in(960, c.in);
    ASSERT_EQ(s.call(n::kWrite, {g(in.data()), 480}), 480u) << c.in;
    std::lock_guard lock(sink->mutex);
    ASSERT_EQ(sink->samples.size(), 960u);
    EXPECT_TRUE(std::all_of(sink->samples.begin(), sink->samples.end(), [&](std::int16_t v) { return v == c.out; }))
        << c.in << " -> " << sink->samples[0];
  }
  EXPECT_EQ(s.call(n::kWrite, {0x10, 480}), 0u) << "unmapped samples";
  EXPECT_EQ(s.call(n::kWrite, {g(f.data()), static_cast<std::uint64_t>(-5)}), 0u);

  // Statistics come back through x8; the stream object stays as it was.
  std::uint8_t stats[64];
  std::memset(stats, 0xAB, sizeof(stats));
  std::memset(s.object, 0xCD, sizeof(s.object));
  GuestContext ctx{};
  ctx.x[0] = g(s.object);
  ctx.x[8] = g(stats);
  vexa::dispatch::hle_function(n::kStatistics)(&ctx);
  EXPECT_EQ(ctx.x[0], g(s.object));
  EXPECT_TRUE(std::all_of(stats, stats + 64, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(s.object, s.object + 64, [](std::uint8_t b) { return b == 0xCD; }));
  std::memset(s.object, 0, sizeof(s.object));

  const int destroys = SdkRecord::destroy_calls.load();
  EXPECT_EQ(s.call(n::kClose), 0u);
  EXPECT_EQ(SdkRecord::destroy_calls.load(), destroys + 1);
  EXPECT_EQ(SdkRecord::last_destroy.load(), g(s.event));
  EXPECT_EQ(s.call(n::kState), 0u);
}

TEST(OutputStream, LeavesTheProcessWideSinkAlone) {
  LogCapture log;
  install();
  auto shared = vexa::audio::make_audio_sink();  // the renderer's
  ASSERT_TRUE(shared->open(48000, 2));
  Stream s;
  ASSERT_EQ(s.open(2, 1, 48000), 0u);
  std::vector<std::int16_t> pcm(480, 100);
  EXPECT_EQ(s.call(n::kWrite, {g(pcm.data()), 480}), 480u);
  EXPECT_EQ(s.call(n::kClose), 0u);
  EXPECT_EQ(shared->stats().rate, 48000u);
  EXPECT_EQ(shared->stats().frames_written, 0u);
}

TEST(OutputStream, ClosingOneStreamKeepsTheSinkOpenForAnother) {
  LogCapture log;
  auto sink = install();
  Stream a, b;
  ASSERT_EQ(a.open(2, 2, 48000), 0u);
  ASSERT_EQ(b.open(2, 1, 48000), 0u);
  EXPECT_EQ(a.call(n::kClose), 0u);
  EXPECT_EQ(sink->closes.load(), 0);
  // b's mono frames reach the sink as mono frames.
  std::vector<std::int16_t> pcm(240, 7);
  EXPECT_EQ(b.call(n::kWrite, {g(pcm.data()), 240}), 240u);
  {
    std::lock_guard lock(sink->mutex);
    EXPECT_EQ(sink->channels, 1u);
    EXPECT_EQ(sink->samples.size(), 240u);
  }
  EXPECT_EQ(b.call(n::kClose), 0u);
  EXPECT_EQ(sink->closes.load(), 1);
}

TEST(OutputStream, PumpSignalsStartedStreamsOnly) {
  LogCapture log;
  install();
  vexa::audio::set_output_stream_sink_for_test(std::make_shared<vexa::audio::NullSink>());
  Stream started, stopped;
  ASSERT_EQ(started.open(2, 2, 48000, 4800), 0u);
  ASSERT_EQ(stopped.open(2, 2, 48000, 4800), 0u);
  EXPECT_EQ(started.call(n::kStart), 0u);
  EXPECT_EQ(started.call(n::kState), 2u);
  EXPECT_EQ(started.call(n::kFreeFrames), 4800u);
  started.signalled();
  int seen = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < end) {
    if (started.signalled()) ++seen;
    EXPECT_FALSE(stopped.signalled());
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // Every 5 ms over 200 ms: 40, with room for a loaded machine.
  EXPECT_GE(seen, 20);
  EXPECT_LE(seen, 42);
  EXPECT_EQ(started.call(n::kFreeFrames), 4800u) << "the null sink queues nothing";
  EXPECT_EQ(started.call(n::kStop), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  started.signalled();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(started.signalled()) << "stopped again";
  started.call(n::kClose);
  stopped.call(n::kClose);
}

TEST(OutputStream, ReopenGivesAFreshRecord) {
  LogCapture log;
  auto sink = install();
  Stream s;
  ASSERT_EQ(s.open(2, 2, 48000, 4800), 0u);
  sink->queue = 1000;
  std::vector<std::int16_t> pcm(960, 1);
  ASSERT_EQ(s.call(n::kWrite, {g(pcm.data()), 480}), 480u);  // level 1000
  EXPECT_EQ(s.call(n::kFreeFrames), 3800u);
  ASSERT_EQ(s.call(n::kClose), 0u);
  ASSERT_EQ(s.open(2, 2, 48000, 4800), 0u);
  EXPECT_EQ(s.call(n::kState), 1u) << "stopped at open";
  // A queue that holds still above a fresh level 0 only raises the level:
  // no signal. The old level of 1000 would have seen it drain.
  sink->queue = 500;
  s.call(n::kStart);
  s.signalled();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_FALSE(s.signalled());
  // Draining now signals.
  sink->queue = 100;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(s.signalled());
  s.call(n::kClose);
}

}  // namespace

namespace {

TEST(OutputStream, RandomRegistersNeverHurtTheHost) {
  LogCapture log(vexa::log::kError);
  install();
  vexa::audio::set_output_stream_sink_for_test(std::make_shared<vexa::audio::NullSink>());
  const std::vector<const char*> names = {n::kDefaultDevice, n::kOpenWithEvent, n::kOpen, n::kClose,
                                          n::kStart, n::kStop, n::kPurge, n::kState, n::kFreeFrames,
                                          n::kWrite, n::kWrite, n::kGain, n::kStatistics};
  for (unsigned seed = 1; seed <= 4; ++seed) drive_random(names, seed, 5000);
  // Let the pump signal whatever streams were left started.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto sink = std::make_shared<RecordingSink>();
  vexa::audio::set_output_stream_sink_for_test(sink);
  Stream s;
  ASSERT_EQ(s.open(2, 2, 48000), 0u);
  std::vector<std::int16_t> pcm(960, 3);
  EXPECT_EQ(s.call(n::kWrite, {g(pcm.data()), 480}), 480u);
  std::lock_guard lock(sink->mutex);
  EXPECT_EQ(sink->samples, pcm);
}

}  // namespace
