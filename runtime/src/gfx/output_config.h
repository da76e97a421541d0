#pragma once
// The display-output settings ([hdr], [upscale], [latency], [picture]) as one
// record, the words the frame path reads without a lock, and the published
// HDR output decision behind a sequence lock.

#include <cstdint>
#include <mutex>
#include <string>

namespace vexa::gfx {

enum class HdrMode : std::uint8_t { off = 0, auto_ = 1, on = 2, native = 3 };
enum class HdrFormat : std::uint8_t { auto_ = 0, hdr10 = 1, scrgb = 2 };
enum class UpscaleMode : std::uint8_t { off = 0, spatial = 1, fsr3 = 2, dlss = 3, xess = 4, nis = 5, dlaa = 6 };
enum class UpscaleQuality : std::uint8_t {
  native_aa = 0,
  quality = 1,
  balanced = 2,
  performance = 3,
  ultra_performance = 4,
  custom = 5
};
enum class LatencyMode : std::uint8_t { off = 0, auto_ = 1, on = 2, boost = 3 };
enum class OutputKind : std::uint8_t { sdr8 = 0, hdr10 = 1, scrgb = 2 };

struct HdrConfig {
  HdrMode mode = HdrMode::auto_;
  HdrFormat format = HdrFormat::auto_;
  double peak_nits = 0;         // 0: from the display
  double paper_white_nits = 0;  // 0: from the display
  double highlight_boost = 1.0;
  double ui_white_nits = 0;  // 0: paper white
  bool deband = true;
};

struct UpscaleConfig {
  UpscaleMode mode = UpscaleMode::off;
  UpscaleQuality quality = UpscaleQuality::quality;
  double sharpness = 0.8;
  std::int32_t scene_scale = 100;
  // Absolute paths inside the upscaler folder, or empty.
  std::string fsr_dll;
  std::string dlss_dll;
  std::string xess_dll;
  bool frame_generation = false;
};

struct LatencyConfig {
  LatencyMode mode = LatencyMode::off;
  std::int32_t frames_ahead = 1;  // -1 to 3
  bool log_timings = false;
};

struct PictureAdjustments {
  double contrast = 1, saturation = 1, black = 0, gamma = 1;
};

struct PictureConstants {
  float contrast = 1, saturation = 1, black = 0, gamma = 1;
  bool active = false;
};

struct OutputConfig {
  HdrConfig hdr;
  UpscaleConfig upscale;
  LatencyConfig latency;
  PictureAdjustments picture;

  // Paper white and peak from the settings and what the display reports;
  // the peak is at least the paper white. Either out pointer may be null.
  void resolve_hdr_nits(bool display_hdr_on, float display_peak, float display_sdr_white, float* paper_white_out,
                        float* peak_out) const;
};

// The published HDR output decision. Trivially copyable: readers copy it
// word by word under the sequence counter.
struct HdrState {
  bool scene_hdr = false;
  OutputKind output = OutputKind::sdr8;
  float paper_white_nits = 203;
  float peak_nits = 1000;
  float peak_ratio = 1;
  bool display_hdr_on = false;
  float display_peak_nits = 0;
  float display_sdr_white_nits = 80;
  float vi_luminance_standard = 0;
  float vi_luminance_extended = 0;
  std::int32_t game_colour_space = -1;
  float content_max_cll = 0;
  float content_max_fall = 0;
  float game_display_max_nits = 0;
  std::uint32_t generation = 0;
};

// Reads and clamps every key; no caching, no lock.
OutputConfig read_output_config();
// The current record, read from the settings on first use.
OutputConfig output_config();
void set_output_config(const OutputConfig& config);
// Presentation takes up the record last set: set_output_config already
// published the upscale words and picture constants; this re-derives the HDR
// luminance values in use from it.
void apply_output_config();
PictureAdjustments clamp_picture_adjustments(PictureAdjustments& picture);
// Live preview: publishes the picture constants without changing the record.
void apply_picture_adjustments(const PictureAdjustments& picture);
PictureConstants picture_constants();
std::int32_t upscale_mode();
float upscale_sharpness();
bool upscale_is_temporal();
std::int32_t upscale_quality();
std::int32_t upscale_render_percent();
// 100, 67, 59, 50, 33 for qualities 0 to 4; -1 otherwise.
std::int32_t quality_render_percent(std::uint8_t quality);

// The folder upscaler libraries may be loaded from: "upscalers" beside the
// executable.
std::string upscaler_root();

HdrState read_hdr_state();
void publish_hdr_state(const HdrState& state);
// Changes selected fields with the writer protocol, under the output-config
// mutex; `update` must not take that mutex.
template <typename F>
void update_hdr_state(F&& update);

// Guards the current record and every HdrState writer.
std::mutex& output_config_mutex();

namespace detail {
// Writer protocol halves; the caller holds output_config_mutex.
HdrState hdr_state_begin_write();
void hdr_state_end_write(const HdrState& state);
}  // namespace detail

template <typename F>
void update_hdr_state(F&& update) {
  std::lock_guard lock(output_config_mutex());
  HdrState s = detail::hdr_state_begin_write();
  update(s);
  detail::hdr_state_end_write(s);
}

}  // namespace vexa::gfx
