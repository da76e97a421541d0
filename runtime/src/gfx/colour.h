#pragma once
// Colour conversions for HDR output, and the analysis of captured HDR frames
// for screenshots: linear light, SDR preview, false-colour luminance map,
// statistics and the Portable Float Map writer. Pure functions: no state, no
// locks.

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::gfx {

enum class CaptureFormat : std::uint8_t {
  pq_a2b10g10r10 = 0,  // red in bits 0-9
  pq_a2r10g10b10 = 1,  // red in bits 20-29
  scrgb_half = 2,      // four little-endian half floats, 1.0 = 80 nits
  srgb8 = 3,
};

std::uint32_t capture_bytes_per_pixel(CaptureFormat format);

struct HdrCaptureStats {
  double max_nits = 0;
  double mean_nits = 0;
  double above_paper = 0;
  double above_2x = 0;
  double above_4x = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct HdrLevels {
  float paper_white_nits;
  float peak_nits;
};

struct ToneCurve {
  float toe_a = 0, toe_b = 0, toe_c = 0, toe_d = 0;
  float linear_slope = 1, linear_offset = 0;
  float toe_end = 0, shoulder_start = 0;
  float shoulder_scale = 0, shoulder_rate = 0, shoulder_offset = 0, shoulder_base = 0;

  float evaluate(float x) const;
  // Refits the shoulder to approach `target` with the same value and slope
  // where it starts; false (curve unchanged) for null or a target not above
  // the shoulder's start value.
  static bool fit_shoulder(ToneCurve* curve, float target);
};

float srgb_encode(float linear);
float srgb_decode(float encoded);
float pq_encode(float nits);
float pq_decode(float code);
void rec709_to_rec2020(const float in[3], float out[3]);
void rec2020_to_rec709(const float in[3], float out[3]);
void scene_to_hdr10(const float in[3], HdrLevels levels, float out[3]);
void scene_to_scrgb(const float in[3], HdrLevels levels, float out[3]);

// `pixels` holds width x height pixels of capture_bytes_per_pixel(format)
// bytes. Outputs that are null are not produced; none is touched on false.
bool analyze_hdr_capture(CaptureFormat format, const std::uint8_t* pixels, std::uint32_t width,
                         std::uint32_t height, float paper_white_nits, std::vector<float>* linear_out,
                         std::vector<std::uint8_t>* preview_out, std::vector<std::uint8_t>* map_out,
                         HdrCaptureStats* stats);
bool write_pfm(const std::string& path, const std::vector<float>& linear, std::uint32_t width, std::uint32_t height,
               float scale);
std::string format_hdr_capture_stats(const HdrCaptureStats& stats);

}  // namespace vexa::gfx
