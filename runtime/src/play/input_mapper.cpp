#include "play/input_mapper.h"

#include <algorithm>
#include <cmath>

namespace vexa::play {
namespace {

constexpr std::uint8_t kSetFirst = 23;
constexpr std::uint8_t kSetLast = 32;
constexpr std::uint8_t kSetANext = 31;
constexpr std::uint8_t kSetAPrev = 32;
constexpr std::uint64_t kSlotGraceNs = 300'000'000;

bool is_set_action(std::uint8_t action) { return action >= kSetFirst && action <= kSetLast; }

bool is_wheel(const InputKey& input) { return input.kind == static_cast<std::uint8_t>(InputKind::wheel); }

float clamp1(float v) { return std::clamp(v, -1.0f, 1.0f); }

void limit_length(float& x, float& y) {
  const float length = std::sqrt(x * x + y * y);
  if (length > 1.0f) {
    x /= length;
    y /= length;
  }
}

}  // namespace

InputMapper::InputMapper(const PlayConfig& config) : config_(config), states_(config.bindings.size()) {
  rebuild_active();
}

std::uint64_t InputMapper::ms_ns(std::int32_t ms) const {
  return ms > 0 ? static_cast<std::uint64_t>(ms) * 1'000'000u : 0;
}

std::vector<std::size_t> InputMapper::bindings_of(const InputKey& input, std::uint8_t context) const {
  std::vector<std::size_t> specific, general;
  if ((context == 3 || context == 4) && config_.menu_cursor &&
      input == InputKey{static_cast<std::uint8_t>(InputKind::mouse_button), 1})
    return {};
  for (std::size_t i = 0; i < config_.bindings.size(); ++i) {
    const Binding& b = config_.bindings[i];
    if (!(b.input == input)) continue;
    if (context != 0 && b.context == context)
      specific.push_back(i);
    else if (b.context == 0)
      general.push_back(i);
  }
  std::vector<std::size_t> out = specific.empty() ? std::move(general) : std::move(specific);
  std::erase_if(out, [&](std::size_t i) { return config_.bindings[i].action == 0; });
  return out;
}

std::vector<InputMapper::Meaning> InputMapper::meaning_of(const InputKey& input, std::uint8_t context) const {
  std::vector<Meaning> out;
  for (std::size_t i : bindings_of(input, context)) {
    const Binding& b = config_.bindings[i];
    out.push_back({b.action, b.trigger, b.ms});
  }
  return out;
}

void InputMapper::rebuild_active() {
  std::vector<InputKey> inputs;
  for (const Binding& b : config_.bindings)
    if (std::find(inputs.begin(), inputs.end(), b.input) == inputs.end()) inputs.push_back(b.input);
  active_.clear();
  for (const InputKey& input : inputs)
    for (std::size_t i : bindings_of(input, context_)) active_.push_back(i);
  std::sort(active_.begin(), active_.end());
}

std::uint8_t InputMapper::value(std::size_t i, std::uint64_t t) const {
  const Binding& b = config_.bindings[i];
  const BindingState& s = states_[i];
  if (is_wheel(b.input)) {
    if (b.trigger == kToggle) return s.toggled;
    if (is_set_action(b.action)) return 0;
    return t < s.pulse_until ? 1 : 0;
  }
  const auto it = held_.find(b.input);
  const bool held = it != held_.end() && it->second.down && !it->second.suppressed;
  switch (b.trigger) {
    case kPress:
      return held ? 1 : 0;
    case kTap:
      return t < s.pulse_until ? 1 : 0;
    case kHold: {
      if (!held || t < it->second.pressed_at) return 0;
      const std::uint64_t d = b.ms > 0 ? ms_ns(b.ms) : ms_ns(config_.hold_ms);
      return t - it->second.pressed_at >= d ? 1 : 0;
    }
    case kToggle:
      return s.toggled;
    case kDoubleTap:
      return held && s.double_armed ? 1 : 0;
    default:
      return 0;
  }
}

void InputMapper::edge_pass(std::uint64_t t) {
  for (std::size_t i : active_) {
    const std::uint8_t v = value(i, t);
    const Binding& b = config_.bindings[i];
    if (v && !states_[i].previous && b.action < kActionCount) {
      ++trigger_counts_[b.action];
      last_action_ = b.action;
      if (is_set_action(b.action) &&
          !(is_wheel(b.input) && (b.action == kSetANext || b.action == kSetAPrev) && !config_.wheel_cycles))
        schedule_set_action(b.action, t);
    }
    states_[i].previous = v;
  }
}

void InputMapper::input_event(const InputKey& input, bool down, std::uint64_t t) {
  if (down) {
    Held& h = held_[input];
    if (h.down) return;
    h.down = 1;
    h.suppressed = 0;
    const bool released_before = h.released_before;
    const std::uint64_t released_at = h.released_at;
    h.pressed_at = t;
    for (std::size_t i : bindings_of(input, context_)) {
      const Binding& b = config_.bindings[i];
      if (b.trigger == kDoubleTap) {
        const std::uint64_t d = b.ms > 0 ? ms_ns(b.ms) : ms_ns(config_.double_ms);
        states_[i].double_armed = released_before && t >= released_at && t - released_at <= d ? 1 : 0;
      } else if (b.trigger == kToggle) {
        states_[i].toggled ^= 1;
      }
    }
    return;
  }
  const auto it = held_.find(input);
  if (it == held_.end() || !it->second.down) return;
  Held& h = it->second;
  h.down = 0;
  h.released_at = t;
  h.released_before = 1;
  if (!h.suppressed) {
    for (std::size_t i : bindings_of(input, context_)) {
      const Binding& b = config_.bindings[i];
      if (b.trigger == kTap) {
        const std::uint64_t d = b.ms > 0 ? ms_ns(b.ms) : ms_ns(config_.tap_ms);
        if (t >= h.pressed_at && t - h.pressed_at <= d) states_[i].pulse_until = t + ms_ns(config_.pulse_ms);
      } else if (b.trigger == kDoubleTap) {
        states_[i].double_armed = 0;
      }
    }
  }
  for (std::size_t i = 0; i < config_.bindings.size(); ++i)
    if (config_.bindings[i].input == input && config_.bindings[i].trigger == kDoubleTap) states_[i].double_armed = 0;
  h.suppressed = 0;
}

void InputMapper::schedule_set_action(std::uint8_t action, std::uint64_t t) {
  std::uint8_t queued = action;
  if (action == kSetANext || action == kSetAPrev) {
    const std::uint32_t step = action == kSetANext ? 1 : 3;
    std::uint32_t chosen = (set_slot_ + 4 * step) % 4;
    for (std::uint32_t k = 1; k <= 3; ++k) {
      const std::uint32_t slot = (set_slot_ + k * step) % 4;
      if (slot_mask_ & (1u << slot)) {
        chosen = slot;
        break;
      }
    }
    set_slot_ = chosen;
    queued = static_cast<std::uint8_t>(kSetFirst + chosen);
  } else if (action >= kSetFirst && action <= kSetFirst + 3) {
    set_slot_ = action - kSetFirst;
  }
  queue(queued, t, ms_ns(config_.pulse_ms));
}

void InputMapper::queue(std::uint8_t action, std::uint64_t t, std::uint64_t duration) {
  std::uint64_t start = t;
  for (const Timed& q : timed_) start = std::max(start, q.end + duration);
  timed_.push_back({action, start, start + duration, 0, 0});
  busy_until_ = start + duration;
}

void InputMapper::replace_config(const PlayConfig& config) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<InputKey, std::vector<Meaning>>> before;
  for (const auto& [input, h] : held_)
    if (h.down) before.emplace_back(input, meaning_of(input, context_));
  config_ = config;
  states_.assign(config_.bindings.size(), BindingState{});
  for (const auto& [input, meaning] : before)
    if (meaning_of(input, context_) != meaning) held_[input].suppressed = 1;
  rebuild_active();
}

PlayConfig InputMapper::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void InputMapper::set_context(std::uint8_t context, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  if (context == 0 || context == context_ || context >= kContextCount) return;
  edge_pass(now);
  for (auto& [input, h] : held_)
    if (h.down && meaning_of(input, context) != meaning_of(input, context_)) h.suppressed = 1;
  context_ = context;
  rebuild_active();
  for (BindingState& s : states_) s.previous = 0;
  for (std::size_t i : active_) states_[i].previous = value(i, now);
}

std::uint8_t InputMapper::active_context() const {
  std::lock_guard lock(mutex_);
  return context_;
}

void InputMapper::key_event(std::int32_t scancode, bool down, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  edge_pass(now);
  input_event({static_cast<std::uint8_t>(InputKind::key), scancode}, down, now);
  edge_pass(now);
}

void InputMapper::mouse_button_event(std::int32_t button, bool down, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  edge_pass(now);
  input_event({static_cast<std::uint8_t>(InputKind::mouse_button), button}, down, now);
  edge_pass(now);
}

void InputMapper::wheel_step(std::int32_t direction, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  edge_pass(now);
  const InputKey input{static_cast<std::uint8_t>(InputKind::wheel), direction > 0 ? 1 : -1};
  for (std::size_t i : bindings_of(input, context_)) {
    const Binding& b = config_.bindings[i];
    if (b.trigger == kToggle) {
      states_[i].toggled ^= 1;
    } else if (!is_set_action(b.action)) {
      states_[i].pulse_until = now + ms_ns(config_.pulse_ms);
    } else {
      ++trigger_counts_[b.action];
      last_action_ = b.action;
      if (!((b.action == kSetANext || b.action == kSetAPrev) && !config_.wheel_cycles))
        schedule_set_action(b.action, now);
    }
  }
  edge_pass(now);
}

void InputMapper::release_all(std::uint64_t now) {
  std::lock_guard lock(mutex_);
  edge_pass(now);
  for (auto& [input, h] : held_)
    if (h.down) {
      h.down = 0;
      h.suppressed = 0;
      h.released_at = now;
      h.released_before = 1;
    }
  for (BindingState& s : states_) {
    s.double_armed = 0;
    s.pulse_until = 0;
  }
  timed_.clear();
  edge_pass(now);
}

void InputMapper::queue_timed_action(std::uint8_t action, std::uint64_t now, std::int32_t ms) {
  std::lock_guard lock(mutex_);
  if (action >= kActionCount) return;
  queue(action, now, ms > 0 ? ms_ns(ms) : ms_ns(config_.pulse_ms));
}

void InputMapper::sync_set_slot(std::uint32_t slot, std::uint32_t mask, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  if (timed_.empty() && slot <= 3) {
    const bool in_grace = busy_until_ != 0 && now >= busy_until_ && now - busy_until_ < kSlotGraceNs;
    if (!in_grace) set_slot_ = slot;
  }
  slot_mask_ = (mask & 15) ? (mask & 15) : 15;
}

std::uint32_t InputMapper::set_slot() const {
  std::lock_guard lock(mutex_);
  return set_slot_;
}

void InputMapper::set_stick_offsets(float lx, float ly, float rx, float ry) {
  std::lock_guard lock(mutex_);
  offsets_[0] = lx;
  offsets_[1] = ly;
  offsets_[2] = rx;
  offsets_[3] = ry;
}

void InputMapper::frame_tick() {
  std::lock_guard lock(mutex_);
  frame_counting_ = true;
  ++frame_count_;
}

PadOutput InputMapper::evaluate(std::uint64_t now) {
  std::lock_guard lock(mutex_);
  edge_pass(now);
  bool marked[kActionCount] = {};
  for (std::size_t i : active_) {
    const std::uint8_t action = config_.bindings[i].action;
    if (action < kActionCount && !is_set_action(action) && value(i, now)) marked[action] = true;
  }
  PadOutput out;
  float sticks[4] = {};
  const auto add = [&](std::uint8_t action) {
    const PadOutput& o = config_.action_outputs[action];
    out.buttons |= o.buttons;
    sticks[0] += o.lx;
    sticks[1] += o.ly;
    sticks[2] += o.rx;
    sticks[3] += o.ry;
  };
  for (unsigned a = 1; a < kActionCount; ++a)
    if (marked[a]) add(static_cast<std::uint8_t>(a));

  const std::size_t before = timed_.size();
  std::erase_if(timed_, [&](const Timed& q) {
    return q.started && q.end <= now && (!frame_counting_ || frame_count_ - q.started_frame >= 2);
  });
  if (timed_.size() == before && !timed_.empty() && timed_.front().start <= now) {
    Timed& q = timed_.front();
    add(q.action);
    if (!q.started) {
      q.started = 1;
      q.started_frame = frame_count_;
    }
  }

  float v[4];
  for (int k = 0; k < 4; ++k) v[k] = clamp1(offsets_[k] + sticks[k]);
  limit_length(v[0], v[1]);
  limit_length(v[2], v[3]);
  out.lx = v[0];
  out.ly = v[1];
  out.rx = v[2];
  out.ry = v[3];
  return out;
}

bool InputMapper::is_action_active(std::uint8_t action, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  edge_pass(now);
  if (action >= kActionCount) return false;
  if (!is_set_action(action)) {
    for (std::size_t i : active_)
      if (config_.bindings[i].action == action && value(i, now)) return true;
    return false;
  }
  if (timed_.empty() || timed_.front().action != action || now < timed_.front().start) return false;
  const Timed& q = timed_.front();
  if (now >= q.end && q.started) return frame_counting_ && frame_count_ - q.started_frame < 2;
  return true;
}

std::uint64_t InputMapper::trigger_count(std::uint8_t action) const {
  std::lock_guard lock(mutex_);
  return action < kActionCount ? trigger_counts_[action] : 0;
}

std::uint8_t InputMapper::last_action() const {
  std::lock_guard lock(mutex_);
  return last_action_;
}

bool InputMapper::is_input_held(const InputKey& input) const {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(input);
  return it != held_.end() && it->second.down;
}

}  // namespace vexa::play
