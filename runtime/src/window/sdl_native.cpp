// The window's native handles: kept apart because the X11 headers that
// SDL_syswm.h pulls in define macros that clash with ordinary names.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include <cstdint>

#include "window/platform.h"

namespace vexa::platform {
namespace {

bool x11_info(SDL_SysWMinfo& info) {
  SDL_Window* window = sdl_window();
  if (!window) return false;
  SDL_VERSION(&info.version);
  return SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11;
}

}  // namespace

void* native_window() {
  SDL_SysWMinfo info;
  if (!x11_info(info)) return nullptr;
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(info.info.x11.window));
}

void* native_instance() {
  SDL_SysWMinfo info;
  if (!x11_info(info)) return nullptr;
  return static_cast<void*>(info.info.x11.display);
}

}  // namespace vexa::platform
