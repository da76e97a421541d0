// Screenshots into the album folder, named after the local time of the save.

#include "services/screenshot/screenshot_service.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "config/log.h"
#include "config/settings.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace vexa::services {
namespace {

constexpr std::uint64_t kFullHdBytes = 1920ull * 1080 * 4;

std::mutex g_save_mutex;
LocalMoment (*g_clock)() = nullptr;

LocalMoment host_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  LocalMoment m;
  localtime_r(&now.tv_sec, &m.tm);
  m.millisecond = static_cast<int>(now.tv_nsec / 1000000);
  return m;
}

std::filesystem::path executable_dir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  path[n] = '\0';
  return std::filesystem::path(path).parent_path();
}

void append_png(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

std::filesystem::path free_name(const std::filesystem::path& folder, const std::string& stem) {
  std::error_code ec;
  std::filesystem::path path = folder / (stem + ".png");
  for (int n = 2; n <= 99 && std::filesystem::exists(path, ec); ++n) {
    path = folder / (stem + "_" + std::to_string(n) + ".png");
  }
  return path;
}

// Slot i: the i-th A buffer with a non-zero address, else the i-th X buffer
// with one. Slot 0 first, then any larger slot.
ipc::Buffer picture_buffer(const ipc::Request& r) {
  ipc::Buffer chosen;
  for (std::size_t i = 0; i < 4; ++i) {
    ipc::Buffer slot;
    if (i < r.a_buffers.size() && r.a_buffers[i].address != 0) {
      slot = r.a_buffers[i];
    } else if (i < r.x_buffers.size() && r.x_buffers[i].address != 0) {
      slot = {r.x_buffers[i].address, r.x_buffers[i].size & 0xFFFFFFFFu};
    }
    if (i == 0 ? slot.size != 0 : slot.size > chosen.size) chosen = slot;
  }
  return chosen;
}

std::uint32_t save_screenshot(std::uint32_t command, ipc::Request& r, ipc::Response& out) {
  const std::uint32_t selector = r.u32(0);
  const std::uint32_t report_option = r.size >= 68 ? r.u32(64) : 0;
  const ipc::Buffer buffer = picture_buffer(r);
  const bool full_hd = selector == 1 || (selector != 0 && buffer.size >= kFullHdBytes);
  const std::uint32_t width = full_hd ? 1920 : 1280, height = full_hd ? 1080 : 720;
  std::uint8_t entry[32] = {};
  if (buffer.address == 0 || buffer.size < 4ull * width * height) {
    log::message(1, "caps", "SaveScreenShot (cmd %u): image buffer of %llu bytes is too small for %ux%u RGBA8: not saved",
                 command, static_cast<unsigned long long>(buffer.size), width, height);
    out.push_bytes(entry, sizeof entry);
    return 0;
  }
  const LocalMoment now = g_clock ? g_clock() : host_now();
  char stem[64];
  std::snprintf(stem, sizeof stem, "%04d-%02d-%02d_%02d-%02d-%02d-%03d", now.tm.tm_year + 1900, now.tm.tm_mon + 1,
                now.tm.tm_mday, now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec, now.millisecond);
  std::lock_guard<std::mutex> lock(g_save_mutex);
  const std::filesystem::path folder = album_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::filesystem::path path = free_name(folder, stem);
  std::string error;
  if (!write_png(path, reinterpret_cast<const std::uint8_t*>(buffer.address), width, height, error)) {
    log::message(0, "caps", "SaveScreenShot (cmd %u): writing %s failed: %s", command, path.string().c_str(),
                 error.c_str());
    out.push_bytes(entry, sizeof entry);
    return 0;
  }
  const auto file_size = std::filesystem::file_size(path, ec);
  const std::uint64_t size = ec ? 0 : file_size;
  log::message(2, "caps", "SaveScreenShot (cmd %u): %ux%u photo saved to %s (%llu bytes, report option 0x%x)", command,
               width, height, path.string().c_str(), static_cast<unsigned long long>(size), report_option);
  const auto year = static_cast<std::uint16_t>(now.tm.tm_year + 1900);
  std::memcpy(entry, &size, 8);
  std::memcpy(entry + 16, &year, 2);
  entry[18] = static_cast<std::uint8_t>(now.tm.tm_mon + 1);
  entry[19] = static_cast<std::uint8_t>(now.tm.tm_mday);
  entry[20] = static_cast<std::uint8_t>(now.tm.tm_hour);
  entry[21] = static_cast<std::uint8_t>(now.tm.tm_min);
  entry[22] = static_cast<std::uint8_t>(now.tm.tm_sec);
  entry[24] = 1;
  entry[31] = 1;
  out.push_bytes(entry, sizeof entry);
  return 0;
}

}  // namespace

std::filesystem::path album_folder() {
  std::string dir = config::get_string("album", "dir", "album");
  if (dir.empty()) dir = "album";
  const std::filesystem::path path(dir);
  if (path.is_absolute()) return path;
  std::filesystem::path base = executable_dir();
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::current_path(ec);
  }
  return base / path;
}

bool write_png(const std::filesystem::path& path, const std::uint8_t* pixels, std::uint32_t width,
               std::uint32_t height, std::string& error) {
  std::vector<std::uint8_t> rgb(3ull * width * height);
  for (std::uint64_t i = 0, n = 1ull * width * height; i < n; ++i) std::memcpy(&rgb[3 * i], pixels + 4 * i, 3);
  std::vector<std::uint8_t> png;
  if (!stbi_write_png_to_func(append_png, &png, static_cast<int>(width), static_cast<int>(height), 3, rgb.data(),
                              static_cast<int>(width * 3))) {
    error = "PNG encoding failed";
    return false;
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  if (file) file.close();
  if (!file) {
    error = std::string("writing the file failed (") + std::strerror(errno) + ")";
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return false;
  }
  return true;
}

std::shared_ptr<ipc::Service> make_screenshot_app() {
  return ipc::make_service("IScreenShotApplicationService", [](ipc::Service& s) {
    s.add_command(32, "SetShimLibraryVersion", [](ipc::Request&, ipc::Response&) {
      log::message(3, "caps", "SetShimLibraryVersion (caps:su): accepted");
      return 0u;
    });
    s.add_command(203, "SaveScreenShotEx0", [](ipc::Request& r, ipc::Response& out) { return save_screenshot(203, r, out); });
    s.add_command(205, "SaveScreenShotEx1", [](ipc::Request& r, ipc::Response& out) { return save_screenshot(205, r, out); });
    s.add_command(210, "SaveScreenShotEx2", [](ipc::Request& r, ipc::Response& out) { return save_screenshot(210, r, out); });
  });
}

namespace testing {
void set_screenshot_clock(LocalMoment (*now)()) { g_clock = now; }
}  // namespace testing

}  // namespace vexa::services
