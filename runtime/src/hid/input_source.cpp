#include "hid/input_source.h"

namespace vexa::hid {
namespace {

struct Holder {
  std::mutex mutex;
  std::shared_ptr<InputSource> source;
};

Holder& holder() {
  static Holder h;
  return h;
}

struct Sink {
  std::mutex mutex;
  RumbleSink fn = nullptr;
  void* user = nullptr;
};

Sink& sink() {
  static Sink s;
  return s;
}

}  // namespace

void ManualInputSource::poll(InputFrame& out) {
  std::lock_guard lock(mutex);
  out = frame;
}

void set_input_source(std::shared_ptr<InputSource> source) {
  Holder& h = holder();
  std::lock_guard lock(h.mutex);
  std::shared_ptr<InputSource> previous = std::move(h.source);
  h.source = std::move(source);
  previous.reset();
}

std::shared_ptr<InputSource> active_input_source() {
  Holder& h = holder();
  std::lock_guard lock(h.mutex);
  return h.source;
}

void set_rumble_sink(RumbleSink fn, void* user) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  s.fn = fn;
  s.user = fn ? user : nullptr;
}

void send_rumble(unsigned pad, unsigned device, const void* value) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.fn) s.fn(pad, device, value, s.user);
}

}  // namespace vexa::hid
