// The host event ring, the relative mouse motion accumulator and the table
// of open gamepads.
#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "hid/host_input.h"

namespace vexa::platform {
namespace {

struct Ring {
  std::mutex mutex;
  std::array<HostEvent, kHostEventRingSize> slots{};
  std::size_t head = 0;
  std::size_t count = 0;
  std::uint64_t dropped = 0;
  std::uint64_t pushed = 0;
};
Ring& ring() {
  static Ring* r = new Ring;  // lives until process exit: pushes may come from exit-time code
  return *r;
}

struct Motion {
  std::mutex mutex;
  MouseMotion sum;
};
Motion& motion() {
  static Motion* m = new Motion;
  return *m;
}

struct Pads {
  std::mutex mutex;
  std::vector<GamepadInfo> records;
};
Pads& pads() {
  static Pads* p = new Pads;
  return *p;
}

}  // namespace

void push_event(const HostEvent& event) {
  Ring& r = ring();
  std::lock_guard lock(r.mutex);
  if (r.count == kHostEventRingSize) {
    r.head = (r.head + 1) % kHostEventRingSize;
    --r.count;
    ++r.dropped;
  }
  r.slots[(r.head + r.count) % kHostEventRingSize] = event;
  ++r.count;
  ++r.pushed;
}

std::size_t take_events(HostEvent* out, std::size_t capacity) {
  if (!out || capacity == 0) return 0;
  Ring& r = ring();
  std::lock_guard lock(r.mutex);
  const std::size_t n = std::min(r.count, capacity);
  for (std::size_t i = 0; i < n; ++i) out[i] = r.slots[(r.head + i) % kHostEventRingSize];
  r.head = (r.head + n) % kHostEventRingSize;
  r.count -= n;
  return n;
}

bool pop_event(HostEvent* out) {
  Ring& r = ring();
  std::lock_guard lock(r.mutex);
  if (r.count == 0) return false;
  if (out) *out = r.slots[r.head];
  r.head = (r.head + 1) % kHostEventRingSize;
  --r.count;
  return true;
}

std::size_t event_count() {
  std::lock_guard lock(ring().mutex);
  return ring().count;
}
std::uint64_t dropped_event_count() {
  std::lock_guard lock(ring().mutex);
  return ring().dropped;
}
std::uint64_t pushed_event_count() {
  std::lock_guard lock(ring().mutex);
  return ring().pushed;
}
void clear_events() {
  Ring& r = ring();
  std::lock_guard lock(r.mutex);
  r.head = r.count = 0;
  r.dropped = r.pushed = 0;
}

void add_mouse_motion(double dx, double dy) {
  Motion& m = motion();
  std::lock_guard lock(m.mutex);
  m.sum.dx += dx;
  m.sum.dy += dy;
  ++m.sum.events;
}
MouseMotion take_mouse_motion() {
  Motion& m = motion();
  std::lock_guard lock(m.mutex);
  const MouseMotion out = m.sum;
  m.sum = MouseMotion{};
  return out;
}
MouseMotion peek_mouse_motion() {
  Motion& m = motion();
  std::lock_guard lock(m.mutex);
  return m.sum;
}

void put_gamepad(const GamepadInfo& info) {
  Pads& p = pads();
  std::lock_guard lock(p.mutex);
  for (GamepadInfo& g : p.records)
    if (g.id == info.id) {
      g = info;
      return;
    }
  p.records.push_back(info);
}
void remove_gamepad(std::uint32_t id) {
  Pads& p = pads();
  std::lock_guard lock(p.mutex);
  p.records.erase(std::remove_if(p.records.begin(), p.records.end(), [&](const GamepadInfo& g) { return g.id == id; }),
                  p.records.end());
}
std::size_t gamepad_count() {
  std::lock_guard lock(pads().mutex);
  return pads().records.size();
}
std::size_t copy_gamepads(GamepadInfo* out, std::size_t capacity) {
  if (!out) return 0;
  Pads& p = pads();
  std::lock_guard lock(p.mutex);
  const std::size_t n = std::min(p.records.size(), capacity);
  std::copy_n(p.records.begin(), n, out);
  return n;
}
std::uint8_t gamepad_kind(std::uint32_t id) {
  Pads& p = pads();
  std::lock_guard lock(p.mutex);
  for (const GamepadInfo& g : p.records)
    if (g.id == id) return g.family;
  return 0;
}

}  // namespace vexa::platform
