#pragma once
// The value kinds of controls.ini: strict checkers that store a value or
// reject it with a message naming the key, and the game options of [tweaks].
// A checker writes its destination only when it accepts.

#include <cstdint>
#include <string>

#include "play/controls.h"

namespace vexa::play {

// Copy without leading and trailing C-locale white space.
std::string trim_copy(const std::string& text);
std::string trim_lower_copy(const std::string& text);

// C-locale conversions of a whole text: no partial reads, no overflow,
// finite numbers only.
bool read_whole_number(const std::string& text, std::int64_t* out);
bool read_number(const std::string& text, double* out);

bool check_whole_number(const std::string& key, const std::string& value, std::int64_t min, std::int64_t max,
                        std::int32_t* dst, std::string* error);
bool check_number(const std::string& key, const std::string& value, double* dst, std::string* error);
bool check_number_range(const std::string& key, const std::string& value, double min, double max, double* dst,
                        std::string* error);
bool check_number_or_auto(const std::string& key, const std::string& value, double min, double max, double* dst,
                          std::string* error);
bool check_flag(const std::string& key, const std::string& value, std::uint8_t* dst, std::string* error);
bool check_render_size(const std::string& key, const std::string& value, std::int32_t* dst, std::string* error);
bool check_aspect(const std::string& key, const std::string& value, double* dst, std::string* error);

// The choice lists, in stored-index order.
struct ChoiceList {
  const char* const* names;
  std::size_t count;
};
extern const ChoiceList kHdrModes;
extern const ChoiceList kHdrFormats;
extern const ChoiceList kUpscalerNames;
extern const ChoiceList kUpscalerInputNames;
extern const ChoiceList kQualityModes;
extern const ChoiceList kLatencyModes;
// The upscaler number of each upscaler input name ("spatial" is fsr1).
std::uint8_t upscaler_of_input(std::int32_t input_index);

bool check_choice(const std::string& key, const std::string& value, const ChoiceList& list, std::int32_t* dst,
                  std::string* error);

// "#RRGGBB" or "R,G,B" with each component 0..255, on a trimmed lower-case text.
bool parse_rgb(const std::string& text, std::uint8_t* red, std::uint8_t* green, std::uint8_t* blue);
// The six colour keys; any other key clears *handled and changes nothing.
bool check_colour_key(const std::string& key, const std::string& value, ColourSetting* colours, bool* handled,
                      std::string* error);

// The game option block; any other key clears *handled and changes nothing.
bool parse_game_options(const std::string& key, const std::string& value, GameOptions& options, bool* handled,
                        std::string* error);
void write_game_options(const GameOptions& options, std::string& text);
void append_key_line(std::string& text, const std::string& name, const std::string& value);

}  // namespace vexa::play
