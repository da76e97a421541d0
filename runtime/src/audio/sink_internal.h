#pragma once
// The paced sink, the WAV tee and its writer. Private to the sink module:
// other areas reach them only through make_audio_sink and
// create_host_audio_sink.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/sink.h"

namespace vexa::audio {

// Plays nothing but consumes frames at real-time pace on its own clock,
// detuned by `ppm`.
class PacedSink final : public AudioSink {
 public:
  explicit PacedSink(double ppm);
  ~PacedSink() override;
  bool open(std::uint32_t rate, std::uint32_t channels) override;
  void close() override;
  std::uint32_t write(const std::int16_t* samples, std::uint32_t frames) override;
  std::uint32_t queued() override;
  bool self_paced() const override { return true; }
  const char* name() const override { return "paced"; }
  SinkStats stats() override;

 private:
  void advance();  // under mutex_

  std::mutex mutex_;
  double ratio_;
  std::uint32_t rate_ = 0;
  std::uint32_t channels_ = 0;
  bool open_ = false;
  bool started_ = false;
  bool underrun_latched_ = false;
  double total_ = 0;
  double played_ = 0;
  double peak_ = 0;
  double low_ = -1.0;
  std::uint64_t written_ = 0;
  std::uint64_t accepted_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t underruns_ = 0;
  std::int64_t last_tick_ = 0;
  std::int64_t first_frame_ = 0;
};

// A 16-bit PCM WAV file whose header is patched at least once per second of
// audio, so an interrupted run leaves a valid file.
class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool open(const std::string& path, std::uint32_t rate, std::uint32_t channels);
  // Appends whole frames while the data stays within 32-bit sizes; false
  // (nothing counted) on a short write.
  bool write(const std::int16_t* samples, std::uint64_t frames);
  void patch_header();
  void close();
  bool is_open() const { return file_ != nullptr; }
  std::uint32_t channels() const { return channels_; }

 private:
  std::FILE* file_ = nullptr;
  std::uint32_t rate_ = 0;
  std::uint32_t channels_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t data_bytes_ = 0;
  std::uint64_t patched_bytes_ = 0;
  std::uint64_t patch_interval_ = 0;
  std::uint64_t header_size_ = 0;
};

// Commands the tee's writer thread works through.
struct WavTeeCommand {
  enum Kind : std::int32_t { kOpen = 0, kSamples = 1, kClose = 2 };
  std::int32_t kind = kSamples;
  std::string path;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::vector<std::int16_t> samples;
};

// Forwards everything to the inner sink and writes the stream to WAV files
// on a writer thread of its own.
class WavTeeSink final : public AudioSink {
 public:
  // Samples held for the writer at most: about ten seconds of 6-channel
  // 48 kHz audio. Beyond it blocks are left out of the file and counted.
  static constexpr std::size_t kQueueSampleLimit = 48000 * 6 * 10;

  WavTeeSink(std::shared_ptr<AudioSink> inner, std::string path);
  ~WavTeeSink() override;
  bool open(std::uint32_t rate, std::uint32_t channels) override;
  void close() override;
  std::uint32_t write(const std::int16_t* samples, std::uint32_t frames) override;
  std::uint32_t queued() override { return inner_->queued(); }
  bool self_paced() const override { return inner_->self_paced(); }
  const char* name() const override { return name_.c_str(); }
  SinkStats stats() override;

  // Frames left out of the file because the writer fell behind.
  std::uint64_t frames_not_written() const;

 private:
  void post(WavTeeCommand command);
  void writer_main();
  std::string file_path(std::uint32_t number) const;

  std::shared_ptr<AudioSink> inner_;
  std::string path_;
  std::string name_;
  bool opened_ = false;
  std::uint32_t rate_ = 0;
  std::uint32_t channels_ = 0;
  std::uint32_t file_counter_ = 0;
  std::atomic<std::uint64_t> offered_{0};
  WavWriter writer_;

  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<WavTeeCommand> queue_;
  std::size_t queued_samples_ = 0;
  std::uint64_t frames_not_written_ = 0;
  bool stop_ = false;
  bool busy_ = false;
  std::thread thread_;
};

}  // namespace vexa::audio
