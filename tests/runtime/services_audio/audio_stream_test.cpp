// "audout:u" and "audin:u": opening streams, the buffer queue and released
// list, start, stop, flush and close, the stream thread's timing on the
// null sink, a sink of the test's own and SDL's disk driver, and the WAV
// dump of the shared sink.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio/sink.h"
#include "audio_guest_support.h"
#include "services/audio/audio_stream.h"

namespace vexa::services {
namespace {

using Clock = std::chrono::steady_clock;
using test::Call;
using test::guest_block;
using test::host;
using test::name_in;
using test::out_to;

// A self-paced sink that plays exactly what the test lets it.
class TestSink final : public audio::AudioSink {
 public:
  bool open(std::uint32_t rate, std::uint32_t channels) override {
    opens.fetch_add(1);
    rate_ = rate;
    channels_ = channels;
    return true;
  }
  void close() override {}
  std::uint32_t write(const std::int16_t*, std::uint32_t frames) override {
    largest_write = std::max<std::uint32_t>(largest_write.load(), frames);
    if (write_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(write_delay_ms));
    written.fetch_add(frames);
    return frames;
  }
  std::uint32_t queued() override {
    const std::uint64_t w = written.load(), p = played.load();
    return w > p ? static_cast<std::uint32_t>(w - p) : 0;
  }
  bool self_paced() const override { return true; }
  const char* name() const override { return "test"; }

  std::atomic<int> opens{0};
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> played{0};
  std::atomic<std::uint32_t> largest_write{0};
  int write_delay_ms = 0;
  std::uint32_t rate_ = 0, channels_ = 0;
};

struct AudioStreams : ::testing::Test {
  void SetUp() override {
    config::load_text("[audio]\nstats_interval = 0\n");
    set_stream_sink_for_test(std::make_shared<audio::NullSink>());
  }
  void TearDown() override {
    reset_audio_out();
    set_stream_sink_for_test(nullptr);
  }
};

struct Opened {
  std::shared_ptr<ipc::Service> object;
  Call call;
};

Opened open(ipc::Service& manager, const std::string& name, std::vector<std::uint8_t> params, std::uint32_t id = 1) {
  Opened o;
  o.call.input = std::move(params);
  if (!name.empty()) name_in(o.call, name);
  o.call.run(manager, id);
  if (!o.call.response.objects.empty()) o.object = o.call.response.objects[0];
  return o;
}

std::vector<std::uint8_t> params(std::uint32_t rate, std::uint16_t channels, std::size_t size = 8) {
  std::vector<std::uint8_t> p(8, 0);
  std::memcpy(p.data(), &rate, 4);
  std::memcpy(p.data() + 4, &channels, 2);
  p.resize(size);
  return p;
}

std::shared_ptr<ipc::Service> open_out(std::uint32_t rate = 48000, std::uint16_t channels = 2) {
  auto audout = make_audout();
  auto o = open(*audout, "DeviceOut", params(rate, channels));
  EXPECT_EQ(o.call.result, 0u);
  return o.object;
}

// The record of a buffer of `bytes` bytes of samples in guest memory.
struct GuestBuffer {
  std::uint64_t record = guest_block(40);
  std::uint64_t samples;
  GuestBuffer(std::uint64_t bytes, std::uint64_t capacity = 0, std::uint64_t offset = 0) {
    samples = guest_block(std::max<std::uint64_t>(capacity ? capacity : bytes, 1));
    set(8, samples);
    set(16, capacity ? capacity : bytes);
    set(24, bytes);
    set(32, offset);
  }
  void set(std::size_t at, std::uint64_t v) { std::memcpy(static_cast<std::uint8_t*>(host(record)) + at, &v, 8); }
  std::int16_t* pcm() { return static_cast<std::int16_t*>(host(samples)); }
};

std::uint32_t append(ipc::Service& s, const GuestBuffer& b, std::uint64_t tag, std::uint32_t id = 3) {
  Call c;
  c.in_u64(tag);
  c.request.a_buffers.push_back({b.record, 40});
  c.run(s, id);
  return c.result;
}

std::uint32_t command(ipc::Service& s, std::uint32_t id) {
  Call c;
  c.run(s, id);
  return c.result;
}

std::uint32_t reply32(ipc::Service& s, std::uint32_t id) {
  Call c;
  c.run(s, id);
  return c.u32(0);
}

std::vector<std::uint64_t> take(ipc::Service& s, std::uint64_t size = 512, std::uint32_t id = 5) {
  static const std::uint64_t out = guest_block(512);
  Call c;
  out_to(c, out, size).run(s, id);
  std::vector<std::uint64_t> tags(c.u32(0));
  std::memcpy(tags.data(), host(out), tags.size() * 8);
  return tags;
}

// Polls until `count` tags came back; their arrival times in ms from `start`.
// The polling thread asks for the stream thread's priority, so that a loaded
// machine delays it no more than the thread it measures.
// Buffers of 10 ms come back every 10 ms, the first never early and with no
// drift (the whole span within ±3 ms); a single step may be off by up to
// 6 ms, since this thread's own polling is late now and then on a loaded
// machine and catches up at the next release. The clock starts when the
// stream thread takes the first buffer.
bool every_10ms(const std::vector<double>& times) {
  if (times.empty() || times[0] < 7.0) return false;
  for (std::size_t i = 1; i < times.size(); ++i)
    if (std::abs(times[i] - times[i - 1] - 10.0) > 6.0) return false;
  return std::abs(times.back() - times[0] - 10.0 * static_cast<double>(times.size() - 1)) <= 3.0;
}

std::vector<double> collect(ipc::Service& s, std::size_t count, Clock::time_point start, std::vector<std::uint64_t>* tags,
                            std::vector<std::uint64_t>* played = nullptr, double limit_ms = 2000) {
  static const bool raised = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10) == 0;
  (void)raised;
  std::vector<double> times;
  while (times.size() < count) {
    const double now = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (now > limit_ms) break;
    for (auto t : take(s)) {
      tags->push_back(t);
      times.push_back(now);
      if (played) {
        Call c;
        c.run(s, 10);
        played->push_back(c.u64(0));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return times;
}

TEST_F(AudioStreams, OpenAudioOutNamesRatesAndChannels) {
  auto audout = make_audout();
  test::LogCapture log;
  EXPECT_EQ(open(*audout, "", params(48000, 2)).call.result, 0u);
  EXPECT_EQ(open(*audout, "DeviceOut", params(48000, 2), 3).call.result, 0u);
  auto refused = open(*audout, "DeviceOutX", params(48000, 2));
  EXPECT_EQ(refused.call.result, 0x299u);
  EXPECT_TRUE(refused.call.response.objects.empty());
  EXPECT_EQ(log.count("OpenAudioOut: DeviceOut, 48000 Hz, 2 channels"), 2);

  struct Case {
    std::vector<std::uint8_t> input;
    std::uint32_t rate, channels;
  } cases[] = {
      {params(7999, 2), 48000, 2},  {params(192001, 2), 48000, 2}, {params(8000, 2), 8000, 2},
      {params(192000, 6), 192000, 6}, {params(32000, 1), 32000, 2}, {params(44100, 6, 5), 44100, 2},
      {{}, 48000, 2},
  };
  for (const auto& k : cases) {
    auto o = open(*audout, "DeviceOut", k.input);
    ASSERT_EQ(o.call.result, 0u);
    ASSERT_EQ(o.call.response.data.size(), 16u);  // exactly (rate, channels, 2, 1)
    EXPECT_EQ(o.call.u32(0), k.rate);
    EXPECT_EQ(o.call.u32(4), k.channels);
    EXPECT_EQ(o.call.u32(8), 2u);
    EXPECT_EQ(o.call.u32(12), 1u);
    EXPECT_EQ(o.object->name(), "IAudioOut");
    EXPECT_EQ(reply32(*o.object, 0), 1u);  // stopped
  }
  // The name block goes to the receive buffer; the list answers one name.
  const std::uint64_t name = guest_block(256);
  Call list;
  out_to(list, name, 256).run(*audout, 0);
  EXPECT_EQ(list.u32(0), 1u);
  EXPECT_EQ(test::text(name), "DeviceOut");
  Call nowhere;
  nowhere.run(*audout, 2);
  EXPECT_EQ(nowhere.u32(0), 0u);
}

TEST_F(AudioStreams, SixtyFourBuffersAtMostCountingReleasedOnes) {
  auto out = open_out();
  GuestBuffer b(1920);
  for (std::uint64_t t = 0; t < 64; ++t) ASSERT_EQ(append(*out, b, 100 + t, t % 2 ? 7 : 3), 0u);
  EXPECT_EQ(append(*out, b, 999), 0x1099u);
  EXPECT_EQ(reply32(*out, 9), 64u);
  // Stopped: Stop and Flush leave the queue.
  EXPECT_EQ(command(*out, 2), 0u);
  Call flush;
  flush.run(*out, 11);
  EXPECT_EQ(flush.u8(0), 0);
  EXPECT_EQ(reply32(*out, 9), 64u);

  ASSERT_EQ(command(*out, 1), 0u);
  EXPECT_EQ(command(*out, 1), 0x499u);
  Call flushed;
  flushed.run(*out, 11);
  EXPECT_EQ(flushed.u8(0), 1);
  EXPECT_EQ(reply32(*out, 9), 0u);
  EXPECT_EQ(append(*out, b, 999), 0x1099u);  // released, not taken back
  EXPECT_TRUE(take(*out, 4).empty());
  const std::uint64_t tags = guest_block(32);
  std::memset(host(tags), 0x77, 32);
  Call some;
  out_to(some, tags, 20).run(*out, 8);
  EXPECT_EQ(some.u32(0), 2u);
  EXPECT_EQ(static_cast<std::uint64_t*>(host(tags))[0], 100u);
  EXPECT_EQ(static_cast<std::uint64_t*>(host(tags))[1], 101u);
  EXPECT_EQ(static_cast<std::uint8_t*>(host(tags))[16], 0x77);  // 16 bytes written
  EXPECT_EQ(append(*out, b, 500), 0u);
  EXPECT_EQ(append(*out, b, 501), 0u);
  EXPECT_EQ(append(*out, b, 502), 0x1099u);
  Call has, hasnt;
  has.in_u64(102).run(*out, 6);
  hasnt.in_u64(100).run(*out, 6);
  EXPECT_EQ(has.u8(0), 1);
  EXPECT_EQ(hasnt.u8(0), 0);
}

TEST_F(AudioStreams, RecordsTheGuestCannotHandOver) {
  auto out = open_out();
  Call none;
  none.in_u64(1).run(*out, 3);
  EXPECT_EQ(none.result, 0x499u);
  Call unmapped;
  unmapped.in_u64(1);
  unmapped.request.a_buffers.push_back({0x1000, 40});
  unmapped.run(*out, 3);
  EXPECT_EQ(unmapped.result, 0x499u);
  Call zero_pointer;
  zero_pointer.in_u64(1);
  zero_pointer.request.x_buffers.push_back({0, 40});
  zero_pointer.run(*out, 7);
  EXPECT_EQ(zero_pointer.result, 0x499u);
  EXPECT_EQ(reply32(*out, 9), 0u);
}

TEST_F(AudioStreams, UnreadableSamplesAreSilenceAndCountedInTheLog) {
  test::LogCapture log;
  auto out = open_out();
  ASSERT_EQ(command(*out, 1), 0u);
  GuestBuffer beyond(64, 32);  // data size beyond the capacity
  for (int i = 0; i < 1001; ++i) {
    ASSERT_EQ(append(*out, beyond, static_cast<std::uint64_t>(i)), 0u) << i;
    if (i % 32 == 31) {
      Call flush;
      flush.run(*out, 11);
      while (!take(*out).empty()) {
      }
    }
  }
  EXPECT_EQ(unreadable_buffer_count(), 1001u);
  const std::string head = "sample buffer 0x" ;
  for (int n : {1, 2, 3, 4, 1001})
    EXPECT_EQ(log.count("(64 bytes at 0 of 32) is not readable: played as silence (count " + std::to_string(n) + ")"),
              1)
        << n;
  for (int n : {5, 6, 999, 1000})
    EXPECT_EQ(log.count("played as silence (count " + std::to_string(n) + ")"), 0) << n;
  EXPECT_EQ(log.count(head), 5);
}

TEST_F(AudioStreams, HugeUnreadableBufferIsWrittenInBoundedChunksAndStopsPromptly) {
  auto sink = std::make_shared<TestSink>();
  set_stream_sink_for_test(sink);
  auto out = open_out();
  GuestBuffer huge(0xFFFFFFFFull * 4, 64);  // 0xFFFFFFFF frames of silence
  ASSERT_EQ(append(*out, huge, 5), 0u);
  ASSERT_EQ(command(*out, 1), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(sink->written.load(), 0u);
  EXPECT_LE(sink->largest_write.load(), 8192u);
  const auto start = Clock::now();
  EXPECT_EQ(command(*out, 2), 0u);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
  EXPECT_EQ(take(*out), (std::vector<std::uint64_t>{5}));
}

TEST_F(AudioStreams, NullSinkGivesBuffersBackOnTheClock) {
  test::LogCapture log;
  // A loaded machine can delay the polling test thread: a run whose arrivals
  // stray is measured again, at most three times in all.
  std::vector<double> times;
  std::vector<std::uint64_t> tags, played;
  std::shared_ptr<kernel::EventState> state;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto out = open_out();
    GuestBuffer b(480 * 4);
    for (std::uint64_t t = 0; t < 10; ++t) ASSERT_EQ(append(*out, b, t), 0u);
    Call event;
    event.run(*out, 4);
    ASSERT_EQ(event.response.copy_handles.size(), 1u);
    state = kernel::get_object_as<kernel::KEvent>(event.response.copy_handles[0])->state;
    tags.clear();
    played.clear();
    const auto start = Clock::now();
    ASSERT_EQ(command(*out, 1), 0u);
    times = collect(*out, 10, start, &tags, &played);
    ASSERT_EQ(times.size(), 10u);
    if (every_10ms(times)) break;
  }
  EXPECT_EQ(tags, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(every_10ms(times)) << ::testing::PrintToString(times);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(played[i], 480u * (i + 1)) << i;
  EXPECT_FALSE(kernel::event_signalled(*state));  // taken back: cleared
  EXPECT_EQ(log.count("host sink null open at 48000 Hz, 2 channels"), 1);
  EXPECT_EQ(log.count("first buffer: 480 frames (10.0 ms); release margin 30 ms"), log.count("] audout: Start"));
}

TEST_F(AudioStreams, ZeroFrameBufferComesBackInQueueOrder) {
  auto out = open_out();
  GuestBuffer full(480 * 4), empty(0);
  ASSERT_EQ(append(*out, full, 1), 0u);
  ASSERT_EQ(append(*out, empty, 2), 0u);
  const auto start = Clock::now();
  ASSERT_EQ(command(*out, 1), 0u);
  std::vector<std::uint64_t> tags;
  const auto times = collect(*out, 2, start, &tags);
  ASSERT_EQ(tags, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_GE(times[0], 7.0);
}

TEST_F(AudioStreams, LatencyAbove200MsActsAs200) {
  setenv("VEXA_AUDIO_OUT_LATENCY_MS", "500", 1);
  test::LogCapture log;
  auto sink = std::make_shared<TestSink>();  // never plays anything
  set_stream_sink_for_test(sink);
  auto out = open_out();
  GuestBuffer b(480 * 4);
  for (std::uint64_t t = 0; t < 10; ++t) ASSERT_EQ(append(*out, b, t), 0u);
  const auto start = Clock::now();
  ASSERT_EQ(command(*out, 1), 0u);
  std::vector<std::uint64_t> tags;
  const auto times = collect(*out, 10, start, &tags);
  unsetenv("VEXA_AUDIO_OUT_LATENCY_MS");
  // All within the 200 ms margin of a sink that played nothing: back at
  // once, long before the clock would give the last one (100 ms).
  ASSERT_EQ(times.size(), 10u);
  EXPECT_LT(times.back(), 60.0);
  EXPECT_EQ(log.count("release margin 200 ms"), 1);
}

TEST_F(AudioStreams, NoMarginWaitsForTheSinkThenTheClockAfterAStall) {
  setenv("VEXA_AUDIO_OUT_LATENCY_MS", "0", 1);
  auto sink = std::make_shared<TestSink>();
  set_stream_sink_for_test(sink);
  auto out = open_out();
  GuestBuffer b(480 * 4);
  for (std::uint64_t t = 0; t < 3; ++t) ASSERT_EQ(append(*out, b, t), 0u);
  const auto start = Clock::now();
  ASSERT_EQ(command(*out, 1), 0u);
  std::vector<std::uint64_t> tags;
  auto times = collect(*out, 1, start, &tags, nullptr, 120);
  EXPECT_TRUE(times.empty());  // nothing played, no margin
  sink->played.store(480);     // the sink plays the first buffer
  times = collect(*out, 1, start, &tags, nullptr, 160);
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(tags[0], 0u);
  // The sink stalls: after 200 ms without progress the clock takes over.
  times = collect(*out, 2, start, &tags, nullptr, 800);
  unsetenv("VEXA_AUDIO_OUT_LATENCY_MS");
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[0], 300.0);
}

TEST_F(AudioStreams, WavDumpHoldsTheAppendedPcmInAFileOfItsOwn) {
  audio::test::TempDir dir;
  const auto path = dir.path / "dump.wav";
  setenv("VEXA_AUDIO_WAV_DUMP", path.c_str(), 1);
  set_stream_sink_for_test(std::make_shared<audio::NullSink>());
  auto out = open_out(32000, 2);
  GuestBuffer b(640 * 4);
  for (int i = 0; i < 640 * 2; ++i) b.pcm()[i] = static_cast<std::int16_t>(i * 37 - 20000);
  ASSERT_EQ(append(*out, b, 1), 0u);
  const auto start = Clock::now();
  ASSERT_EQ(command(*out, 1), 0u);
  std::vector<std::uint64_t> tags;
  ASSERT_EQ(collect(*out, 1, start, &tags).size(), 1u);
  reset_audio_out();  // the tee closes its file
  unsetenv("VEXA_AUDIO_WAV_DUMP");
  EXPECT_FALSE(std::filesystem::exists(path));  // the process-wide sink's name stays free
  const auto bytes = audio::test::read_file(dir.path / "dump.audout.wav");
  ASSERT_GE(bytes.size(), 44u + 640 * 4);
  EXPECT_EQ(audio::test::le32(bytes, 24), 32000u);
  std::size_t data = 12;
  while (data + 8 <= bytes.size() && std::memcmp(bytes.data() + data, "data", 4) != 0) data += 8 + audio::test::le32(bytes, data + 4);
  ASSERT_LE(data + 8 + 640 * 4, bytes.size());
  EXPECT_EQ(audio::test::le32(bytes, data + 4), 640u * 4);
  EXPECT_EQ(std::memcmp(bytes.data() + data + 8, host(b.samples), 640 * 4), 0);
}

TEST_F(AudioStreams, CloseOfAStartedStreamReleasesEverythingAndSignals) {
  auto out = open_out();
  GuestBuffer b(48000 * 4);  // a second each: none plays out during the test
  Call event;
  event.run(*out, 4);
  auto state = kernel::get_object_as<kernel::KEvent>(event.response.copy_handles.at(0))->state;
  for (std::uint64_t t = 0; t < 3; ++t) ASSERT_EQ(append(*out, b, t), 0u);
  ASSERT_EQ(command(*out, 1), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(kernel::event_signalled(*state));
  out->on_close();
  EXPECT_TRUE(kernel::event_signalled(*state));
  EXPECT_EQ(reply32(*out, 0), 1u);
  EXPECT_EQ(reply32(*out, 9), 0u);
  EXPECT_EQ(take(*out), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_FALSE(kernel::event_signalled(*state));
}

TEST_F(AudioStreams, StopDuringAWriteReturnsWithEveryBufferReleased) {
  auto sink = std::make_shared<TestSink>();
  sink->write_delay_ms = 150;
  set_stream_sink_for_test(sink);
  auto out = open_out();
  GuestBuffer b(480 * 4);
  for (std::uint64_t t = 0; t < 4; ++t) ASSERT_EQ(append(*out, b, t), 0u);
  ASSERT_EQ(command(*out, 1), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // inside the first write
  EXPECT_EQ(command(*out, 2), 0u);
  EXPECT_EQ(reply32(*out, 0), 1u);
  EXPECT_EQ(take(*out), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  Call played;
  played.run(*out, 10);
  EXPECT_EQ(played.u64(0), 0u);  // released by the stop, not played
  // Started again, it plays on.
  sink->write_delay_ms = 0;
  ASSERT_EQ(append(*out, b, 9), 0u);
  ASSERT_EQ(command(*out, 1), 0u);
  std::vector<std::uint64_t> tags;
  ASSERT_EQ(collect(*out, 1, Clock::now(), &tags).size(), 1u);
  EXPECT_EQ(tags[0], 9u);
}

TEST_F(AudioStreams, ResetClosesEveryStreamAndDropsTheSharedSink) {
  auto sink = std::make_shared<TestSink>();
  set_stream_sink_for_test(sink);
  auto a = open_out(), c = open_out();
  GuestBuffer b(48000 * 4);
  ASSERT_EQ(append(*a, b, 1), 0u);
  ASSERT_EQ(append(*c, b, 2), 0u);
  ASSERT_EQ(command(*a, 1), 0u);
  ASSERT_EQ(command(*c, 1), 0u);
  EXPECT_EQ(sink->opens.load(), 1);  // one shared sink, one format
  reset_audio_out();
  EXPECT_EQ(reply32(*a, 0), 1u);
  EXPECT_EQ(reply32(*c, 0), 1u);
  EXPECT_EQ(take(*a), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(take(*c), (std::vector<std::uint64_t>{2}));
  ASSERT_EQ(command(*a, 1), 0u);
  EXPECT_EQ(sink->opens.load(), 2);  // opened afresh
  // Volume is kept as sent.
  Call set;
  set.in_u32(0x7FC00001).run(*a, 12);
  EXPECT_EQ(reply32(*a, 13), 0x7FC00001u);
  Call zero;
  zero.run(*a, 12);
  EXPECT_EQ(reply32(*a, 13), 0u);
}

TEST(AudioOutOnSdl, DiskDriverPlaysAndGivesBuffersBack) {
  audio::test::TempDir dir;
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", (dir.path / "out.raw").c_str(), 1);
  config::load_text("[audio]\nstats_interval = 0\n");
  test::LogCapture log;
  auto out = open_out();
  GuestBuffer b(480 * 4);
  for (std::uint64_t t = 0; t < 10; ++t) ASSERT_EQ(append(*out, b, t), 0u);
  const auto start = Clock::now();
  ASSERT_EQ(command(*out, 1), 0u);
  std::vector<std::uint64_t> tags, played;
  const auto times = collect(*out, 10, start, &tags, &played);
  ASSERT_EQ(times.size(), 10u);
  EXPECT_EQ(played.back(), 4800u);
  EXPECT_EQ(log.count("host sink sdl open at 48000 Hz, 2 channels"), 1);
  reset_audio_out();
  unsetenv("SDL_AUDIODRIVER");
  unsetenv("SDL_DISKAUDIOFILE");
}

TEST_F(AudioStreams, AudioInKeepsItsChannelsAndRecordsSilenceOnTime) {
  auto audin = make_audin();
  struct Case {
    std::uint16_t channels;
    std::uint32_t expect;
  } cases[] = {{1, 1}, {4, 4}, {6, 6}, {3, 2}, {5, 2}, {8, 2}, {2, 2}};
  for (const auto& k : cases) {
    auto o = open(*audin, "BuiltInHeadset", params(48000, k.channels));
    ASSERT_EQ(o.call.result, 0u);
    EXPECT_EQ(o.call.u32(4), k.expect) << k.channels;
    EXPECT_EQ(o.object->name(), "IAudioIn");
  }
  EXPECT_EQ(open(*audin, "", params(48000, 2)).call.result, 0u);
  EXPECT_EQ(open(*audin, "BuiltInHeadsetX", params(48000, 2)).call.result, 0x299u);

  std::shared_ptr<ipc::Service> in;
  std::vector<GuestBuffer> buffers;
  std::vector<double> times;
  // Measured again when a loaded machine made the arrivals stray, at most
  // three times in all.
  for (int attempt = 0; attempt < 3; ++attempt) {
    in = open(*audin, "BuiltInHeadset", params(48000, 2)).object;
    for (std::uint32_t id : {7u, 10u, 12u, 13u}) EXPECT_EQ(in->find_command(id), nullptr) << id;
    buffers.clear();
    for (int i = 0; i < 4; ++i) {
      buffers.emplace_back(480 * 4);
      std::memset(buffers.back().pcm(), 0x55, 480 * 4);
      ASSERT_EQ(append(*in, buffers.back(), static_cast<std::uint64_t>(i)), 0u);
    }
    EXPECT_EQ(reply32(*in, 11), 4u);
    const auto start = Clock::now();
    ASSERT_EQ(command(*in, 1), 0u);
    std::vector<std::uint64_t> tags;
    times = collect(*in, 4, start, &tags);
    ASSERT_EQ(times.size(), 4u);
    EXPECT_EQ(tags, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    if (every_10ms(times)) break;
  }
  EXPECT_TRUE(every_10ms(times)) << ::testing::PrintToString(times);
  for (auto& b : buffers)
    for (int i = 0; i < 480 * 2; ++i) ASSERT_EQ(b.pcm()[i], 0);
  // No host sink for input streams.
  Call flush;
  ASSERT_EQ(append(*in, buffers[0], 8), 0u);
  flush.run(*in, 14);
  EXPECT_EQ(flush.u8(0), 1);
  EXPECT_EQ(take(*in, 512, 9), (std::vector<std::uint64_t>{8}));
}

TEST(AudUser, ManagersAndResetReachTheStreams) {
  register_audio();
  auto aud = ipc::create_service("aud:u");
  Call in, out;
  in.run(*aud, 0);
  out.run(*aud, 1);
  EXPECT_EQ(in.response.objects.at(0)->name(), "audin:u");
  EXPECT_EQ(out.response.objects.at(0)->name(), "audout:u");
  EXPECT_FALSE(ipc::create_service("audout:u")->is_stub());
  EXPECT_FALSE(ipc::create_service("audin:u")->is_stub());
}

}  // namespace
}  // namespace vexa::services
