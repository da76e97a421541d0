// The WAV tee writing real files, read back by Python's wave module and by
// libsndfile's sndfile-info.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include <thread>

#include "audio/sink.h"
#include "audio/sink_internal.h"
#include "audio_test_support.h"

namespace vexa::audio {
namespace {

using test::le16;
using test::le32;
using test::LogCapture;
using test::read_file;
using test::run;
using test::TempDir;

std::vector<std::int16_t> ramp(std::uint32_t frames, std::uint32_t channels, int seed) {
  std::vector<std::int16_t> v(std::size_t{frames} * channels);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>(i * 7 + seed);
  return v;
}

TEST(WavTee, StereoFileReadsBackWithPythonWave) {
  LogCapture log;
  TempDir dir;
  const auto path = dir.path / "dump.wav";
  auto tee = create_host_audio_sink(nullptr, path.string());
  EXPECT_STREQ(tee->name(), "null+wav");
  ASSERT_TRUE(tee->open(48000, 2));
  const auto a = ramp(4800, 2, 1), b = ramp(2400, 2, 9);
  EXPECT_EQ(tee->write(a.data(), 4800), 4800u);
  EXPECT_EQ(tee->write(b.data(), 2400), 2400u);
  tee->close();
  EXPECT_EQ(log.count("wav_dump: writing " + path.string() + " (48000 Hz, 2 channels)"), 1);
  EXPECT_EQ(log.count("sink null+wav: written 7200, accepted 7200, dropped 0"), 1);

  const auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 44u + 7200u * 4);
  EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(le16(bytes, 20), 1);
  EXPECT_EQ(le16(bytes, 32), 4);
  EXPECT_EQ(le32(bytes, 28), 192000u);
  EXPECT_EQ(le32(bytes, 40), bytes.size() - 44);
  EXPECT_EQ(std::memcmp(bytes.data() + 44, a.data(), a.size() * 2), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + 44 + a.size() * 2, b.data(), b.size() * 2), 0);

  const std::string out = run("python3 -c 'import sys, wave\nw = wave.open(sys.argv[1])\n"
                              "print(w.getnchannels(), w.getframerate(), w.getsampwidth(), w.getnframes())' " +
                              path.string());
  EXPECT_EQ(out, "2 48000 2 7200\n");
}

TEST(WavTee, SixChannelsUseTheExtensibleHeader) {
  TempDir dir;
  const auto path = dir.path / "six.wav";
  auto tee = create_host_audio_sink(std::make_shared<NullSink>(), path.string());
  ASSERT_TRUE(tee->open(48000, 6));
  const auto a = ramp(960, 6, 3);
  tee->write(a.data(), 960);
  tee->close();
  const auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 68u + 960u * 12);
  EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(le32(bytes, 16), 40u);
  EXPECT_EQ(le16(bytes, 20), 0xFFFE);
  EXPECT_EQ(le16(bytes, 22), 6);
  EXPECT_EQ(le16(bytes, 36), 22);
  EXPECT_EQ(le16(bytes, 38), 16);
  EXPECT_EQ(le32(bytes, 40), 0x3Fu);
  const std::vector<std::uint8_t> subformat{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 44, bytes.begin() + 60), subformat);
  EXPECT_EQ(le32(bytes, 64), bytes.size() - 68);

  const std::string info = run("sndfile-info " + path.string() + " 2>&1");
  ASSERT_NE(info.find("Channels"), std::string::npos) << "sndfile-info is missing (scripts/deps.d/audio.list)\n" << info;
  EXPECT_NE(info.find("WAVE_FORMAT_EXTENSIBLE"), std::string::npos) << info;
  EXPECT_NE(info.find("Channels      : 6"), std::string::npos) << info;
  EXPECT_NE(info.find("Sample Rate   : 48000"), std::string::npos) << info;
  EXPECT_NE(info.find("Channel Mask  : 0x3F"), std::string::npos) << info;
  EXPECT_NE(info.find("esf_field4 : 0x80 0x0 0x0 0xAA 0x0 0x38 0x9B 0x71"), std::string::npos) << info;
  EXPECT_NE(info.find("format : pcm"), std::string::npos) << info;
  EXPECT_NE(info.find("Frames      : 960"), std::string::npos) << info;
}

TEST(WavTee, NewFormatsAndReopensStartNumberedFiles) {
  TempDir dir;
  for (const char* name : {"dump.wav", "dump"}) {
    const auto path = dir.path / name;
    auto tee = create_host_audio_sink(nullptr, path.string());
    const auto a = ramp(480, 6, 0);
    ASSERT_TRUE(tee->open(48000, 2));
    ASSERT_TRUE(tee->open(48000, 2));  // same format: same file
    tee->write(a.data(), 240);
    ASSERT_TRUE(tee->open(48000, 6));
    tee->write(a.data(), 480);
    tee->close();
    ASSERT_TRUE(tee->open(48000, 6));  // after a close: a new file, same format
    tee->write(a.data(), 100);
    tee->close();
    const std::string stem = std::string(name) == "dump" ? "dump" : "dump";
    const std::string ext = std::string(name) == "dump" ? "" : ".wav";
    EXPECT_EQ(read_file(dir.path / (stem + ext)).size(), 44u + 240 * 4) << name;
    EXPECT_EQ(read_file(dir.path / (stem + ".1" + ext)).size(), 68u + 480 * 12) << name;
    EXPECT_EQ(read_file(dir.path / (stem + ".2" + ext)).size(), 68u + 100 * 12) << name;
    EXPECT_FALSE(std::filesystem::exists(dir.path / (stem + ".3" + ext))) << name;
  }
}

TEST(WavTee, FileHoldsWhatThePacedSinkDropped) {
  test::ManualClock clock;
  TempDir dir;
  const auto path = dir.path / "paced.wav";
  auto tee = create_host_audio_sink(std::make_shared<PacedSink>(0), path.string());
  EXPECT_STREQ(tee->name(), "paced+wav");
  EXPECT_TRUE(tee->self_paced());
  ASSERT_TRUE(tee->open(48000, 2));
  const auto a = ramp(10000, 2, 5);
  EXPECT_EQ(tee->write(a.data(), 10000), 5760u);
  const SinkStats s = tee->stats();
  EXPECT_EQ(s.frames_written, 10000u);
  EXPECT_EQ(s.frames_accepted, 5760u);
  EXPECT_EQ(s.frames_dropped, 4240u);
  EXPECT_EQ(tee->queued(), 5760u);
  tee->close();
  const auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 44u + 10000u * 4);
  EXPECT_EQ(std::memcmp(bytes.data() + 44, a.data(), a.size() * 2), 0);
}

TEST(WavTee, UncreatableFileLeavesTheInnerSinkPlaying) {
  LogCapture log;
  TempDir dir;
  const auto path = dir.path / "missing" / "x.wav";
  auto tee = create_host_audio_sink(nullptr, path.string());
  ASSERT_TRUE(tee->open(48000, 2));
  const auto a = ramp(480, 2, 0);
  EXPECT_EQ(tee->write(a.data(), 480), 480u);
  tee->close();
  EXPECT_EQ(log.count("wav_dump: cannot create " + path.string()), 1);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A writer that cannot keep up (a pipe nobody reads yet) holds a bounded
// queue and counts what it leaves out; once the pipe drains, close returns.
TEST(WavTee, QueueIsBoundedWhenTheDiskStalls) {
  TempDir dir;
  const auto path = dir.path / "pipe.wav";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto sink = create_host_audio_sink(nullptr, path.string());
  auto* tee = dynamic_cast<WavTeeSink*>(sink.get());
  ASSERT_NE(tee, nullptr);
  ASSERT_TRUE(tee->open(48000, 6));
  const auto a = ramp(4800, 6, 0);
  const int blocks = static_cast<int>(WavTeeSink::kQueueSampleLimit / a.size()) * 3;
  for (int i = 0; i < blocks; ++i) EXPECT_EQ(tee->write(a.data(), 4800), 4800u);
  const std::uint64_t left_out = tee->frames_not_written();
  EXPECT_GT(left_out, 0u);
  EXPECT_EQ(left_out % 4800, 0u);
  EXPECT_EQ(tee->stats().frames_written, 4800u * blocks);
  std::uint64_t drained = 0;
  std::thread reader([&] {
    std::ifstream in(path, std::ios::binary);
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) drained += static_cast<std::uint64_t>(in.gcount());
  });
  sink->close();
  sink.reset();  // the writer lets go of the pipe; the reader sees its end
  reader.join();
  EXPECT_EQ(drained, 68u + (4800u * blocks - left_out) * 12);
}

}  // namespace
}  // namespace vexa::audio
