// Stand-ins of media playback: nothing is installed and no movie plays
// unless a test says so.
#include <atomic>

#include "media/media_hooks.h"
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
}  // namespace vexa::media
