#pragma once
// Opens the game window for a test under Xvfb. Xvfb now and then refuses a
// connection (EAGAIN or a reset while many test processes connect at once);
// SDL then falls back to its offscreen driver, which has no Vulkan, and the
// window cannot be made. A few tries ride that out.

#include <SDL2/SDL.h>
#include <unistd.h>

#include <string>

#include "window/platform.h"

inline bool open_test_window(const vexa::platform::WindowOptions& options, std::string* error = nullptr) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (vexa::platform::create_window(options)) return true;
    if (error) *error = SDL_GetError();
    vexa::platform::shutdown();
    usleep(50'000);
  }
  return false;
}
