// PNG files for screenshots and debug images, the background writer and the
// RGBA comparison used by image tests.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-declarations"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include "config/log.h"
#include "gfx/renderer.h"
#include "gfx/screenshot_writer.h"
#include "platform/host_thread.h"

namespace vexa::gfx {
namespace {

std::atomic<int> g_pending{0};

// stb reports no reason of its own; errno carries the C library's.
bool save_png(const std::string& path, const std::uint8_t* rgba, std::uint32_t w, std::uint32_t h,
              std::string* why) {
  if (!rgba || w == 0 || h == 0 || w > 0x7FFFFFFFu / 4 || h > 0x7FFFFFFFu) {
    if (why) *why = "empty or oversized image";
    return false;
  }
  errno = 0;
  if (stbi_write_png(path.c_str(), static_cast<int>(w), static_cast<int>(h), 4, rgba, static_cast<int>(w * 4)))
    return true;
  if (why) *why = errno ? std::strerror(errno) : "PNG encoding failed";
  return false;
}

void writer_main(std::string path, std::vector<std::uint8_t> pixels, std::uint32_t w, std::uint32_t h) {
  log::set_thread_name("screenshot");
  std::string why;
  if (save_png(path, pixels.data(), w, h, &why))
    log::message(log::kInfo, "gfx", "screenshot %ux%u written to %s", w, h, path.c_str());
  else
    log::message(log::kError, "gfx", "could not write %s: %s", path.c_str(), why.c_str());
  g_pending.fetch_sub(1);
}

}  // namespace

void screenshot_pending_add(int delta) { g_pending.fetch_add(delta); }
int screenshots_pending() { return g_pending.load(); }

bool start_screenshot_writer(const std::string& path, std::vector<std::uint8_t> pixels, std::uint32_t width,
                             std::uint32_t height) {
  try {
    platform::start_thread(writer_main, path, std::move(pixels), width, height).detach();
    return true;
  } catch (const std::system_error& e) {
    log::message(log::kError, "gfx", "could not write %s: %s", path.c_str(), e.what());
    g_pending.fetch_sub(1);
    return false;
  }
}

bool write_png(const std::string& path, const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
  if (!rgba || width == 0 || height == 0) return false;
  std::string why;
  if (save_png(path, rgba, width, height, &why)) return true;
  log::message(log::kError, "gfx", "could not write %s: %s", path.c_str(), why.c_str());
  return false;
}

bool read_png(const std::string& path, std::vector<std::uint8_t>& rgba, std::uint32_t& width,
              std::uint32_t& height) {
  int w = 0, h = 0, n = 0;
  stbi_uc* data = stbi_load(path.c_str(), &w, &h, &n, 4);
  if (!data) return false;
  rgba.assign(data, data + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  stbi_image_free(data);
  width = static_cast<std::uint32_t>(w);
  height = static_cast<std::uint32_t>(h);
  return true;
}

ImageDiff compare_rgba8(const std::uint8_t* a, std::uint32_t aw, std::uint32_t ah, const std::uint8_t* b,
                        std::uint32_t bw, std::uint32_t bh) {
  ImageDiff d;
  d.width = aw;
  d.height = ah;
  if (aw != bw || ah != bh) return d;
  d.same_size = true;
  const std::uint64_t pixels = static_cast<std::uint64_t>(aw) * ah;
  if (pixels == 0 || !a || !b) return d;
  std::uint64_t sum = 0, differing = 0;
  for (std::uint64_t i = 0; i < pixels; ++i) {
    std::uint32_t worst = 0;
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t diff = static_cast<std::uint32_t>(std::abs(int(a[i * 4 + c]) - int(b[i * 4 + c])));
      sum += diff;
      if (diff > worst) worst = diff;
    }
    if (worst > d.max_channel_diff) d.max_channel_diff = worst;
    if (worst > 8) ++differing;
  }
  d.mean_channel_diff = static_cast<double>(sum) / (3.0 * static_cast<double>(pixels));
  d.differing_share = static_cast<double>(differing) / static_cast<double>(pixels);
  return d;
}

void wait_screenshot_writes() {
  for (int i = 0; i < 1500 && g_pending.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace vexa::gfx
