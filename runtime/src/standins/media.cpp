// Stand-ins of media playback: nothing is installed, no movie plays unless
// a test says so, no movie frame was ever delivered and no video decoder
// is live.
#include <atomic>

#include "media/media_hooks.h"
#include "media/movie_stats.h"
#include "standins/standin_controls.h"

namespace vexa::standin {
namespace {
std::atomic<bool> g_movie{false};
}
void set_movie_playing(bool playing) { g_movie = playing; }
}  // namespace vexa::standin

void install_movie_hooks() {}
void install_codec_hooks() {}
void install_movie_decoder() {}

namespace vexa::media {
bool movie_playing() { return standin::g_movie.load(); }
bool movie_decoder_installed() { return false; }
bool codec_hooks_installed() { return false; }
void movie_stats(MovieStats& out) { out = {}; }
bool decoder_active() { return false; }
}  // namespace vexa::media
