#pragma once
// What the start-up publishes for other parts of the runtime. Each value is
// written before the threads that read it exist.

#include <cstdint>

namespace vexa::play {
struct PlayState;
}
namespace vexa::gfx {
class Renderer;
}

namespace vexa::startup {

// Null until the graphics path is up.
play::PlayState* published_play_state();
// The runtime's renderer on the back-end path; null on the Kestrin path.
gfx::Renderer* published_renderer();
// Monotonic time in ns when the live input source was installed.
std::uint64_t input_epoch_ns();
// The title selection's this-game flag.
bool this_game();

}  // namespace vexa::startup
