// Colour conversions against a reference written from the standards, the
// HDR capture analysis and the PFM writer read back by an independent reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gfx/colour.h"
#include "runtime/config/temp_dir.h"

namespace gfx = vexa::gfx;

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

std::map<std::string, double> reference() {
  std::map<std::string, double> values;
  std::istringstream in(run(std::string("python3 ") + COLOUR_REFERENCE + " reference"));
  std::string name;
  double v;
  while (in >> name >> v) values[name] = v;
  return values;
}

TEST(ColourMaths, TransferFunctionsMatchTheReference) {
  const auto ref = reference();
  ASSERT_GE(ref.size(), 18u);
  EXPECT_NEAR(gfx::pq_encode(100), 0.508078, 1e-6);
  EXPECT_NEAR(gfx::pq_encode(203), 0.580689, 1e-6);
  EXPECT_NEAR(gfx::pq_encode(1000), 0.751827, 1e-6);
  EXPECT_NEAR(gfx::pq_encode(10000), 1.0, 1e-6);
  EXPECT_NEAR(gfx::srgb_encode(0.5f), 0.735357, 1e-6);
  for (int nits : {0, 1, 100, 203, 1000, 4000, 10000})
    EXPECT_NEAR(gfx::pq_encode(static_cast<float>(nits)), ref.at("pq_encode_" + std::to_string(nits)), 1e-6) << nits;
  for (const char* code : {"0.25", "0.5", "0.75", "1.0"}) {
    const double want = ref.at(std::string("pq_decode_") + code);
    EXPECT_NEAR(gfx::pq_decode(std::stof(code)), want, want * 1e-5) << code;
  }
  for (const char* x : {"0.001", "0.18", "0.5", "1.0"})
    EXPECT_NEAR(gfx::srgb_encode(std::stof(x)), ref.at(std::string("srgb_encode_") + x), 1e-6) << x;
  for (const char* x : {"0.02", "0.5", "0.735357"})
    EXPECT_NEAR(gfx::srgb_decode(std::stof(x)), ref.at(std::string("srgb_decode_") + x), 1e-6) << x;
  // Out-of-range inputs are clamped.
  EXPECT_EQ(gfx::pq_encode(20000), gfx::pq_encode(10000));
  EXPECT_EQ(gfx::pq_encode(-5), gfx::pq_encode(0));
  EXPECT_EQ(gfx::pq_decode(2), 10000);
  EXPECT_EQ(gfx::pq_decode(-1), 0);
  EXPECT_EQ(gfx::srgb_encode(-1), 0);
  EXPECT_EQ(gfx::srgb_decode(-1), 0);
}

TEST(ColourMaths, PrimariesAndSceneEncodings) {
  const float white[3] = {1, 1, 1};
  float wide[3], back[3];
  gfx::rec709_to_rec2020(white, wide);
  for (float v : wide) EXPECT_NEAR(v, 1.0, 1e-3);
  const float red[3] = {1, 0, 0};
  gfx::rec709_to_rec2020(red, wide);
  gfx::rec2020_to_rec709(wide, back);
  EXPECT_NEAR(back[0], 1, 1e-3);
  EXPECT_NEAR(back[1], 0, 1e-3);
  EXPECT_NEAR(back[2], 0, 1e-3);

  float out[3];
  const float scene[3] = {1, 10, -1};
  gfx::scene_to_hdr10(scene, {200, 1000}, out);
  EXPECT_NEAR(out[2], gfx::pq_encode(0.0164f * 200 + 0.0880f * 2000), 1e-6);
  EXPECT_NEAR(out[1], gfx::pq_encode(1000), 1e-6);  // limited to the peak
  gfx::scene_to_scrgb(scene, {160, 400}, out);
  EXPECT_FLOAT_EQ(out[0], 2);
  EXPECT_FLOAT_EQ(out[1], 5);
  EXPECT_FLOAT_EQ(out[2], -2);
}

TEST(ColourMaths, ToneCurveShoulderRefit) {
  gfx::ToneCurve c;
  c.toe_a = 0, c.toe_b = 0, c.toe_c = 2, c.toe_d = 0;
  c.toe_end = 0.1f;
  c.linear_slope = 1, c.linear_offset = 0.1f;
  c.shoulder_start = 0.5f;
  c.shoulder_scale = 0.5f, c.shoulder_rate = 2, c.shoulder_offset = -1, c.shoulder_base = 0.6f;
  EXPECT_FLOAT_EQ(c.evaluate(0.05f), 0.1f);
  EXPECT_FLOAT_EQ(c.evaluate(0.3f), 0.4f);
  const float start = c.evaluate(0.5f);
  const float slope = (c.evaluate(0.5001f) - start) / 0.0001f;
  const gfx::ToneCurve before = c;
  EXPECT_FALSE(gfx::ToneCurve::fit_shoulder(&c, start - 0.1f));
  EXPECT_EQ(std::memcmp(&before, &c, sizeof c), 0);
  EXPECT_FALSE(gfx::ToneCurve::fit_shoulder(nullptr, 4));
  ASSERT_TRUE(gfx::ToneCurve::fit_shoulder(&c, 4));
  EXPECT_NEAR(c.evaluate(0.5f), start, 1e-5);
  EXPECT_NEAR((c.evaluate(0.5001f) - c.evaluate(0.5f)) / 0.0001f, slope, 1e-2);
  EXPECT_NEAR(c.evaluate(1e6f), 4, 1e-3);
}

std::vector<std::uint8_t> half_pixel(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
  return {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(g),
          static_cast<std::uint8_t>(g >> 8), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(b >> 8),
          0, 0x3c};
}

TEST(HdrCapture, PqCodesDecodeToRelativeLight) {
  // Red 1023, green 0, blue 0 in A2B10G10R10, and the same in A2R10G10B10.
  const std::uint8_t abgr[4] = {0xff, 0x03, 0, 0};
  const std::uint8_t argb[4] = {0, 0, 0xf0, 0x3f};
  for (auto [format, px] : {std::pair{gfx::CaptureFormat::pq_a2b10g10r10, abgr},
                            std::pair{gfx::CaptureFormat::pq_a2r10g10b10, argb}}) {
    std::vector<float> linear;
    std::vector<std::uint8_t> map, preview;
    gfx::HdrCaptureStats stats;
    ASSERT_TRUE(gfx::analyze_hdr_capture(format, px, 1, 1, 200, &linear, &preview, &map, &stats));
    ASSERT_EQ(linear.size(), 3u);
    // 10000 nits at paper white 200 is 50, then to BT.709 primaries.
    EXPECT_NEAR(linear[0], 50 * 1.660491, 1e-3);
    EXPECT_NEAR(linear[1], 50 * -0.12455, 1e-3);
    EXPECT_EQ(stats.above_4x, 1);
    EXPECT_EQ(stats.above_paper, 1);
    EXPECT_NEAR(stats.max_nits, 200 * 50 * 1.660491, 0.5);
    EXPECT_EQ(map, (std::vector<std::uint8_t>{255, 0, 255, 255}));
    EXPECT_EQ(preview, (std::vector<std::uint8_t>{255, 0, 0, 255}));
  }
}

TEST(HdrCapture, FullPqWhiteIsFiftyTimesPaperWhite) {
  const std::uint8_t white[4] = {0xff, 0xff, 0xff, 0x3f};
  std::vector<float> linear;
  std::vector<std::uint8_t> map;
  gfx::HdrCaptureStats stats;
  ASSERT_TRUE(gfx::analyze_hdr_capture(gfx::CaptureFormat::pq_a2b10g10r10, white, 1, 1, 200, &linear, nullptr, &map,
                                       &stats));
  for (float v : linear) EXPECT_NEAR(v, 50, 0.01);
  EXPECT_NEAR(stats.max_nits, 10000, 2);
  EXPECT_EQ(stats.above_4x, 1);
  EXPECT_EQ(map, (std::vector<std::uint8_t>{255, 0, 255, 255}));
}

TEST(HdrCapture, HalfFloatsAndTheMap) {
  // +inf, NaN, 1.0 (0x3c00), then pixels whose largest component is exactly
  // 0.25, 1, 2 and 4 at paper white 80.
  std::vector<std::uint8_t> px;
  for (auto p : {half_pixel(0x7c00, 0x7e00, 0x3c00), half_pixel(0x3400, 0, 0), half_pixel(0x3c00, 0x3c00, 0x3c00),
                 half_pixel(0x4000, 0, 0), half_pixel(0x4400, 0, 0), half_pixel(0xbc00, 0, 0)})
    px.insert(px.end(), p.begin(), p.end());
  std::vector<float> linear;
  std::vector<std::uint8_t> map, preview;
  gfx::HdrCaptureStats stats;
  ASSERT_TRUE(gfx::analyze_hdr_capture(gfx::CaptureFormat::scrgb_half, px.data(), 3, 2, 80, &linear, &preview, &map,
                                       &stats));
  EXPECT_EQ(linear[0], 65504);
  EXPECT_EQ(linear[1], 0);
  EXPECT_EQ(linear[2], 1);
  EXPECT_EQ(linear[15], -1);
  const std::vector<std::vector<std::uint8_t>> want = {
      {255, 0, 255, 255}, {64, 64, 64, 255}, {255, 255, 255, 255}, {255, 160, 0, 255}, {255, 0, 0, 255},
      {0, 0, 0, 255}};
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(std::vector<std::uint8_t>(map.begin() + 4 * i, map.begin() + 4 * i + 4), want[i]) << i;
  EXPECT_EQ(std::vector<std::uint8_t>(preview.begin() + 8, preview.begin() + 12),
            (std::vector<std::uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(stats.width, 3u);
  EXPECT_EQ(stats.height, 2u);
  EXPECT_DOUBLE_EQ(stats.max_nits, 65504 * 80.0);
  EXPECT_DOUBLE_EQ(stats.above_paper, 3.0 / 6);
  EXPECT_DOUBLE_EQ(stats.above_2x, 2.0 / 6);
  EXPECT_DOUBLE_EQ(stats.above_4x, 1.0 / 6);
  EXPECT_DOUBLE_EQ(stats.mean_nits, 80.0 * (65504 + 0.25 + 1 + 2 + 4 + 0) / 6);
  EXPECT_EQ(gfx::format_hdr_capture_stats(stats),
            "max_nits=5240320.0 mean_nits=873483.3 above_paper=50.00% above_2x=33.33% above_4x=16.67%");
}

TEST(HdrCapture, RefusedInputsLeaveTheOutputsAlone) {
  const std::uint8_t px[8] = {};
  std::vector<float> linear{42};
  std::vector<std::uint8_t> map{7};
  gfx::HdrCaptureStats stats;
  stats.max_nits = 99;
  EXPECT_FALSE(gfx::analyze_hdr_capture(gfx::CaptureFormat::srgb8, px, 1, 1, 0, &linear, nullptr, &map, &stats));
  EXPECT_FALSE(gfx::analyze_hdr_capture(gfx::CaptureFormat::srgb8, px, 0, 1, 80, &linear, nullptr, &map, &stats));
  EXPECT_FALSE(gfx::analyze_hdr_capture(gfx::CaptureFormat::srgb8, nullptr, 1, 1, 80, &linear, nullptr, &map, &stats));
  EXPECT_FALSE(gfx::analyze_hdr_capture(gfx::CaptureFormat::srgb8, px, 1, 1, NAN, &linear, nullptr, &map, &stats));
  EXPECT_EQ(linear, std::vector<float>{42});
  EXPECT_EQ(map, std::vector<std::uint8_t>{7});
  EXPECT_EQ(stats.max_nits, 99);
  // sRGB bytes decode without the paper-white scale; an unknown format stays 0.
  const std::uint8_t srgb[4] = {255, 188, 0, 9};
  ASSERT_TRUE(gfx::analyze_hdr_capture(gfx::CaptureFormat::srgb8, srgb, 1, 1, 300, &linear, nullptr, nullptr, nullptr));
  EXPECT_FLOAT_EQ(linear[0], 1);
  EXPECT_NEAR(linear[1], 0.5029, 1e-3);
  ASSERT_TRUE(gfx::analyze_hdr_capture(static_cast<gfx::CaptureFormat>(9), srgb, 1, 1, 300, &linear, nullptr,
                                       nullptr, nullptr));
  EXPECT_EQ(linear, (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(gfx::capture_bytes_per_pixel(gfx::CaptureFormat::scrgb_half), 8u);
  EXPECT_EQ(gfx::capture_bytes_per_pixel(static_cast<gfx::CaptureFormat>(9)), 4u);
}

TEST(Pfm, WrittenBottomRowFirstAndReadBackIndependently) {
  TempDir dir;
  const std::string path = dir.file("shot.pfm");
  // Top row: pixels (1,2,3) (4,5,6); bottom row: (7,8,9) (10,11,12).
  std::vector<float> linear;
  for (int i = 1; i <= 12; ++i) linear.push_back(static_cast<float>(i));
  ASSERT_TRUE(gfx::write_pfm(path, linear, 2, 2, 2.0f));
  const std::string bytes = read_all(path);
  ASSERT_EQ(bytes.size(), std::string("PF\n2 2\n-1.0\n").size() + 48);
  EXPECT_EQ(bytes.substr(0, 12), "PF\n2 2\n-1.0\n");
  const std::string out = run(std::string("python3 ") + COLOUR_REFERENCE + " pfm " + path);
  EXPECT_EQ(out, "PF 2 2 -1.0 48\n14.0 16.0 18.0 20.0 22.0 24.0 2.0 4.0 6.0 8.0 10.0 12.0\n");

  const std::string short_path = dir.file("short.pfm");
  linear.pop_back();
  EXPECT_FALSE(gfx::write_pfm(short_path, linear, 2, 2, 1.0f));
  EXPECT_FALSE(std::filesystem::exists(short_path));
  EXPECT_FALSE(gfx::write_pfm(short_path, {}, 0, 0, 1.0f));
  EXPECT_FALSE(gfx::write_pfm(dir.file("no/such/folder.pfm"), std::vector<float>(12), 2, 2, 1.0f));
  EXPECT_FALSE(std::filesystem::exists(short_path));
}

}  // namespace
