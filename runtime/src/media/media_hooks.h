#pragma once
// The guest's movie and codec functions answered on the host.

void install_movie_hooks();
void install_codec_hooks();
void install_movie_decoder();

namespace vexa::media {
// True while a movie plays.
bool movie_playing();
}  // namespace vexa::media
