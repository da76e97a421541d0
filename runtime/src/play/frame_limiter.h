#pragma once
// Frame pacing: the process's frame limiter, the wait bypass raised while the
// game loads, the display refresh-rate override and the VRR-friendly cap.

#include <cstdint>
#include <memory>

#include "platform/process_clock.h"

namespace vexa {

// What the limiter measures and sleeps with: the host clock and timer, or a
// test's fake one. Every road of the wait goes through it.
class FrameClock {
 public:
  virtual ~FrameClock() = default;
  virtual std::uint64_t now_ns() = 0;
  // Whether a high-resolution timer can be used at all.
  virtual bool has_timer() = 0;
  // Sleeps about ns on the calling thread's timer; false when the timer
  // failed and nothing was slept.
  virtual bool timer_sleep(std::uint64_t ns) = 0;
  // The coarse road without a timer.
  virtual void sleep_ms(std::uint32_t ms) = 0;
  // One step of the final spin.
  virtual void pause() = 0;
};
// clock_gettime and clock_nanosleep on an absolute deadline, with the
// calling thread's timer slack at 1 ns.
FrameClock& host_frame_clock();

class FrameLimiter {
 public:
  // Times in milliseconds.
  struct Stats {
    std::uint64_t frames = 0;
    double mean_ms = 0;
    double min_ms = 0;
    double max_ms = 0;
    double p99_ms = 0;
    double stddev_ms = 0;
    double fps = 0;
    std::uint64_t waits = 0;
    std::uint64_t no_waits = 0;
    double late_share = 0;
    double late_p99_ms = 0;
    double late_max_ms = 0;
    double late_over_half_ms = 0;
  };
  // Its result is ignored.
  using BeforeWait = bool (*)(void* user);

  FrameLimiter();
  // The clock must outlive the limiter.
  explicit FrameLimiter(FrameClock& clock);
  // Replaces the clock (tests pace the process's limiter on a fake one).
  void set_clock(FrameClock& clock);
  ~FrameLimiter();
  FrameLimiter(const FrameLimiter&) = delete;
  FrameLimiter& operator=(const FrameLimiter&) = delete;

  void set_limit_fps(double fps);  // 0 or less: no limit
  double limit_fps() const;
  void set_game_fps(double fps);  // 0 or less: not reported
  double game_fps() const;
  // The limit when it is set and not above the game's rate, else the game's
  // rate when reported, else the limit.
  double target_fps() const;

  void set_before_wait(BeforeWait fn, void* user);
  void run_before_wait();
  std::uint64_t wait_with_callback();
  // Paces one frame; the frame's time: the wake time when it paced, else the
  // entry time.
  std::uint64_t wait();
  // The next wait starts a new grid and measures no interval.
  void reset_pacing();
  void reset_stats();

  Stats stats() const;
  // Mean of the last n intervals in ms, newest first, skipping those of 0 or
  // less and stopping at the first above max_ms (when above 0); 0 for none.
  double recent_frame_ms(std::uint64_t n, double max_ms) const;
  std::uint64_t last_wait_ns() const;
  std::uint64_t last_late_ns() const;

  struct State;

 private:
  void sleep_until(std::uint64_t target);
  std::unique_ptr<State> state_;
};

// While set, wait returns at once (the game is loading).
void set_frame_wait_bypass(bool on);
bool frame_wait_bypass();
// The display rate the presenter works the game's rate out from; 0: none.
void set_display_hz_override(double hz);
double display_hz_override();
// max(1, hz - max(hz^2 / 3600, 3)).
double vrr_friendly_cap(double hz);

namespace play {
// The process's limiter; it lives until the process ends, so threads that
// still pace on it during exit never see it destroyed.
FrameLimiter& frame_limiter();
}  // namespace play

}  // namespace vexa
