#pragma once
// The performance HUD's frame times: a fixed ring of the last 5 s of frames
// and their summary (fps, mean and worst over 0.5 s, "1% low" over 5 s).
// Used only on the thread that draws the overlay.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace vexa::gfx {

struct FrameTimeSummary {
  bool valid = false;  // at least two frames in the last 0.5 s
  double fps = 0;
  double mean_ms = 0;
  double max_ms = 0;
  double low1_fps = 0;
};

struct FrameTimeRing {
  static constexpr std::uint32_t kCapacity = 2048;
  static constexpr double kWindowS = 5.0;
  static constexpr double kShortWindowS = 0.5;

  struct Sample {
    double time = 0;  // seconds on the runtime's monotonic clock
    double frame_ms = 0;
  };
  Sample samples[kCapacity];
  std::uint32_t head = 0;  // the oldest sample
  std::uint64_t count = 0;

  void reset() { head = 0, count = 0; }

  void add(double now_s, double frame_ms) {
    if (count == kCapacity) {
      head = (head + 1) & (kCapacity - 1);
      --count;
    }
    samples[(head + count) & (kCapacity - 1)] = {now_s, frame_ms};
    ++count;
    while (count > 1 && samples[head].time < now_s - kWindowS) {
      head = (head + 1) & (kCapacity - 1);
      --count;
    }
  }

  FrameTimeSummary summarize(double now_s) const {
    std::vector<double> window;
    window.reserve(count);
    double sum = 0, max_ms = 0;
    std::uint64_t short_count = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
      const Sample& s = samples[(head + k) & (kCapacity - 1)];
      if (s.time < now_s - kWindowS) continue;
      window.push_back(s.frame_ms);
      if (s.time >= now_s - kShortWindowS) {
        sum += s.frame_ms;
        ++short_count;
        max_ms = std::max(max_ms, s.frame_ms);
      }
    }
    FrameTimeSummary out;
    if (short_count < 2) return out;
    out.valid = true;
    out.mean_ms = sum / static_cast<double>(short_count);
    out.fps = out.mean_ms > 0 ? 1000.0 / out.mean_ms : 0;
    out.max_ms = max_ms;
    std::sort(window.begin(), window.end(), std::greater<double>());
    const std::size_t d = std::max<std::size_t>(1, window.size() / 100);
    double slow = 0;
    for (std::size_t i = 0; i < d; ++i) slow += window[i];
    const double m = slow / static_cast<double>(d);
    out.low1_fps = m > 0 ? 1000.0 / m : 0;
    return out;
  }
};

}  // namespace vexa::gfx
