#pragma once
// The guest time step: the game's retail step of 1/60 s replaced, at the
// sites its game profile lists, by a smoothed real, a fixed or a
// deterministic step, with optional pacing of the game's frames.

#include <cstdint>
#include <string>

namespace vexa {

// A place where the game loads its constant step. Kinds: 1 X[reg] = step,
// 2 X[reg] = -step, 3 X[reg] = step ratio x scale (budget), 4 V[reg] lane 0 =
// step ratio x scale (friction), 5 X[reg] = step, 6 X[reg] = 2 step (both
// streaming); the step ratio is step / (1/60).
struct StepSite {
  std::uint64_t offset = 0;
  std::uint8_t kind = 0;
  std::uint8_t reg = 0;
  float scale = 1;
};

// What a game profile lists; offsets are from the game base, 0 = none.
struct FrameStepSites {
  std::uint64_t frame_site = 0;
  const StepSite* step_sites = nullptr;
  std::uint32_t step_site_count = 0;
  std::uint64_t render_timing_site = 0;
  // A u32 count of 60 Hz frames followed by a float of seconds.
  std::uint64_t render_timing_counter = 0;
  double render_timing_wrap = 0;  // 0: never wraps
  std::uint64_t movie_site = 0;
  std::uint64_t stuck_tracker_site = 0;
};

enum TimeStepMode : std::int32_t { kStepOff = 0, kStepReal = 1, kStepFixed = 2 };
// "off", "real", "fixed", else "?".
const char* timestep_mode_name(std::int32_t mode);

// The [time] section; every value already clamped to its range.
struct TimeStepConfig {
  std::int32_t mode = kStepReal;
  double rate = 60;
  double off_rate = 0;
  double max_rate = 480;
  double min_rate = 30;
  std::int32_t smooth = 4;
  bool pace = true;
  bool movie_real = true;
  bool fix_friction = true;
  bool fix_render_timings = true;
  bool fix_streaming = true;
  bool fix_budget = true;
  bool fix_stuck_tracker = true;
  double movie_max = 0.5;
  std::int32_t log_every = 0;
  std::string csv;
  std::uint64_t game_base = 0;
};
TimeStepConfig timestep_config();

// Turns measured frame times into the step: clamped to the configured
// rates and averaged over the last `smooth` frames, starting over when a
// frame differs from the average by more than half of it.
class StepSmoother {
 public:
  explicit StepSmoother(const TimeStepConfig& config = {});
  // elapsed below 0: nothing measured, the step stays.
  double step(double elapsed);
  double nominal_step() const;
  double current() const { return current_; }
  std::uint64_t calls() const { return calls_; }
  std::uint64_t restarts() const { return restarts_; }
  std::uint64_t clamped() const { return clamped_; }

 private:
  TimeStepConfig config_;
  double current_ = 0;
  double ring_[64] = {};
  std::uint32_t filled_ = 0;
  std::uint32_t write_ = 0;
  std::uint64_t calls_ = 0;
  std::uint64_t restarts_ = 0;
  std::uint64_t clamped_ = 0;
};

struct TimeStepStats {
  std::uint64_t frames = 0;
  double step_last = 0;
  double elapsed_last = 0;
  double sim_total = 0;
  double elapsed_min = 0;
  double elapsed_max = 0;
  double elapsed_mean = 0;
  std::uint64_t paced_waits = 0;
  std::uint64_t movie_calls = 0;
  double movie_seconds = 0;
  std::uint64_t render_calls = 0;
  double render_seconds_last = 0;
};

// Start-up and end of run.
void timestep_start();
void timestep_finish();
// Does nothing when already installed.
void timestep_install(const TimeStepConfig& config);
void timestep_uninstall();
bool timestep_installed();

float timestep_current_step();
bool timestep_active();
TimeStepStats timestep_stats();
void timestep_reset_stats();

// Seconds; null: the host clock. With a clock set nothing really waits.
using TimeStepClock = double (*)();
void timestep_set_clock(TimeStepClock clock);
double timestep_now();
void timestep_set_deterministic_step(double seconds);
// hz above 0: a deterministic step of 1/hz; else back to the test run's
// own setting.
void timestep_set_deterministic_rate(double hz);

}  // namespace vexa
