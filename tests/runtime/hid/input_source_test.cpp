// Input sources, the active-source holder and the rumble sink.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <future>
#include <thread>

#include "hid/input_source.h"

namespace vexa::hid {
namespace {

TEST(InputFrame, DefaultsAreThoseTheGameSeesForAnAbsentPad) {
  const InputFrame f;
  for (const PadState& p : f.pads) {
    EXPECT_EQ(p.connected, 0);
    EXPECT_EQ(p.style, 1);
    EXPECT_EQ(p.acceleration[2], -1.0f);
    EXPECT_EQ(p.direction[0], 1.0f);
    EXPECT_EQ(p.direction[4], 1.0f);
    EXPECT_EQ(p.direction[8], 1.0f);
    EXPECT_EQ(p.direction[1], 0.0f);
    EXPECT_EQ(p.at_rest, 1);
    EXPECT_EQ(p.body_color, 0xFF323232u);
    EXPECT_EQ(p.button_color, 0xFFFFFFFFu);
  }
  EXPECT_EQ(f.touch_count, 0u);
  EXPECT_EQ(f.touches[15].diameter_x, 15u);
  EXPECT_EQ(f.touches[15].diameter_y, 15u);
  EXPECT_EQ(f.mouse.connected, 0);
  EXPECT_EQ(f.keyboard.keys[3], 0u);
}

// Keeps a poll going until released, to replace the source meanwhile.
class GateSource : public InputSource {
 public:
  explicit GateSource(std::atomic<bool>* destroyed) : destroyed_(destroyed) {}
  ~GateSource() override { destroyed_->store(true); }
  void poll(InputFrame& frame) override {
    entered.set_value();
    release.get_future().wait();
    frame.pads[3].connected = 1;
  }
  std::promise<void> entered, release;

 private:
  std::atomic<bool>* destroyed_;
};

TEST(InputSourceHolder, EmptyByDefaultAndManualSourceCopiesItsFrame) {
  EXPECT_EQ(active_input_source(), nullptr);
  auto manual = std::make_shared<ManualInputSource>();
  {
    std::lock_guard lock(manual->mutex);
    manual->frame.pads[9].connected = 1;
    manual->frame.pads[9].buttons = 0x5;
  }
  set_input_source(manual);
  InputFrame f;
  f.pads[0].connected = 1;  // the whole frame is replaced
  active_input_source()->poll(f);
  EXPECT_EQ(f.pads[0].connected, 0);
  EXPECT_EQ(f.pads[9].buttons, 0x5u);
  set_input_source(nullptr);
  EXPECT_EQ(active_input_source(), nullptr);
}

TEST(InputSourceHolder, ReplacedSourceLivesUntilItsPollReturns) {
  std::atomic<bool> destroyed{false};
  auto gate = std::make_shared<GateSource>(&destroyed);
  GateSource* raw = gate.get();
  auto entered = raw->entered.get_future();
  set_input_source(std::move(gate));
  InputFrame polled;
  std::thread consumer([&] { active_input_source()->poll(polled); });
  entered.wait();
  set_input_source(std::make_shared<ManualInputSource>());
  EXPECT_FALSE(destroyed.load());
  raw->release.set_value();
  consumer.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(polled.pads[3].connected, 1);
  set_input_source(nullptr);
}

struct Seen {
  unsigned pad = 99, device = 99;
  float value[4] = {};
  int calls = 0;
};

TEST(RumbleSink, ForwardsToTheInstalledSinkOnly) {
  const float value[4] = {0.5f, 160.0f, 0.25f, 320.0f};
  send_rumble(0, 0, value);  // no sink: nothing happens
  Seen seen;
  set_rumble_sink(
      [](unsigned pad, unsigned device, const void* v, void* user) {
        auto* s = static_cast<Seen*>(user);
        s->pad = pad;
        s->device = device;
        std::memcpy(s->value, v, 16);
        ++s->calls;
      },
      &seen);
  send_rumble(9, 1, value);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.pad, 9u);
  EXPECT_EQ(seen.device, 1u);
  EXPECT_EQ(seen.value[2], 0.25f);
  set_rumble_sink(nullptr, nullptr);
  send_rumble(1, 0, value);
  EXPECT_EQ(seen.calls, 1);
}

TEST(RumbleSink, RemovingTheSinkWaitsForARunningCall) {
  static std::promise<void> in_sink;
  static std::atomic<bool> finished{false};
  set_rumble_sink(
      [](unsigned, unsigned, const void*, void*) {
        in_sink.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished.store(true);
      },
      nullptr);
  const float value[4] = {};
  std::thread sender([&] { send_rumble(0, 0, value); });
  in_sink.get_future().wait();
  set_rumble_sink(nullptr, nullptr);
  EXPECT_TRUE(finished.load());
  sender.join();
}

}  // namespace
}  // namespace vexa::hid
