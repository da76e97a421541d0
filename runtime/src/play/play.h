#pragma once
// Play mode: display settings from controls.ini, its start and its state.

#include <cstdint>
#include <string>
#include <vector>

#include "hid/live_links.h"
#include "play/controls.h"
#include "title/controls_defaults.h"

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

// controls.ini settings: the section number of a lower-cased name (1 for
// none), the line framing of messages, the strict decimal reader, the
// per-key setter, the writer and the defaults upgrade of settings.
std::int32_t section_id(const std::string& lower_name);
void set_line_error(std::string* error, std::size_t line_index, const std::string& message);
void add_line_warning(std::vector<std::string>* warnings, std::size_t line_index, const std::string& message);
bool parse_decimal(const std::string& text, std::int64_t* out);
bool play_config_validate(std::int32_t section, const std::string& key, const std::string& value, PlayConfig& cfg,
                          bool* key_known, std::string* error);
std::string play_config_write(const PlayConfig& cfg);
void upgrade_defaults(const ValueChangeRow* rows, std::size_t count, PlayConfig& cfg, std::int32_t old_revision,
                      std::string& notes);

// What live input reads of play mode.
bool overlay_wants_input();
void set_pointer_captured(bool on);
void publish_left_stick(float x, float y);
void publish_right_stick(float x, float y);
bool evaluate_bindings(std::uint64_t now_ns, std::uint64_t* buttons, float* lx, float* ly, float* rx, float* ry);
void tuning_snapshot(TuningSnapshot* out);
std::uint64_t publish_live_pad(std::uint64_t buttons, std::int32_t lx, std::int32_t ly, std::int32_t rx,
                               std::int32_t ry);
// Hands the functions above to live input.
void link_live_input();
}  // namespace vexa::play
