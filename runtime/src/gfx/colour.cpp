#include "gfx/colour.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace vexa::gfx {

namespace {

constexpr double kM1 = 0.1593017578125, kM2 = 78.84375, kC1 = 0.8359375, kC2 = 18.8515625, kC3 = 18.6875;

float half_to_float(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  double v;
  if (exponent == 0)
    v = mantissa * std::ldexp(1.0, -24);
  else if (exponent == 31)
    v = mantissa == 0 ? 65504.0 : 0.0;
  else
    v = (mantissa + 1024) * std::ldexp(1.0, exponent - 25);
  return static_cast<float>((h & 0x8000) ? -v : v);
}

std::uint8_t to_byte(float v) {
  const float c = std::clamp(v, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(std::lround(c));
}

void map_colour(float m, std::uint8_t out[4]) {
  float r, g, b;
  if (m <= 0.25f) {
    r = g = b = 256 * m;
  } else if (m <= 1) {
    r = g = b = (m - 0.25f) / 0.75f * 191 + 64;
  } else if (m <= 2) {
    r = 255, g = 255 - 95 * (m - 1), b = 0;
  } else if (m <= 4) {
    r = 255, g = 160 - 80 * (m - 2), b = 0;
  } else {
    r = 255, g = 0, b = 255;
  }
  out[0] = to_byte(r);
  out[1] = to_byte(g);
  out[2] = to_byte(b);
  out[3] = 255;
}

std::uint32_t read_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::uint32_t capture_bytes_per_pixel(CaptureFormat format) { return format == CaptureFormat::scrgb_half ? 8 : 4; }

float srgb_encode(float x) {
  if (!(x > 0)) return 0;
  return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
}

float srgb_decode(float x) {
  if (!(x > 0)) return 0;
  return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

float pq_encode(float nits) {
  const double n = std::clamp(std::isnan(nits) ? 0.0 : static_cast<double>(nits), 0.0, 10000.0);
  const double y = std::pow(n / 10000.0, kM1);
  return static_cast<float>(std::pow((kC1 + kC2 * y) / (1 + kC3 * y), kM2));
}

float pq_decode(float code) {
  const double x = std::clamp(std::isnan(code) ? 0.0 : static_cast<double>(code), 0.0, 1.0);
  const double p = std::pow(x, 1.0 / kM2);
  return static_cast<float>(std::pow(std::max(p - kC1, 0.0) / (kC2 - kC3 * p), 1.0 / kM1) * 10000.0);
}

void rec709_to_rec2020(const float in[3], float out[3]) {
  const float r = in[0], g = in[1], b = in[2];
  out[0] = 0.6274f * r + 0.3293f * g + 0.0433f * b;
  out[1] = 0.0691f * r + 0.9195f * g + 0.0114f * b;
  out[2] = 0.0164f * r + 0.0880f * g + 0.8956f * b;
}

void rec2020_to_rec709(const float in[3], float out[3]) {
  const float r = in[0], g = in[1], b = in[2];
  out[0] = 1.660491f * r - 0.587641f * g - 0.07285f * b;
  out[1] = -0.12455f * r + 1.1329f * g - 0.008349f * b;
  out[2] = -0.018151f * r - 0.100579f * g + 1.11873f * b;
}

void scene_to_hdr10(const float in[3], HdrLevels levels, float out[3]) {
  const float clipped[3] = {std::max(in[0], 0.0f), std::max(in[1], 0.0f), std::max(in[2], 0.0f)};
  float wide[3];
  rec709_to_rec2020(clipped, wide);
  const float peak = std::clamp(levels.peak_nits, 0.0f, 10000.0f);
  for (int i = 0; i < 3; ++i) out[i] = pq_encode(std::clamp(wide[i] * levels.paper_white_nits, 0.0f, peak));
}

void scene_to_scrgb(const float in[3], HdrLevels levels, float out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = std::min(in[i] * levels.paper_white_nits / 80.0f, levels.peak_nits / 80.0f);
}

float ToneCurve::evaluate(float x) const {
  if (x >= shoulder_start) {
    const float u = x * shoulder_rate + shoulder_offset;
    return shoulder_scale * u / (u + 1) + shoulder_base;
  }
  if (x >= toe_end) return x * linear_slope + linear_offset;
  return ((toe_a * x + toe_b) * x + toe_c) * x + toe_d;
}

bool ToneCurve::fit_shoulder(ToneCurve* c, float target) {
  if (!c) return false;
  const float s = c->shoulder_start;
  const float u = s * c->shoulder_rate + c->shoulder_offset;
  const float ys = c->shoulder_scale * u / (u + 1) + c->shoulder_base;
  if (!(target > ys + 0.0001f)) return false;
  const float slope = c->shoulder_scale * c->shoulder_rate / ((u + 1) * (u + 1));
  c->shoulder_scale = target - ys;
  c->shoulder_rate = slope / (target - ys);
  c->shoulder_offset = -s * c->shoulder_rate;
  c->shoulder_base = ys;
  return true;
}

bool analyze_hdr_capture(CaptureFormat format, const std::uint8_t* pixels, std::uint32_t width,
                         std::uint32_t height, float paper_white_nits, std::vector<float>* linear_out,
                         std::vector<std::uint8_t>* preview_out, std::vector<std::uint8_t>* map_out,
                         HdrCaptureStats* stats) {
  if (!pixels || width == 0 || height == 0 || !(paper_white_nits > 0) || !std::isfinite(paper_white_nits))
    return false;
  const std::size_t n = static_cast<std::size_t>(width) * height;
  if (n > std::numeric_limits<std::size_t>::max() / 16) return false;
  const std::size_t stride = capture_bytes_per_pixel(format);
  std::vector<float> linear(n * 3, 0.0f);
  std::vector<std::uint8_t> preview(preview_out ? n * 4 : 0);
  std::vector<std::uint8_t> map(map_out ? n * 4 : 0);
  float max_m = 0;
  double sum = 0;
  std::size_t above1 = 0, above2 = 0, above4 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = pixels + i * stride;
    float rgb[3] = {0, 0, 0};
    switch (format) {
      case CaptureFormat::pq_a2b10g10r10:
      case CaptureFormat::pq_a2r10g10b10: {
        const std::uint32_t w = read_le32(p);
        const std::uint32_t lo = w & 0x3ff, mid = (w >> 10) & 0x3ff, hi = (w >> 20) & 0x3ff;
        const std::uint32_t code[3] = {format == CaptureFormat::pq_a2b10g10r10 ? lo : hi, mid,
                                       format == CaptureFormat::pq_a2b10g10r10 ? hi : lo};
        float wide[3];
        for (int c = 0; c < 3; ++c) wide[c] = pq_decode(static_cast<float>(code[c]) / 1023.0f) / paper_white_nits;
        rec2020_to_rec709(wide, rgb);
        break;
      }
      case CaptureFormat::scrgb_half:
        for (int c = 0; c < 3; ++c) {
          const auto h = static_cast<std::uint16_t>(p[c * 2] | p[c * 2 + 1] << 8);
          rgb[c] = half_to_float(h) * 80.0f / paper_white_nits;
        }
        break;
      case CaptureFormat::srgb8:
        for (int c = 0; c < 3; ++c) rgb[c] = srgb_decode(static_cast<float>(p[c]) / 255.0f);
        break;
      default:
        break;
    }
    std::memcpy(&linear[i * 3], rgb, sizeof rgb);
    const float m = std::max({rgb[0], rgb[1], rgb[2]});
    if (preview_out) {
      for (int c = 0; c < 3; ++c) preview[i * 4 + c] = to_byte(srgb_encode(std::clamp(rgb[c], 0.0f, 1.0f)) * 255.0f);
      preview[i * 4 + 3] = 255;
    }
    if (map_out) map_colour(m, &map[i * 4]);
    max_m = std::max(max_m, m);
    sum += m;
    above1 += m > 1;
    above2 += m > 2;
    above4 += m > 4;
  }
  if (linear_out) *linear_out = std::move(linear);
  if (preview_out) *preview_out = std::move(preview);
  if (map_out) *map_out = std::move(map);
  if (stats) {
    const double count = static_cast<double>(n);
    stats->max_nits = static_cast<double>(paper_white_nits) * max_m;
    stats->mean_nits = static_cast<double>(paper_white_nits) * sum / count;
    stats->above_paper = static_cast<double>(above1) / count;
    stats->above_2x = static_cast<double>(above2) / count;
    stats->above_4x = static_cast<double>(above4) / count;
    stats->width = width;
    stats->height = height;
  }
  return true;
}

bool write_pfm(const std::string& path, const std::vector<float>& linear, std::uint32_t width, std::uint32_t height,
               float scale) {
  if (width == 0 || height == 0) return false;
  const std::size_t row = static_cast<std::size_t>(width) * 3;
  if (linear.size() / row != height || linear.size() % row != 0) return false;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  char header[64];
  const int len = std::snprintf(header, sizeof header, "PF\n%u %u\n-1.0\n", width, height);
  bool ok = std::fwrite(header, 1, static_cast<std::size_t>(len), f) == static_cast<std::size_t>(len);
  static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4);
  std::vector<std::uint8_t> bytes(row * 4);
  for (std::uint32_t y = height; ok && y-- > 0;) {
    const float* src = linear.data() + static_cast<std::size_t>(y) * row;
    for (std::size_t i = 0; i < row; ++i) {
      const float v = src[i] * scale;
      std::uint32_t bits;
      std::memcpy(&bits, &v, 4);
      for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  }
  const bool closed = std::fclose(f) == 0;
  return ok && closed;
}

std::string format_hdr_capture_stats(const HdrCaptureStats& s) {
  char text[256];
  std::snprintf(text, sizeof text, "max_nits=%.1f mean_nits=%.1f above_paper=%.2f%% above_2x=%.2f%% above_4x=%.2f%%",
                s.max_nits, s.mean_nits, s.above_paper * 100, s.above_2x * 100, s.above_4x * 100);
  return text;
}

}  // namespace vexa::gfx
