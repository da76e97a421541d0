#pragma once
// Host audio sinks: where every sample the runtime plays leaves the process.
// A sink takes interleaved signed 16-bit frames; one process-wide sink is
// chosen from `[audio] sink` and shared by the renderer's output devices.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace vexa::audio {

struct SinkStats {
  std::uint64_t frames_written = 0;
  std::uint64_t frames_accepted = 0;
  std::uint64_t frames_dropped = 0;
  std::uint64_t underruns = 0;
  std::uint32_t queued_buffers_peak = 0;
  std::uint32_t queued_frames_peak = 0;
  std::uint32_t queued_frames_low = 0;
  std::uint32_t rate = 0;
};

// `queued`, `self_paced`, `name` and `stats` are safe beside `write`; the
// sink's user serialises `open`, `close` and `write`.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // False: the sink cannot play this format and stays silent for its caller.
  virtual bool open(std::uint32_t rate, std::uint32_t channels) = 0;
  virtual void close() = 0;
  // Leading frames accepted; the rest count as dropped and are not offered
  // again.
  virtual std::uint32_t write(const std::int16_t* samples, std::uint32_t frames) = 0;
  virtual std::uint32_t queued() = 0;
  // True when the sink consumes frames in real time, so `queued` is latency.
  virtual bool self_paced() const { return false; }
  virtual const char* name() const = 0;
  virtual SinkStats stats() { return {}; }
};

class NullSink final : public AudioSink {
 public:
  bool open(std::uint32_t rate, std::uint32_t channels) override;
  void close() override;
  std::uint32_t write(const std::int16_t* samples, std::uint32_t frames) override;
  std::uint32_t queued() override { return 0; }
  const char* name() const override { return "null"; }
  SinkStats stats() override;

 private:
  std::atomic<std::uint32_t> rate_{0};
  std::atomic<std::uint32_t> channels_{0};
  std::atomic<std::uint64_t> frames_{0};
};

// The process-wide sink, chosen on the first call and never replaced; never
// empty. Every call also asks for the statistics thread.
std::shared_ptr<AudioSink> make_audio_sink();

// A WAV tee over `inner` (a null sink when empty) writing to `path`.
std::shared_ptr<AudioSink> create_host_audio_sink(std::shared_ptr<AudioSink> inner, const std::string& path);

// The dump path of a sink other than the process-wide one: `owner` goes
// before the extension ("d.wav", "audout" -> "d.audout.wav"), so the two
// never write the same files.
std::string owner_wav_path(const std::string& path, const char* owner);

// Master volume (0..1) and mute of all host output.
void set_volume(float value);
float volume();
void set_muted(bool muted);
float output_gain();

std::string format_sink_stats(const char* name, const SinkStats& stats);
// The end-of-run audio line; never creates the sink.
std::string sink_summary();
SinkStats current_sink_stats();

// Starts the periodic statistics line once per process (`[audio]
// stats_interval` > 0).
void start_stats_thread();

}  // namespace vexa::audio
