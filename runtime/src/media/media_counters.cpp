#include <vector>

#include "diag/gauges.h"
#include "diag/immortal.h"
#include "media/codec_decoder.h"
#include "media/codec_state.h"
#include "media/movie_stats.h"

namespace vexa::media {
namespace {

std::atomic<QueueLength> g_queued_video{nullptr};
std::atomic<QueueLength> g_queued_audio{nullptr};
std::atomic<QueueLength> g_decoder_inputs{nullptr};

std::int64_t read_source(const std::atomic<QueueLength>& source) {
  const QueueLength fn = source.load(std::memory_order_acquire);
  return fn ? fn() : 0;
}

std::int64_t as_gauge(const std::atomic<std::uint64_t>& counter) { return static_cast<std::int64_t>(counter.load()); }

// Registered at load, in this order, and gone at exit.
struct MediaGauges {
  GaugeCounter worker_threads{"media.worker_threads"};
  MediaGauges() {
    auto& c = movie_counters();
    diag::register_gauge("media.queued_video", [] { return read_source(g_queued_video); });
    diag::register_gauge("media.queued_audio", [] { return read_source(g_queued_audio); });
    diag::register_gauge("media.decoder_queue", [] { return read_source(g_decoder_inputs); });
    diag::register_gauge("media.extractors_open",
                         [&c] { return as_gauge(c.extractors_created) - as_gauge(c.extractors_destroyed); });
    diag::register_gauge("media.decoders_open",
                         [&c] { return as_gauge(c.decoders_created) - as_gauge(c.decoders_destroyed); });
    diag::register_gauge("media.video_frames", [&c] { return as_gauge(c.video_frames); });
    diag::register_gauge("media.audio_blocks", [&c] { return as_gauge(c.audio_blocks); });
    diag::register_gauge("media.samples_read", [&c] { return as_gauge(c.samples_read); });
    diag::register_gauge("media.read_errors", [&c] { return as_gauge(c.read_errors); });
  }
  ~MediaGauges() {
    for (const char* name : {"media.queued_video", "media.queued_audio", "media.decoder_queue",
                             "media.extractors_open", "media.decoders_open", "media.video_frames",
                             "media.audio_blocks", "media.samples_read", "media.read_errors"})
      diag::unregister_gauge(name);
  }
};

MediaGauges g_gauges;

}  // namespace

MovieCounters& movie_counters() {
  static diag::Immortal<MovieCounters> instance;
  return instance.value;
}

GaugeCounter& movie_worker_gauge() { return g_gauges.worker_threads; }

void movie_stats(MovieStats& out) {
  auto& c = movie_counters();
  out.extractors_created = c.extractors_created.load();
  out.extractors_destroyed = c.extractors_destroyed.load();
  out.decoders_created = c.decoders_created.load();
  out.decoders_destroyed = c.decoders_destroyed.load();
  out.video_frames = c.video_frames.load();
  out.audio_blocks = c.audio_blocks.load();
  out.audio_bytes = c.audio_bytes.load();
  out.samples_read = c.samples_read.load();
  out.read_errors = c.read_errors.load();
}

void set_movie_queue_sources(QueueLength video, QueueLength audio, QueueLength decoder_inputs) {
  g_queued_video.store(video, std::memory_order_release);
  g_queued_audio.store(audio, std::memory_order_release);
  g_decoder_inputs.store(decoder_inputs, std::memory_order_release);
}

bool decoder_active() { return codec_state().decoder_active.load(); }

std::int64_t latest_picture_time() { return codec_state().largest_pts.load(); }

bool codec_pictures_held() {
  // The references are copied out first so that no decoder mutex is taken
  // under the registry mutex.
  for (const auto& d : live_decoders()) {
    std::lock_guard lock(d->state_mutex);
    if (!d->held.empty()) return true;
  }
  return false;
}

}  // namespace vexa::media
