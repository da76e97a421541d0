// A sink that plays nothing but drains its queue at real-time pace, so that
// whatever paces itself by a sink's queue runs at real speed without a
// device.

#include <algorithm>
#include <cmath>

#include "audio/audio_clock.h"
#include "audio/sink_internal.h"
#include "config/log.h"

namespace vexa::audio {

PacedSink::PacedSink(double ppm) : ratio_(1.0 + ppm / 1'000'000.0) {
  if (!std::isfinite(ratio_) || ratio_ <= 0.0) ratio_ = 1.0;
}

PacedSink::~PacedSink() { close(); }

bool PacedSink::open(std::uint32_t rate, std::uint32_t channels) {
  std::lock_guard lock(mutex_);
  rate_ = rate;
  channels_ = channels;
  open_ = true;
  started_ = false;
  underrun_latched_ = false;
  total_ = 0;
  played_ = 0;
  return rate != 0 && (channels == 2 || channels == 6);
}

void PacedSink::close() {
  bool was_open;
  {
    std::lock_guard lock(mutex_);
    was_open = open_;
    open_ = false;
  }
  if (was_open) log::message(log::kInfo, "audio", "%s", format_sink_stats("paced", stats()).c_str());
}

void PacedSink::advance() {
  if (!started_) return;
  const std::int64_t now = steady_ns();
  played_ += static_cast<double>(now - last_tick_) / 1e9 * rate_ * ratio_;
  last_tick_ = now;
  if (total_ - played_ <= 0) {
    // The clock never runs ahead of what was accepted.
    played_ = total_;
    if (!underrun_latched_) {
      underrun_latched_ = true;
      ++underruns_;
      log::message(log::kWarn, "audio", "paced sink: underrun #%llu, %.2f s after the first frame (%.0f frames written)",
                   static_cast<unsigned long long>(underruns_), static_cast<double>(now - first_frame_) / 1e9, total_);
    }
    low_ = 0;
  } else if (!underrun_latched_ && played_ > rate_ * 0.5) {
    const double backlog = total_ - played_;
    if (low_ < 0 || low_ > backlog) low_ = backlog;
  }
}

std::uint32_t PacedSink::write(const std::int16_t*, std::uint32_t frames) {
  std::lock_guard lock(mutex_);
  written_ += frames;
  if (!open_ || rate_ == 0) return 0;
  advance();
  const double room = std::max(0.0, played_ - total_ + 0.12 * rate_);
  const auto accepted = static_cast<std::uint32_t>(std::min(room, static_cast<double>(frames)));
  dropped_ += frames - accepted;
  accepted_ += accepted;
  if (!started_) {
    started_ = true;
    last_tick_ = steady_ns();
    if (first_frame_ == 0) first_frame_ = last_tick_;
  }
  underrun_latched_ = false;
  total_ += accepted;
  peak_ = std::max(peak_, total_ - played_);
  return accepted;
}

std::uint32_t PacedSink::queued() {
  std::lock_guard lock(mutex_);
  advance();
  const double backlog = total_ - played_;
  return backlog > 0 ? static_cast<std::uint32_t>(std::min(backlog, 4294967295.0)) : 0;
}

SinkStats PacedSink::stats() {
  std::lock_guard lock(mutex_);
  advance();
  SinkStats s;
  s.frames_written = written_;
  s.frames_accepted = accepted_;
  s.frames_dropped = dropped_;
  s.underruns = underruns_;
  const auto peak = static_cast<std::uint32_t>(std::min(peak_, 4294967295.0));
  s.queued_buffers_peak = peak;
  s.queued_frames_peak = peak;
  s.queued_frames_low = low_ > 0 ? static_cast<std::uint32_t>(std::min(low_, 4294967295.0)) : 0;
  s.rate = rate_;
  return s;
}

}  // namespace vexa::audio
