#pragma once
// The words of controls.ini and the settings model they fill: inputs,
// actions, outputs, contexts, the bindings list, the controls parser and the
// gamepad-to-pad conversion.

#include <cstdint>
#include <string>
#include <vector>

#include "hid/host_input.h"
#include "hid/input_source.h"

namespace vexa {
struct ControlVocabulary;
struct ControlsDefaults;
}  // namespace vexa

namespace vexa::play {

inline constexpr unsigned kActionCount = 46;
inline constexpr unsigned kContextCount = 6;
inline constexpr unsigned kPadmapCount = 16;

enum class InputKind : std::uint8_t { none = 0, key = 1, mouse_button = 2, wheel = 3 };

// A host input: a keyboard key (SDL scancode), a mouse button (1-5) or a
// wheel step (+1 up, -1 down). Ordered by kind, then code.
struct InputKey {
  std::uint8_t kind = 0;
  std::int32_t code = 0;
  friend bool operator==(const InputKey&, const InputKey&) = default;
  friend auto operator<=>(const InputKey& a, const InputKey& b) {
    if (a.kind != b.kind) return a.kind <=> b.kind;
    return a.code <=> b.code;
  }
};

// What an action presses: console buttons and stick directions (-1, 0, +1;
// up and right positive).
struct PadOutput {
  std::uint64_t buttons = 0;
  float lx = 0, ly = 0, rx = 0, ry = 0;
};

enum Trigger : std::uint8_t { kPress = 0, kTap = 1, kHold = 2, kToggle = 3, kDoubleTap = 4 };

struct Binding {
  InputKey input;
  std::uint8_t context = 0;
  std::uint8_t action = 0;
  std::uint8_t trigger = 0;
  std::int32_t ms = 0;  // 0: the trigger's [timing] default
};

struct ActionInfo {
  std::uint8_t number;
  const char* name;
  const char* default_output;
};

// "zh" when the user's interface language is Chinese, else "en".
std::string default_menu_language();

// A colour key of [tweaks]: two-state keys use state 1 for the colour, any
// other for off; tri-state keys 0 auto, 1 off, 2 the colour.
struct ColourSetting {
  std::uint8_t state = 0;
  std::uint8_t red = 255, green = 255, blue = 255;
};
enum ColourKey : unsigned { kGlowColor, kSuitGlow, kBallGlow, kGunGlow, kSuitColor, kGunColor, kColourKeyCount };

// The game options of [tweaks].
struct GameOptions {
  std::uint8_t skip_intro = 0;
  std::uint8_t skip_boot_logos = 0;
  std::uint8_t fast_menus = 0;
  std::int32_t menu_speed = 2;
  std::string language;  // empty: automatic
};

// Graphics values kept in vexa.ini but edited with the play settings.
struct IniGraphicsSettings {
  std::int32_t render_quality = 0;
  std::string upscaler = "taau";
  std::string fsr_version = "3.1";
  double sharpness = 0.5;
  std::string preset = "default";
  std::int32_t resolution = 0;
  std::string mirror_capture = "auto";
};

// Camera turn per mouse count: 0.044 degrees in radians.
inline constexpr double kTurnPerCount = 0.000767945;

// The settings model of controls.ini.
struct PlayConfig {
  std::vector<Binding> bindings;
  PadOutput action_outputs[kActionCount];  // [switch]
  std::int32_t defaults_revision = 0;
  std::uint8_t upgraded = 0;
  std::string upgrade_notes;
  // [timing]
  std::int32_t tap_ms = 200;
  std::int32_t hold_ms = 250;
  std::int32_t double_ms = 300;
  std::int32_t pulse_ms = 80;
  // [mouse]
  double yaw = kTurnPerCount;
  double pitch = kTurnPerCount;
  double alt_yaw = kTurnPerCount;
  double alt_pitch = kTurnPerCount;
  bool alt_camera = true;
  std::uint8_t mouse_invert_y = 0;
  std::uint8_t mouse_invert_x = 0;
  bool menu_cursor = true;
  bool wheel_cycles = true;
  double stick_scale = 8.0;
  // [aim]
  std::uint8_t lock_mode = 0;
  double free_lock_margin = 0.15;
  // [camera]
  std::uint8_t gun_drives_view = 1;
  // [tweaks]
  ColourSetting colours[kColourKeyCount] = {{0, 255, 255, 255}, {0, 255, 255, 255}, {0, 255, 255, 255},
                                            {0, 255, 255, 255}, {0, 40, 90, 255},   {0, 40, 90, 255}};
  GameOptions game_options;
  // [pad]
  double deadzone = 0.1;
  double right_deadzone = 0.1;
  std::uint8_t label_abxy = 0;
  std::int32_t ls_center_x = 0, ls_center_y = 0, rs_center_x = 0, rs_center_y = 0;
  double stick_max = 1.0;
  double trigger_threshold = 0.35;
  double look_sens = 1.0;
  std::uint8_t invert_y = 0;
  std::uint8_t gyro = 1;
  double gyro_scale = 1.0;
  std::uint8_t rumble = 1;
  double rumble_scale = 1.0;
  double alt_orbit = 2.0;
  // [padmap]: per host gamepad button, -1 for its default, else a console button mask.
  std::int64_t padmap[kPadmapCount] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  struct Display {
    std::string window_mode = "windowed";
    std::uint8_t vsync = 0;
    std::int32_t fps_limit = -1;  // -1: auto
    std::int32_t width = 0, height = 0;
    std::uint8_t keep_aspect = 1;
    std::int32_t render_scale = 100;  // 0: auto
    std::int32_t render_width = 0, render_height = 0;
    double aspect = 0;  // 0: auto
    double fov_offset = 0;
    std::uint8_t dynamic_resolution = 0;
    std::int32_t anisotropy = 0;
    double lod_bias = 0;
    std::uint8_t bloom = 1;
    std::uint8_t chromatic_aberration = 1;
    std::string quality_preset = "console";
    double view_distance = 1.0;
    std::uint8_t fast_gpu_memory = 1;
    std::uint8_t fewer_gpu_waits = 1;
    std::uint8_t shader_prewarm = 1;
    std::string astc_quality = "high";
    std::int32_t monitor = 0;  // 0: auto
  } display;
  struct Audio {
    double volume = 1.0;
    std::uint8_t mute_unfocused = 0;
    std::string device = "default";
  } audio;
  struct Hdr {
    std::uint8_t mode = 1;    // off, auto, on, native
    std::uint8_t format = 0;  // auto, hdr10, scrgb
    double peak_nits = 0, paper_white_nits = 0;
    double highlight_boost = 1.0;
    double ui_white_nits = 0;
    std::uint8_t deband = 1;
  } hdr;
  struct Upscale {
    std::uint8_t mode = 0;     // off, fsr1, fsr3, dlss, xess, nis, dlaa
    std::uint8_t quality = 1;  // native, quality, balanced, performance, ultra_performance, custom
    double sharpness = 0.8;
    std::int32_t scene_scale = 100;
    std::string fsr_dll, dlss_dll, xess_dll;
    std::uint8_t frame_generation = 0;
  } upscale;
  struct Latency {
    std::uint8_t mode = 0;  // off, auto, on, boost
    std::int32_t frames_ahead = 1;
    std::uint8_t log_timings = 0;
  } latency;
  struct Picture {
    double contrast = 1.0, saturation = 1.0, black = 0.0, gamma = 1.0;
  } picture;
  // [prompts] style
  std::uint8_t prompt_style = 4;
  // [fps]
  std::uint8_t fps_show = 0;
  std::string fps_key = "F10";
  std::uint8_t fps_corner = 0;
  std::int32_t fps_detail = 1;
  std::uint8_t fps_in_screenshots = 0;
  std::string menu_language = default_menu_language();
  IniGraphicsSettings ini;
};

// Vocabulary. Name functions index their table unchecked: callers pass the
// numbers of the table only.
const char* context_name(std::uint8_t context);
const char* trigger_name(std::uint8_t trigger);
const char* pad_style_name(std::uint8_t style);
const char* pad_button_name(std::uint8_t button);
const char* corner_name(std::uint8_t corner);
const char* lock_mode_name(std::uint8_t mode);
const ActionInfo& action_info(std::uint8_t action);
const ControlVocabulary* profile_vocabulary();
const ControlsDefaults* profile_input();
const char* alt_yaw_key();
const char* alt_pitch_key();
const char* wheel_cycles_key();
const char* alt_camera_key();
const char* alt_sensitivity_key();
const char* alt_orbit_key();

bool parse_context(const std::string& text, std::uint8_t* out);
bool parse_trigger(const std::string& text, std::uint8_t* out);
bool parse_action(const std::string& text, std::uint8_t* out);
bool parse_pad_style(const std::string& text, std::uint8_t* out);
bool parse_pad_button(const std::string& text, std::uint8_t* out);
bool parse_corner(const std::string& text, std::uint8_t* out);
bool parse_lock_mode(const std::string& text, std::uint8_t* out);
bool parse_input(const std::string& text, InputKey* out);
bool parse_output(const std::string& text, PadOutput* out, std::string* error);
std::string input_name(const InputKey& input);
std::string format_output(const PadOutput& output);

std::string trim(const std::string& text);
std::string squash_name(const std::string& text);
std::string to_lower(const std::string& text);

// The controls parser.
bool parse_controls(const std::string& text, PlayConfig* out, std::string* error, std::vector<std::string>* warnings);
bool bindings_parse(const std::string& text, PlayConfig& cfg, std::string* error, std::vector<std::string>* warnings,
                    bool with_factory);
void factory_config(PlayConfig& cfg);
void default_config(PlayConfig& cfg);
// The larger of 3 and the profile's defaults revision.
std::int32_t current_defaults_revision();

// Gamepad to pad: writes the pad's buttons and sticks only.
void map_gamepad(const platform::GamepadState& snapshot, const PlayConfig& settings, hid::PadState& pad);
void scale_look_stick(std::int32_t x, std::int32_t y, const PlayConfig& settings, std::int32_t* out_x,
                      std::int32_t* out_y);
std::uint64_t pad_button_bit(std::uint8_t button, bool label_layout);

}  // namespace vexa::play

namespace vexa {
// The actions table a profile may put in place of the built-in one.
struct ControlActionTable {
  play::ActionInfo rows[play::kActionCount];
};
}  // namespace vexa
