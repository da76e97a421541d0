#pragma once
// Log capture, a settable clock and temp folders for the audio tests.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_clock.h"
#include "config/log.h"
#include "runtime/support/log_capture.h"

namespace vexa::audio::test {

using LogCapture = vexa::testing::LogCapture;

// A clock the test moves by hand; installed for the object's life.
struct ManualClock {
  static inline std::atomic<std::int64_t> now{1'000'000'000};
  ManualClock() { set_steady_clock([] { return now.load(); }); }
  ~ManualClock() { set_steady_clock(nullptr); }
  void advance_ms(double ms) { now.fetch_add(static_cast<std::int64_t>(ms * 1e6)); }
};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char pattern[] = "/tmp/vexa_audio_XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
inline std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Standard output of a command.
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

}  // namespace vexa::audio::test
