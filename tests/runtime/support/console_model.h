#pragma once
// Makes the run's profile copy, with this console-model byte, the active
// profile the clocks and memory sizes read.

#include <cstdint>

#include "title/game_profile.h"

namespace vexa::testing {
inline void set_console_model(std::uint8_t model) {
  game_profile_copy()->console_model = model;
  use_profile_copy();
}
}  // namespace vexa::testing
