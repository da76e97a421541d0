#pragma once
// Fixtures of the media tests: IVF streams made with ffmpeg's libvpx and
// libaom encoders, ffmpeg's own NV12 of the same files, and waiting for a
// decoder's worker.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace vexa::testing {

struct IvfFrame {
  std::vector<std::uint8_t> bytes;
  std::int64_t pts = 0;
};

inline std::string fixture(const char* name) { return std::string(VEXA_MEDIA_FIXTURES) + "/" + name; }

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The frames of an IVF file (32-byte header, then 12-byte frame headers).
inline std::vector<IvfFrame> read_ivf(const std::string& path) {
  const auto data = read_file(path);
  std::vector<IvfFrame> frames;
  if (data.size() < 32 || std::memcmp(data.data(), "DKIF", 4) != 0) return frames;
  std::size_t at = data[6] | (data[7] << 8);
  while (at + 12 <= data.size()) {
    std::uint32_t size;
    std::int64_t pts;
    std::memcpy(&size, &data[at], 4);
    std::memcpy(&pts, &data[at + 4], 8);
    at += 12;
    if (size > data.size() - at) break;
    frames.push_back({{data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + size)}, pts});
    at += size;
  }
  return frames;
}

// ffmpeg's decoding of the file as raw NV12 (all frames back to back).
inline std::vector<std::uint8_t> ffmpeg_nv12(const std::string& path) {
  const std::string command = "ffmpeg -v error -i '" + path + "' -pix_fmt nv12 -f rawvideo - 2>/dev/null";
  std::vector<std::uint8_t> out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::uint8_t buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
    pclose(pipe);
  }
  return out;
}

inline bool wait_for(const std::function<bool()>& done, int timeout_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace vexa::testing
