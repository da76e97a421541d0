#pragma once
// The movie library's counters.

#include <cstdint>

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

// Copies the nine counters, each read on its own.
void movie_stats(MovieStats& out);

// True while a host video decoder is live.
bool decoder_active();

}  // namespace vexa::media
