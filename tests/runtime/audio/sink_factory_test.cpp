// The process-wide sink: its choice from the settings, the null sink, the
// master volume, the statistics line and thread, and the audio gauges. Each
// test runs in its own process, so each makes the sink afresh.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <cstdlib>
#include <dirent.h>
#include <thread>

#include "audio/sink.h"
#include "audio_test_support.h"
#include "config/settings.h"
#include "diag/gauges.h"

namespace vexa::audio {
namespace {

using test::LogCapture;

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

TEST(SinkFactory, UnknownNameFallsBackToTheNullSink) {
  LogCapture log;
  config::load_text("[audio]\nstats_interval = 0\n");
  setenv("VEXA_AUDIO_SINK", "Null", 1);
  auto sink = make_audio_sink();
  unsetenv("VEXA_AUDIO_SINK");
  EXPECT_STREQ(sink->name(), "null");
  EXPECT_EQ(log.count("[audio] sink = Null is not a sink name (auto, xaudio2, paced, null): using the null sink"), 1);
  EXPECT_EQ(log.count("host audio sink: null"), 1);
  EXPECT_EQ(make_audio_sink(), sink);  // never replaced
}

TEST(SinkFactory, AutoWithoutAnAudioDriverIsNull) {
  LogCapture log;
  config::load_text("[audio]\nstats_interval = 0\n");
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  EXPECT_STREQ(make_audio_sink()->name(), "null");
  unsetenv("SDL_AUDIODRIVER");
  EXPECT_EQ(log.count("SDL audio is not available: using the null sink (no sound)"), 1);
}

TEST(SinkFactory, AutoWhoseDeviceWillNotOpenIsNull) {
  LogCapture log;
  config::load_text("[audio]\nstats_interval = 0\n");
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", "/nonexistent-folder/out.raw", 1);
  EXPECT_STREQ(make_audio_sink()->name(), "null");
  unsetenv("SDL_AUDIODRIVER");
  unsetenv("SDL_DISKAUDIOFILE");
  EXPECT_EQ(log.count("SDL audio cannot open an output device: using the null sink (no sound)"), 1);
  EXPECT_EQ(log.count("sdl audio: no audio output device"), 1);
}

TEST(SinkFactory, PacedWithWavDump) {
  LogCapture log;
  test::TempDir dir;
  config::load_text("[audio]\nsink = paced\nstats_interval = 0\nwav_dump = " + (dir.path / "d.wav").string() + "\n");
  auto sink = make_audio_sink();
  EXPECT_STREQ(sink->name(), "paced+wav");
  EXPECT_TRUE(sink->self_paced());
  EXPECT_EQ(log.count("host audio sink: paced+wav"), 1);
  EXPECT_EQ(log.count("is not a sink name"), 0);
}

TEST(SinkFactory, NullWithWavDump) {
  test::TempDir dir;
  config::load_text("[audio]\nsink = null\nstats_interval = 0\nwav_dump = " + (dir.path / "d.wav").string() + "\n");
  EXPECT_STREQ(make_audio_sink()->name(), "null+wav");
}

TEST(SinkFactory, SummaryAndNullSinkStatistics) {
  LogCapture log;
  config::load_text("[audio]\nsink = null\nstats_interval = 0\n");
  EXPECT_EQ(sink_summary(), "no audio sink");
  EXPECT_EQ(current_sink_stats().frames_written, 0u);
  auto sink = make_audio_sink();
  EXPECT_TRUE(sink->open(0, 0));  // anything goes
  EXPECT_TRUE(sink->open(48000, 2));
  EXPECT_EQ(sink->write(nullptr, 480), 480u);
  EXPECT_EQ(sink->queued(), 0u);
  EXPECT_FALSE(sink->self_paced());
  const std::string line = "sink null: written 480, accepted 480, dropped 0, underruns 0, queued peak 0 buffers, queue 0..0 frames";
  EXPECT_EQ(format_sink_stats(sink->name(), sink->stats()), line);
  EXPECT_EQ(sink_summary(), line);
  EXPECT_EQ(current_sink_stats().rate, 48000u);
  sink->close();
  EXPECT_EQ(log.count(line), 1);
  EXPECT_EQ(format_sink_stats(nullptr, SinkStats{}).rfind("sink ?: written 0", 0), 0u);

  std::map<std::string, std::int64_t> gauges;
  for (const auto& [name, value] : diag::snapshot_gauges()) gauges[name] = value;
  EXPECT_EQ(gauges.at("audio.sink_frames_written"), 480);
  EXPECT_EQ(gauges.at("audio.sink_frames_accepted"), 480);
  EXPECT_EQ(gauges.at("audio.sink_frames_dropped"), 0);
  for (const char* name : {"audio.underruns", "audio.queued_buffers_peak", "audio.queued_frames_peak",
                           "audio.queued_frames_low"})
    EXPECT_EQ(gauges.count(name), 1u) << name;
}

TEST(SinkFactory, LongNamesAreCutAt255Characters) {
  const std::string name(400, 'n');
  EXPECT_EQ(format_sink_stats(name.c_str(), SinkStats{}).size(), 255u);
}

TEST(MasterVolume, ClampsAndIgnoresNaN) {
  config::load_text("");
  EXPECT_EQ(volume(), 1.0f);
  set_volume(-0.5f);
  EXPECT_EQ(volume(), 0.0f);
  set_volume(3.0f);
  EXPECT_EQ(volume(), 1.0f);
  set_volume(0.25f);
  set_volume(std::nanf(""));
  EXPECT_EQ(volume(), 0.25f);
  EXPECT_EQ(output_gain(), 0.25f);
}

TEST(MasterVolume, SettingAboveOneReadsAsOne) {
  config::load_text("[audio]\nvolume = 2\n");
  EXPECT_EQ(volume(), 1.0f);
}

TEST(MasterVolume, NaNSettingReadsAsOne) {
  config::load_text("[audio]\nvolume = nan\n");
  EXPECT_EQ(volume(), 1.0f);
}

TEST(MasterVolume, MuteWinsBeforeTheVolumeIsLoaded) {
  config::load_text("[audio]\nvolume = 0.5\n");
  set_muted(true);
  EXPECT_EQ(output_gain(), 0.0f);
  set_muted(false);
  EXPECT_EQ(output_gain(), 0.5f);
}

TEST(StatsThread, OffWhenTheIntervalIsZero) {
  config::load_text("[audio]\nsink = null\nstats_interval = 0\n");
  const int before = thread_count();
  make_audio_sink();
  EXPECT_EQ(thread_count(), before);
}

TEST(StatsThread, ReportsEachIntervalOnceTheSinkHasARate) {
  LogCapture log;
  config::load_text("[audio]\nsink = paced\nstats_interval = 0.05\n");
  const int before = thread_count();
  auto sink = make_audio_sink();
  EXPECT_EQ(thread_count(), before + 1);
  make_audio_sink();
  EXPECT_EQ(thread_count(), before + 1);  // one thread per process
  // Never opened: rate 0, so the reports are skipped.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(log.count("queue avg"), 0);
  ASSERT_TRUE(sink->open(48000, 2));
  std::vector<std::int16_t> block(480 * 2);
  for (int i = 0; i < 60 && log.count("sink paced: queue avg") == 0; ++i) {
    sink->write(block.data(), 480);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string line = log.find("sink paced: queue avg");
  ASSERT_FALSE(line.empty());
  EXPECT_NE(line.find("frames/s (rate 48000)"), std::string::npos) << line;
  sink->close();
}

}  // namespace
}  // namespace vexa::audio
