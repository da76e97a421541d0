#pragma once
// The bindings evaluator: keys, mouse buttons and wheel steps through the
// bindings of the active context into one pad state, with tap, hold, toggle
// and double-tap triggers and a queue of timed actions. Time stamps are
// qpc_now_ns nanoseconds supplied by the caller; every operation holds the
// mapper's mutex for its whole duration.

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "play/controls.h"

namespace vexa::play {

class InputMapper {
 public:
  explicit InputMapper(const PlayConfig& config);

  void replace_config(const PlayConfig& config);
  PlayConfig config() const;
  void set_context(std::uint8_t context, std::uint64_t now);
  std::uint8_t active_context() const;
  void key_event(std::int32_t scancode, bool down, std::uint64_t now);
  void mouse_button_event(std::int32_t button, bool down, std::uint64_t now);
  void wheel_step(std::int32_t direction, std::uint64_t now);
  void release_all(std::uint64_t now);
  void queue_timed_action(std::uint8_t action, std::uint64_t now, std::int32_t ms);
  void sync_set_slot(std::uint32_t slot, std::uint32_t mask, std::uint64_t now);
  std::uint32_t set_slot() const;
  void set_stick_offsets(float lx, float ly, float rx, float ry);
  void frame_tick();
  PadOutput evaluate(std::uint64_t now);
  bool is_action_active(std::uint8_t action, std::uint64_t now);
  std::uint64_t trigger_count(std::uint8_t action) const;
  std::uint8_t last_action() const;
  bool is_input_held(const InputKey& input) const;

 private:
  struct BindingState {
    std::uint8_t toggled = 0;
    std::uint8_t double_armed = 0;
    std::uint8_t previous = 0;
    std::uint64_t pulse_until = 0;
  };
  struct Held {
    std::uint8_t down = 0;
    std::uint8_t suppressed = 0;
    std::uint8_t released_before = 0;
    std::uint64_t pressed_at = 0;
    std::uint64_t released_at = 0;
  };
  struct Timed {
    std::uint8_t action = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint8_t started = 0;
    std::uint64_t started_frame = 0;
  };
  struct Meaning {
    std::uint8_t action, trigger;
    std::int32_t ms;
    friend bool operator==(const Meaning&, const Meaning&) = default;
  };

  std::vector<std::size_t> bindings_of(const InputKey& input, std::uint8_t context) const;
  std::vector<Meaning> meaning_of(const InputKey& input, std::uint8_t context) const;
  void rebuild_active();
  std::uint8_t value(std::size_t i, std::uint64_t t) const;
  void edge_pass(std::uint64_t t);
  void input_event(const InputKey& input, bool down, std::uint64_t t);
  void schedule_set_action(std::uint8_t action, std::uint64_t t);
  void queue(std::uint8_t action, std::uint64_t t, std::uint64_t duration);
  std::uint64_t ms_ns(std::int32_t ms) const;

  mutable std::mutex mutex_;
  PlayConfig config_;
  std::uint8_t context_ = 4;
  std::vector<BindingState> states_;
  std::vector<std::size_t> active_;
  std::map<InputKey, Held> held_;
  std::vector<Timed> timed_;
  std::uint64_t trigger_counts_[kActionCount] = {};
  std::uint8_t last_action_ = 0;
  std::uint32_t set_slot_ = 0;
  std::uint64_t busy_until_ = 0;
  std::uint64_t frame_count_ = 0;
  bool frame_counting_ = false;
  std::uint32_t slot_mask_ = 15;
  float offsets_[4] = {};
};

}  // namespace vexa::play
