#pragma once
// Frame pacing of play mode.

namespace vexa {
class FrameLimiter {
 public:
  // Mean of the last n intervals in ms, newest first, skipping those of 0 or
  // less and stopping at the first above max_ms (when above 0); 0 for none.
  double recent_frame_ms(int n, double max_ms);
  void set_limit_fps(double fps);
};
void set_display_hz_override(double hz);
namespace play {
// Null until play mode made one.
FrameLimiter* frame_limiter();
}  // namespace play
}  // namespace vexa
