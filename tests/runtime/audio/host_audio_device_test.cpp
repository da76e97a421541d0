// The renderer's output devices over a spy sink and the real process-wide
// null sink.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "audio/host_audio_device.h"
#include "audio/sink.h"
#include "audio_test_support.h"
#include "config/settings.h"

namespace vexa::audren {
namespace {

class SpySink final : public audio::AudioSink {
 public:
  bool open(std::uint32_t rate, std::uint32_t channels) override {
    ++opens;
    this->rate = rate;
    this->channels = channels;
    return accept;
  }
  void close() override { ++closes; }
  std::uint32_t write(const std::int16_t* samples, std::uint32_t frames) override {
    blocks.emplace_back(samples, samples + std::uint64_t{frames} * channels);
    return frames;
  }
  std::uint32_t queued() override { return queued_frames; }
  bool self_paced() const override { return paced; }
  const char* name() const override { return "spy"; }

  int opens = 0, closes = 0;
  std::uint32_t rate = 0, channels = 0, queued_frames = 0;
  bool paced = false, accept = true;
  std::vector<std::vector<std::int16_t>> blocks;
};

struct SpyFixture : ::testing::Test {
  std::shared_ptr<SpySink> spy = std::make_shared<SpySink>();
  void SetUp() override { set_host_device_sink_for_test(spy); }
  void TearDown() override { set_host_device_sink_for_test(nullptr); }
};

TEST(HostAudioDeviceDriver, OnlySixChannelsIsTakenAsSix) {
  for (const char* value : {"6", "4", "8", "2", "x"}) {
    config::load_text(std::string("[audio]\nchannels = ") + value + "\n");
    HostAudioDeviceDriver driver;
    const bool six = std::string(value) == "6";
    EXPECT_EQ(driver.IsChannelCountSupported(6), six) << value;
    EXPECT_EQ(driver.IsChannelCountSupported(2), !six) << value;
    EXPECT_FALSE(driver.IsChannelCountSupported(4)) << value;
    EXPECT_FALSE(driver.IsChannelCountSupported(8)) << value;
    auto device = driver.OpenDevice(48000, 6);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetSampleRate(), 48000u);
    EXPECT_EQ(device->GetChannelCount(), 6u);
    EXPECT_EQ(device->GetVolume(), 1.0f);
  }
  config::load_text("");
}

TEST_F(SpyFixture, ChannelsAreRemappedAndPartialFramesDropped) {
  HostAudioDevice six(48000, 6), two(48000, 2);
  const std::int16_t stereo[5] = {1, 2, 3, 4, 5};  // two frames and a stray sample
  six.AppendBuffer(stereo, 5, 2);
  ASSERT_EQ(spy->blocks.size(), 1u);
  EXPECT_EQ(spy->blocks[0], (std::vector<std::int16_t>{1, 2, 0, 0, 0, 0, 3, 4, 0, 0, 0, 0}));
  const std::int16_t surround[6] = {7, 8, 9, 10, 11, 12};
  two.AppendBuffer(surround, 6, 6);
  ASSERT_EQ(spy->blocks.size(), 2u);
  EXPECT_EQ(spy->blocks[1], (std::vector<std::int16_t>{7, 8}));
  // Nothing to take: no write at all.
  two.AppendBuffer(surround, 1, 2);
  two.AppendBuffer(surround, 6, 0);
  EXPECT_EQ(spy->blocks.size(), 2u);
}

TEST_F(SpyFixture, VolumeTruncatesAndSaturates) {
  HostAudioDevice device(48000, 2);
  struct Case {
    float volume;
    std::int16_t in, out;
  } cases[] = {{0.5f, -3, -1}, {0.5f, 3, 1}, {2.0f, 20000, 32767}, {2.0f, -20000, -32768}, {1.0f, -32768, -32768},
               {std::numeric_limits<float>::quiet_NaN(), 1000, 0}, {-1.0f, -32768, 32767}};
  for (const Case& c : cases) {
    device.SetVolume(c.volume);
    const std::int16_t frame[2] = {c.in, c.in};
    device.AppendBuffer(frame, 2, 2);
    EXPECT_EQ(spy->blocks.back()[0], c.out) << c.volume << " " << c.in;
  }
  device.SetVolume(7.5f);
  EXPECT_EQ(device.GetVolume(), 7.5f);  // stored unclamped
}

TEST_F(SpyFixture, OneOpenPerFormatAndReopenOnChange) {
  HostAudioDevice a(48000, 2), b(48000, 2), c(48000, 6);
  const std::int16_t frame[6] = {};
  a.AppendBuffer(frame, 2, 2);
  b.AppendBuffer(frame, 2, 2);
  a.AppendBuffer(frame, 2, 2);
  EXPECT_EQ(spy->opens, 1);
  EXPECT_EQ(spy->closes, 0);
  c.AppendBuffer(frame, 6, 6);
  EXPECT_EQ(spy->opens, 2);
  EXPECT_EQ(spy->closes, 1);
  EXPECT_EQ(spy->channels, 6u);
  b.AppendBuffer(frame, 2, 2);
  EXPECT_EQ(spy->opens, 3);
  EXPECT_EQ(spy->blocks.size(), 5u);
}

TEST_F(SpyFixture, RefusedOpenWarnsEachBlockAndLosesIt) {
  audio::test::LogCapture log;
  spy->accept = false;
  HostAudioDevice device(48000, 2);
  const std::int16_t frame[2] = {};
  device.AppendBuffer(frame, 2, 2);
  device.AppendBuffer(frame, 2, 2);
  EXPECT_EQ(log.count("host audio sink spy failed to open (48000 Hz, 2 channels)"), 2);
  EXPECT_TRUE(spy->blocks.empty());
  spy->accept = true;
  device.AppendBuffer(frame, 2, 2);
  EXPECT_EQ(spy->blocks.size(), 1u);
}

TEST_F(SpyFixture, QueuedLatencyOfAPacedSink) {
  HostAudioDevice device(48000, 2);
  spy->paced = true;
  spy->queued_frames = 240;
  EXPECT_EQ(device.GetQueuedLatency(), -1);  // before the first block
  const std::int16_t frame[2] = {};
  device.AppendBuffer(frame, 2, 2);
  EXPECT_EQ(device.GetQueuedLatency(), 5'000'000);
  spy->paced = false;
  EXPECT_EQ(device.GetQueuedLatency(), -1);
  HostAudioDevice rateless(0, 2);
  spy->paced = true;
  EXPECT_EQ(rateless.GetQueuedLatency(), -1);
}

TEST(HostAudioDevice, NullProcessSinkKnowsNoLatency) {
  config::load_text("[audio]\nsink = null\nstats_interval = 0\n");
  set_host_device_sink_for_test(nullptr);
  HostAudioDevice device(48000, 2);
  const std::int16_t frame[2] = {5, 6};
  device.AppendBuffer(frame, 2, 2);
  EXPECT_EQ(device.GetQueuedLatency(), -1);
  EXPECT_EQ(audio::make_audio_sink()->stats().frames_written, 1u);
  config::load_text("");
}

}  // namespace
}  // namespace vexa::audren
