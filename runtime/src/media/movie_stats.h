#pragma once
// What the media code tells the rest of the runtime: the movie library's
// counters, the media gauges and the state of the host codec decoders.

#include <atomic>
#include <cstdint>

#include "diag/gauges.h"

namespace vexa::media {

struct MovieStats {
  std::uint64_t extractors_created = 0;
  std::uint64_t extractors_destroyed = 0;
  std::uint64_t decoders_created = 0;
  std::uint64_t decoders_destroyed = 0;
  std::uint64_t video_frames = 0;
  std::uint64_t audio_blocks = 0;
  std::uint64_t audio_bytes = 0;
  std::uint64_t samples_read = 0;
  std::uint64_t read_errors = 0;
};

// The live counters the movie library raises.
struct MovieCounters {
  std::atomic<std::uint64_t> extractors_created{0};
  std::atomic<std::uint64_t> extractors_destroyed{0};
  std::atomic<std::uint64_t> decoders_created{0};
  std::atomic<std::uint64_t> decoders_destroyed{0};
  std::atomic<std::uint64_t> video_frames{0};
  std::atomic<std::uint64_t> audio_blocks{0};
  std::atomic<std::uint64_t> audio_bytes{0};
  std::atomic<std::uint64_t> samples_read{0};
  std::atomic<std::uint64_t> read_errors{0};
};
MovieCounters& movie_counters();
// "media.worker_threads": the movie read workers running.
GaugeCounter& movie_worker_gauge();

// Copies the nine counters, each read on its own.
void movie_stats(MovieStats& out);

// The movie library's queue lengths for the gauges (video and audio samples
// queued in its extractors, packets pending in its decoders); the gauges read
// 0 while none is set.
using QueueLength = std::int64_t (*)();
void set_movie_queue_sources(QueueLength video, QueueLength audio, QueueLength decoder_inputs);

// A host codec decoder is live (set at creation, cleared when the last one
// is finalized).
bool decoder_active();
// The largest pts (ns) the codec decoders placed; 0 with no live decoder.
std::int64_t latest_picture_time();
// Some live codec decoder holds pictures the game has not taken yet.
bool codec_pictures_held();

}  // namespace vexa::media
