#pragma once
// Play mode: display settings from controls.ini, its start and its state.

#include <cstdint>
#include <string>

namespace vexa::gfx {
class Device;
class Renderer;
}  // namespace vexa::gfx

// Play controls (controls.ini).
void load_controls();

namespace vexa::play {
struct DisplaySettings {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::string window_mode = "windowed";
  bool vsync = true;
  double frame_limit = 60;
  std::uint8_t keep_aspect = 1;
  std::uint8_t present_mode = 0;
};
DisplaySettings display_settings();

struct PlayState;
PlayState* state();

struct StartOptions {
  gfx::Device* device = nullptr;
  gfx::Renderer* renderer = nullptr;
  std::uint8_t window = 0;
  std::uint8_t overlay = 0;
  std::uint8_t overlay_without_device = 0;
};
bool start(const StartOptions& options);
void* overlay_target();

// A non-empty name replaces the shown title name; the alternative name
// becomes the given text, or empty for null.
void set_title_names(const char* name, const char* alternative);
// Play mode's built-in action table and binding-set names ("?" when unknown).
const char* action_name(std::uint8_t action);
const char* binding_set_name(std::uint8_t set);
}  // namespace vexa::play
