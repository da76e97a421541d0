// libFuzzer target for the output settings and the HDR capture decoder.
// Whatever vexa.ini holds, every value read lies in its documented range and
// every upscaler library path lies inside the upscaler folder; whatever the
// captured pixels hold, the analysis gives finite statistics of the right
// size. Input: a selector byte, then settings text or pixel bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/settings.h"
#include "gfx/colour.h"
#include "gfx/output_config.h"
#include "runtime/support/fuzz_log.h"

namespace gfx = vexa::gfx;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool in_folder(const std::string& path, const std::string& root) {
  return path.empty() || (path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/' && path.find("/..") == std::string::npos);
}

void settings(const std::uint8_t* data, std::size_t size) {
  vexa::config::load_text(std::string(reinterpret_cast<const char*>(data), size));
  const gfx::OutputConfig c = gfx::read_output_config();
  check(static_cast<int>(c.hdr.mode) <= 3 && static_cast<int>(c.hdr.format) <= 2);
  check(c.hdr.peak_nits == 0 || (c.hdr.peak_nits >= 200 && c.hdr.peak_nits <= 10000));
  check(c.hdr.paper_white_nits == 0 || (c.hdr.paper_white_nits >= 80 && c.hdr.paper_white_nits <= 500));
  check(c.hdr.ui_white_nits == 0 || (c.hdr.ui_white_nits >= 80 && c.hdr.ui_white_nits <= 500));
  check(c.hdr.highlight_boost >= 0 && c.hdr.highlight_boost <= 2);
  check(static_cast<int>(c.upscale.mode) <= 6 && static_cast<int>(c.upscale.quality) <= 5);
  check(c.upscale.sharpness >= 0 && c.upscale.sharpness <= 1);
  check(c.upscale.scene_scale >= 25 && c.upscale.scene_scale <= 100);
  check(c.latency.frames_ahead >= -1 && c.latency.frames_ahead <= 3);
  check(c.picture.contrast >= 0.5 && c.picture.contrast <= 1.5);
  check(c.picture.saturation >= 0 && c.picture.saturation <= 2);
  check(c.picture.black >= -0.5 && c.picture.black <= 0.25);
  check(c.picture.gamma >= 0.5 && c.picture.gamma <= 2);
  const std::string root = gfx::upscaler_root();
  check(in_folder(c.upscale.fsr_dll, root) && in_folder(c.upscale.dlss_dll, root) &&
        in_folder(c.upscale.xess_dll, root));
}

void capture(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  const auto format = static_cast<gfx::CaptureFormat>(data[0] % 5);
  const std::uint32_t width = 1 + data[1] % 16;
  const float paper = static_cast<float>(data[2]) * 2;
  data += 3;
  size -= 3;
  const std::uint32_t bpp = gfx::capture_bytes_per_pixel(format);
  const std::uint32_t height = static_cast<std::uint32_t>(size / (bpp * width));
  std::vector<float> linear;
  std::vector<std::uint8_t> preview, map;
  gfx::HdrCaptureStats stats;
  const bool ok = gfx::analyze_hdr_capture(format, data, width, height, paper, &linear, &preview, &map, &stats);
  check(ok == (height > 0 && paper > 0));
  if (!ok) return;
  const std::size_t n = static_cast<std::size_t>(width) * height;
  check(linear.size() == n * 3 && preview.size() == n * 4 && map.size() == n * 4);
  check(std::isfinite(stats.max_nits) && std::isfinite(stats.mean_nits));
  check(stats.above_4x <= stats.above_2x && stats.above_2x <= stats.above_paper && stats.above_paper <= 1);
  (void)gfx::format_hdr_capture_stats(stats);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::testing::quiet_runtime_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    settings(data + 1, size - 1);
  else
    capture(data + 1, size - 1);
  return 0;
}
