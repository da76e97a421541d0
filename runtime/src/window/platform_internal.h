#pragma once
// Shared state and small rules of the SDL back end of the platform layer.

#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "window/platform.h"

namespace vexa::platform::detail {

struct OpenPad {
  std::uint32_t id = 0;
  SDL_GameController* pad = nullptr;
  PadKind kind = PadKind::other;
};

struct State {
  bool initialised = false;
  bool quit = false;
  SDL_Window* window = nullptr;
  std::int32_t last_fullscreen = 0;  // for the synthesised enter/leave events
  std::vector<OpenPad>* pads = nullptr;  // kept until process exit
};
State& state();
std::vector<OpenPad>& open_pads();

// Bytes of a text event kept in a 15-byte field: the cut moves back over
// UTF-8 continuation bytes so no character is split.
std::size_t text_cut(const char* text, std::size_t length, std::size_t limit);
PadKind pad_kind_of(int controller_type);
const char* pad_kind_name(PadKind kind);
// Normalised labels of the south, east, west and north buttons. SDL2 has no
// button labels: they follow the pad's layout, which swaps A/B and X/Y on the
// console's own pads.
void face_labels(PadKind kind, std::uint8_t labels[4]);
// Pixel density of the window (1 when it has none or reports none).
float pixel_density(SDL_Window* window);
std::uint64_t sdl_ms_to_ns(std::uint32_t ms);
// Pushes a fullscreen event when the window's fullscreen flags changed since
// the last one (SDL2 reports no enter/leave events).
void note_fullscreen_change(std::uint64_t timestamp_ns);

// The keys and mouse buttons down, as the pump saw them; forgotten when the
// window loses the focus (their releases go elsewhere).
void note_key(std::uint32_t scancode, bool down);
void note_mouse_button(std::uint8_t button, bool down);
void forget_keys();
// Registers (or removes) the window's side of live input.
void link_live_input(bool on);

}  // namespace vexa::platform::detail
