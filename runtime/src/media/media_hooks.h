#pragma once
// The guest's movie and codec functions answered on the host.

void install_movie_hooks();
void install_codec_hooks();
void install_movie_decoder();

namespace vexa::media {
// True while a movie plays.
bool movie_playing();
// Whether the host movie decoder replaces the guest's.
bool movie_decoder_installed();
// Whether the guest's video codec functions are routed to the host.
bool codec_hooks_installed();
}  // namespace vexa::media
