#pragma once
// The host answer of the movie library's audio decoders, as the codec
// decoders drive it.

namespace vexa::media {
// A codec stream reached its end (or its decoder went away before).
void movie_audio_end_of_film();
// The latest picture time rose: held sounds may be due.
void movie_audio_pump();
}  // namespace vexa::media
