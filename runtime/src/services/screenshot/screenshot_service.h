#pragma once
// The screenshot service behind "caps:su": saves the game's picture as a PNG
// in the album folder and answers the album entry.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "ipc/service.h"

namespace vexa::services {

// `[album] dir` resolved: relative values below the executable's folder.
std::filesystem::path album_folder();

// Writes RGBA8 pixels (rows top to bottom, no padding) as a 24-bit PNG;
// false with `error` set when it cannot.
bool write_png(const std::filesystem::path& path, const std::uint8_t* pixels, std::uint32_t width,
               std::uint32_t height, std::string& error);

std::shared_ptr<ipc::Service> make_screenshot_app();

// A moment of local time with milliseconds.
struct LocalMoment {
  std::tm tm{};
  int millisecond = 0;
};

namespace testing {
// Replaces the clock the saves are named after (null: the host's).
void set_screenshot_clock(LocalMoment (*now)());
}  // namespace testing

}  // namespace vexa::services
