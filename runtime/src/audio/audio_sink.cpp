// The process-wide host sink, its choice from the settings, the master
// volume, the statistics line and thread, and the audio gauges.

#include "audio/sink.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "audio/audio_clock.h"
#include "audio/sink_internal.h"
#include "audio/xaudio2_sink.h"
#include "config/log.h"
#include "config/settings.h"
#include "diag/gauges.h"
#include "diag/immortal.h"
#include "platform/fault.h"

namespace vexa::audio {
namespace {

constexpr const char* kTag = "audio";

struct SinkGlobals {
  std::mutex sink_mutex;
  std::shared_ptr<AudioSink> sink;

  std::mutex stats_mutex;
  std::condition_variable stats_wake;
  bool stats_started = false;
  bool stats_stop = false;
  std::int64_t stats_interval_ns = 0;
  std::thread stats_thread;

  std::once_flag volume_once;
  std::atomic<std::uint32_t> volume_bits{std::bit_cast<std::uint32_t>(1.0f)};
  std::atomic<bool> muted{false};
};

// Never destroyed: gauge readers and static destructors of other units may
// still reach it; the shutdown object below stops what runs.
SinkGlobals& globals() {
  static diag::Immortal<SinkGlobals> instance;
  return instance.value;
}

std::shared_ptr<AudioSink> sink_copy() {
  auto& g = globals();
  std::lock_guard lock(g.sink_mutex);
  return g.sink;
}

void stats_thread_main() {
  platform::ensure_alt_stack();
  log::set_thread_name("audio-stats");
  auto& g = globals();
  std::int64_t last_report = steady_ns();
  double sum = 0;
  std::uint64_t count = 0;
  std::uint32_t smallest = 0xFFFFFFFFu, largest = 0;
  std::uint64_t last_written = 0, last_dropped = 0, last_underruns = 0;
  std::unique_lock lock(g.stats_mutex);
  while (!g.stats_stop) {
    g.stats_wake.wait_for(lock, std::chrono::milliseconds(10), [&] { return g.stats_stop; });
    if (g.stats_stop) break;
    const std::int64_t interval = g.stats_interval_ns;
    lock.unlock();
    if (auto sink = sink_copy()) {
      const std::uint32_t q = sink->queued();
      sum += q;
      ++count;
      smallest = std::min(smallest, q);
      largest = std::max(largest, q);
      const std::int64_t now = steady_ns();
      if (now - last_report >= interval) {
        const SinkStats s = sink->stats();
        if (s.frames_written >= last_written && s.rate != 0) {
          const double rate = s.rate;
          const double seconds = static_cast<double>(now - last_report) / 1e9;
          log::message(log::kInfo, kTag,
                       "sink %s: queue avg %.1f ms (%.1f..%.1f ms), underruns +%llu (%llu), dropped +%llu, "
                       "written %.0f frames/s (rate %u)",
                       sink->name(), count ? sum / count * 1000.0 / rate : 0.0,
                       count ? smallest * 1000.0 / rate : 0.0, largest * 1000.0 / rate,
                       static_cast<unsigned long long>(s.underruns - std::min(s.underruns, last_underruns)),
                       static_cast<unsigned long long>(s.underruns),
                       static_cast<unsigned long long>(s.frames_dropped - std::min(s.frames_dropped, last_dropped)),
                       seconds > 0 ? static_cast<double>(s.frames_written - last_written) / seconds : 0.0, s.rate);
        }
        last_written = s.frames_written;
        last_dropped = s.frames_dropped;
        last_underruns = s.underruns;
        last_report = now;
        sum = 0;
        count = 0;
        smallest = 0xFFFFFFFFu;
        largest = 0;
      }
    }
    lock.lock();
  }
}

void load_volume_once() {
  auto& g = globals();
  std::call_once(g.volume_once, [&] {
    double v = config::get_float("audio", "volume", 1.0);
    if (std::isnan(v)) v = 1.0;
    float f = static_cast<float>(v);
    f = f < 0.0f ? 0.0f : (f > 1.0f ? 1.0f : f);
    g.volume_bits.store(std::bit_cast<std::uint32_t>(f));
  });
}

struct AudioGauges {
  AudioGauges() {
    diag::register_gauge("audio.sink_frames_written",
                         [] { return static_cast<std::int64_t>(current_sink_stats().frames_written); });
    diag::register_gauge("audio.sink_frames_accepted",
                         [] { return static_cast<std::int64_t>(current_sink_stats().frames_accepted); });
    diag::register_gauge("audio.sink_frames_dropped",
                         [] { return static_cast<std::int64_t>(current_sink_stats().frames_dropped); });
    diag::register_gauge("audio.underruns", [] { return static_cast<std::int64_t>(current_sink_stats().underruns); });
    diag::register_gauge("audio.queued_buffers_peak",
                         [] { return static_cast<std::int64_t>(current_sink_stats().queued_buffers_peak); });
    diag::register_gauge("audio.queued_frames_peak",
                         [] { return static_cast<std::int64_t>(current_sink_stats().queued_frames_peak); });
    diag::register_gauge("audio.queued_frames_low",
                         [] { return static_cast<std::int64_t>(current_sink_stats().queued_frames_low); });
  }
  ~AudioGauges() {
    for (const char* name : {"audio.sink_frames_written", "audio.sink_frames_accepted", "audio.sink_frames_dropped",
                             "audio.underruns", "audio.queued_buffers_peak", "audio.queued_frames_peak",
                             "audio.queued_frames_low"})
      diag::unregister_gauge(name);
  }
};

// At exit: the statistics thread is stopped and joined before the slot lets
// go of the sink (a tee joins its writer when the last reference goes).
struct SinkShutdown {
  ~SinkShutdown() {
    auto& g = globals();
    std::thread thread;
    {
      std::lock_guard lock(g.stats_mutex);
      g.stats_stop = true;
      thread = std::move(g.stats_thread);
    }
    g.stats_wake.notify_all();
    if (thread.joinable()) thread.join();
    std::shared_ptr<AudioSink> sink;
    {
      std::lock_guard lock(g.sink_mutex);
      sink = std::move(g.sink);
    }
  }
};

AudioGauges g_gauges;
SinkShutdown g_shutdown;

std::shared_ptr<AudioSink> choose_sink() {
  const std::string kind = config::get_string("audio", "sink", "auto");
  std::shared_ptr<AudioSink> sink;
  if (kind == "auto" || kind == "xaudio2") {
    sink = load_xaudio2();
    if (!sink) {
      log::message(log::kWarn, kTag, "SDL audio is not available: using the null sink (no sound)");
    } else if (sink->open(48000, 2)) {
      sink->close();
    } else {
      log::message(log::kWarn, kTag, "SDL audio cannot open an output device: using the null sink (no sound)");
      sink.reset();
    }
  } else if (kind == "paced") {
    sink = std::make_shared<PacedSink>(config::get_float("audio", "paced_ppm", 0.0));
  } else if (kind != "null") {
    log::message(log::kWarn, kTag, "[audio] sink = %s is not a sink name (auto, xaudio2, paced, null): using the null sink",
                 kind.c_str());
  }
  if (!sink) sink = std::make_shared<NullSink>();
  const std::string dump = config::get_string("audio", "wav_dump", "");
  if (!dump.empty()) sink = create_host_audio_sink(std::move(sink), dump);
  return sink;
}

}  // namespace

bool NullSink::open(std::uint32_t rate, std::uint32_t channels) {
  rate_.store(rate);
  channels_.store(channels);
  return true;
}

void NullSink::close() { log::message(log::kInfo, kTag, "%s", format_sink_stats(name(), stats()).c_str()); }

std::uint32_t NullSink::write(const std::int16_t*, std::uint32_t frames) {
  frames_.fetch_add(frames, std::memory_order_relaxed);
  return frames;
}

SinkStats NullSink::stats() {
  SinkStats s;
  s.frames_written = s.frames_accepted = frames_.load(std::memory_order_relaxed);
  s.rate = rate_.load();
  return s;
}

std::shared_ptr<AudioSink> make_audio_sink() {
  std::shared_ptr<AudioSink> sink;
  {
    auto& g = globals();
    std::lock_guard lock(g.sink_mutex);
    if (!g.sink) {
      g.sink = choose_sink();
      log::message(log::kInfo, kTag, "host audio sink: %s", g.sink->name());
    }
    sink = g.sink;
  }
  start_stats_thread();
  return sink;
}

void set_volume(float value) {
  load_volume_once();
  if (std::isnan(value)) return;
  const float v = value < 0.0f ? 0.0f : std::min(1.0f, value);
  globals().volume_bits.store(std::bit_cast<std::uint32_t>(v));
}

float volume() {
  load_volume_once();
  return std::bit_cast<float>(globals().volume_bits.load());
}

void set_muted(bool muted) { globals().muted.store(muted); }

float output_gain() {
  if (globals().muted.load()) return 0.0f;
  return volume();
}

std::string format_sink_stats(const char* name, const SinkStats& s) {
  char line[256];
  std::snprintf(line, sizeof line,
                "sink %s: written %llu, accepted %llu, dropped %llu, underruns %llu, queued peak %u buffers, "
                "queue %u..%u frames",
                name ? name : "?", static_cast<unsigned long long>(s.frames_written),
                static_cast<unsigned long long>(s.frames_accepted), static_cast<unsigned long long>(s.frames_dropped),
                static_cast<unsigned long long>(s.underruns), s.queued_buffers_peak, s.queued_frames_low,
                s.queued_frames_peak);
  return line;
}

std::string sink_summary() {
  auto sink = sink_copy();
  if (!sink) return "no audio sink";
  return format_sink_stats(sink->name(), sink->stats());
}

SinkStats current_sink_stats() {
  auto sink = sink_copy();
  return sink ? sink->stats() : SinkStats{};
}

void start_stats_thread() {
  auto& g = globals();
  std::lock_guard lock(g.stats_mutex);
  if (g.stats_started) return;
  g.stats_started = true;
  const double seconds = config::get_float("audio", "stats_interval", 10.0);
  if (!(seconds > 0)) return;
  g.stats_interval_ns = seconds * 1e9 >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(seconds * 1e9);
  try {
    g.stats_thread = std::thread(stats_thread_main);
  } catch (const std::system_error& e) {
    log::message(log::kWarn, kTag, "audio statistics thread could not start: %s", e.what());
  }
}

}  // namespace vexa::audio
