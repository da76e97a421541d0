#pragma once
// The guest's movie and codec functions answered on the host.

void install_movie_hooks();
// Binds the nn::codec decoders once (built-in console model only); later
// calls answer the first call's result.
bool install_codec_hooks();
void install_movie_decoder();

namespace vexa::media {
// True while a movie plays.
bool movie_playing();
// Whether the host movie decoder replaces the guest's.
bool movie_decoder_installed();
// Whether install_codec_hooks bound the guest functions.
bool codec_hooks_installed();
}  // namespace vexa::media
