// The SDL sink on SDL's disk and dummy drivers (no sound device needed), the
// endpoint choice, and the endpoint list against a private PulseAudio daemon.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "audio/endpoints.h"
#include "audio/sdl_sink.h"
#include "audio_test_support.h"
#include "config/settings.h"

extern char** environ;

namespace vexa::audio {
namespace {

using test::LogCapture;
using test::TempDir;

// SDL's disk driver: a real device thread that consumes at the sample rate
// and writes what it played to a file.
struct DiskDriver {
  TempDir dir;
  std::filesystem::path file = dir.path / "played.raw";
  DiskDriver() {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  }
  ~DiskDriver() {
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
  }
};

std::vector<std::int16_t> tone(std::uint32_t frames, std::uint32_t channels, std::int16_t value = 1000) {
  return std::vector<std::int16_t>(std::size_t{frames} * channels, value);
}

TEST(SdlSink, RefusesFormatsItCannotPlay) {
  DiskDriver driver;
  config::load_text("");
  struct Case {
    std::uint32_t rate, channels;
    bool opens;
    const char* warning;
  } cases[] = {
      {48000, 1, false, "sdl audio: 1 channels not supported (2 or 6)"},
      {48000, 4, false, "sdl audio: 4 channels not supported (2 or 6)"},
      {48000, 8, false, "sdl audio: 8 channels not supported (2 or 6)"},
      {999, 2, false, "sdl audio: sample rate 999 out of range"},
      {200001, 2, false, "sdl audio: sample rate 200001 out of range"},
      {1000, 2, true, "sdl audio: opened 1000 Hz, 2 channels, volume 1.00"},
      {200000, 6, true, "sdl audio: opened 200000 Hz, 6 channels, volume 1.00"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    SdlAudioSink sink;
    EXPECT_EQ(sink.open(c.rate, c.channels), c.opens) << c.rate << " Hz " << c.channels;
    EXPECT_EQ(log.count(c.warning), 1) << c.warning;
    sink.close();
    // Only a sink that opened reports its statistics on close.
    EXPECT_EQ(log.count("sink sdl: written"), c.opens ? 1 : 0);
  }
}

TEST(SdlSink, LongWriteFillsSlotsOf1024Frames) {
  DiskDriver driver;
  config::load_text("");
  SdlAudioSink sink;
  ASSERT_TRUE(sink.open(48000, 2));
  sink.pause(true);
  const auto samples = tone(2500, 2);
  EXPECT_EQ(sink.write(samples.data(), 2500), 2500u);
  EXPECT_EQ(sink.queued_slot_frames(), (std::vector<std::uint32_t>{1024, 1024, 452}));
  EXPECT_EQ(sink.queued_slot_indexes(), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(sink.queued(), 2500u);
  EXPECT_EQ(sink.stats().queued_buffers_peak, 3u);
  sink.close();
  EXPECT_EQ(sink.queued(), 0u);
  EXPECT_EQ(sink.buffers_queued(), 0u);
}

TEST(SdlSink, WriterGivesUpAfterAbout5msWhen60BuffersWait) {
  DiskDriver driver;
  config::load_text("");
  SdlAudioSink sink;
  ASSERT_TRUE(sink.open(48000, 2));
  sink.pause(true);
  const auto samples = tone(1024, 2);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(sink.write(samples.data(), 1024), 1024u);
  ASSERT_EQ(sink.buffers_queued(), 60u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sink.write(samples.data(), 300), 0u);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 4.5);
  EXPECT_LT(ms, 50.0);
  EXPECT_EQ(sink.stats().frames_dropped, 300u);
  // Once the device plays again the writer gets room.
  sink.pause(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_LT(sink.buffers_queued(), 60u);
  EXPECT_EQ(sink.write(samples.data(), 1024), 1024u);
}

TEST(SdlSink, OneUnderrunPerDryEpisode) {
  DiskDriver driver;
  config::load_text("");
  SdlAudioSink sink;
  ASSERT_TRUE(sink.open(48000, 2));
  const auto samples = tone(480, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(sink.stats().underruns, 0u);  // nothing was ever written
  sink.write(samples.data(), 480);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(sink.stats().underruns, 1u);
  EXPECT_EQ(sink.queued(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(sink.stats().underruns, 1u);
  sink.write(samples.data(), 480);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(sink.stats().underruns, 2u);
}

TEST(SdlSink, MuteAppliesAtTheNextWriteAndSilencesThePlayedSamples) {
  DiskDriver driver;
  config::load_text("");
  set_muted(false);
  LogCapture log;
  SdlAudioSink sink;
  ASSERT_TRUE(sink.open(48000, 2));
  const auto loud = tone(4800, 2, 1000);
  sink.write(loud.data(), 4800);
  EXPECT_EQ(sink.applied_gain(), 1.0f);
  set_muted(true);
  EXPECT_EQ(sink.applied_gain(), 1.0f);  // not before the next write
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  sink.write(loud.data(), 4800);
  EXPECT_EQ(sink.applied_gain(), 0.0f);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  sink.close();
  set_muted(false);
  const auto bytes = test::read_file(driver.file);
  ASSERT_GE(bytes.size(), 4u * 4800 * 2);
  const auto* played = reinterpret_cast<const std::int16_t*>(bytes.data());
  const std::size_t count = bytes.size() / 2;
  std::size_t loud_samples = 0, last_loud = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (played[i] == 1000) {
      ++loud_samples;
      last_loud = i;
    }
  EXPECT_EQ(loud_samples, 4800u * 2);  // the first block, whole; the second muted
  for (std::size_t i = last_loud + 1; i < count; ++i) ASSERT_EQ(played[i], 0) << i;
  EXPECT_EQ(log.count("sdl audio: opened 48000 Hz, 2 channels, volume 1.00"), 1);
}

TEST(SdlSink, DeviceNamedByConfigFallsBackToTheDefault) {
  DiskDriver driver;
  config::load_text("[audio]\ndevice = no such device\n");
  LogCapture log;
  SdlAudioSink sink;
  EXPECT_TRUE(sink.open(48000, 2));
  EXPECT_EQ(log.count("sdl audio: [audio] device = no such device matches no active output device; using the "
                      "default device"),
            1);
}

TEST(Endpoints, ChoiceByDefaultIdThenName) {
  const std::vector<AudioEndpoint> list = {
      {"alsa_output.speaker", "Built-in Speakers", false},
      {"usb-speak", "USB Headset", true},
      {"hdmi", "HDMI Speaker 2", false},
  };
  struct Case {
    const char* value;
    int index;
    bool unmatched;
  } cases[] = {
      {"", -1, false},      {"default", -1, false}, {"DEFAULT", -1, false},
      {"usb-speak", 1, false},  // an exact id wins over names containing it
      {"speak", 0, false},      // the first name containing it, in any case
      {"SPEAKER 2", 2, false},  {"hdmi", 2, false},
      {"USB-SPEAK", -1, true},  // ids compare exactly
      {"nothing", -1, true},
  };
  for (const auto& c : cases) {
    bool unmatched = !c.unmatched;
    EXPECT_EQ(choose_endpoint(list, c.value, &unmatched), c.index) << c.value;
    EXPECT_EQ(unmatched, c.unmatched) << c.value;
  }
}

// A PulseAudio daemon of the test's own with two null sinks, the second the
// default.
struct PrivateDaemon {
  TempDir dir;
  pid_t pid = 0;
  std::string socket = (dir.path / "native").string();
  PrivateDaemon() {
    const auto script = dir.path / "daemon.pa";
    std::FILE* f = std::fopen(script.c_str(), "w");
    std::fprintf(f,
                 "load-module module-native-protocol-unix socket=%s auth-anonymous=1\n"
                 "load-module module-null-sink sink_name=first sink_properties=device.description=FirstSpeakers\n"
                 "load-module module-null-sink sink_name=second sink_properties=device.description=SecondHeadset\n"
                 "set-default-sink second\n",
                 socket.c_str());
    std::fclose(f);
    const std::string home = "HOME=" + dir.path.string(), runtime = "XDG_RUNTIME_DIR=" + dir.path.string();
    std::vector<std::string> env_text = {home, runtime, "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string script_arg = script.string();
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--disable-shm", "--log-target=stderr",
                                     "--log-level=0", "-F", script_arg};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, "/usr/bin/pulseaudio", nullptr, nullptr, argv.data(), env.data()) != 0) pid = 0;
    for (int i = 0; i < 100 && pid && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~PrivateDaemon() {
    if (pid) {
      kill(pid, SIGTERM);
      int status;
      waitpid(pid, &status, 0);
    }
  }
};

TEST(Endpoints, ListsThePrivateDaemonsSinksWithOneDefault) {
  if (!std::filesystem::exists("/usr/bin/pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
  PrivateDaemon daemon;
  ASSERT_TRUE(std::filesystem::exists(daemon.socket));
  setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
  setenv("PULSE_SERVER", ("unix:" + daemon.socket).c_str(), 1);
  const auto list = audio_endpoints_list();
  ASSERT_EQ(list.size(), 2u);
  int defaults = 0;
  for (const auto& e : list) defaults += e.is_default;
  EXPECT_EQ(defaults, 1);
  for (const auto& e : list) EXPECT_EQ(e.is_default, e.name == "SecondHeadset") << e.name;
  EXPECT_TRUE(list[0].name == "FirstSpeakers" || list[1].name == "FirstSpeakers");

  // The sink opens the device its setting names, on the daemon.
  config::load_text("[audio]\ndevice = headset\n");
  LogCapture log;
  SdlAudioSink sink;
  EXPECT_TRUE(sink.open(48000, 2));
  EXPECT_EQ(log.count("sdl audio: output device (default): SecondHeadset [SecondHeadset]"), 1);
  EXPECT_EQ(log.count("sdl audio: output device: FirstSpeakers [FirstSpeakers]"), 1);
  EXPECT_EQ(log.count("matches no active output device"), 0);
  EXPECT_EQ(log.count("the chosen output device failed"), 0);
  sink.close();
  unsetenv("SDL_AUDIODRIVER");
  unsetenv("PULSE_SERVER");
}

TEST(Endpoints, NoAudioServerGivesAnEmptyList) {
  TempDir dir;
  setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
  setenv("PULSE_SERVER", ("unix:" + (dir.path / "none").string()).c_str(), 1);
  EXPECT_TRUE(audio_endpoints_list().empty());
  unsetenv("PULSE_SERVER");
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  EXPECT_TRUE(audio_endpoints_list().empty());
  unsetenv("SDL_AUDIODRIVER");
}

}  // namespace
}  // namespace vexa::audio
