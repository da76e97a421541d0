// A virtual SDL gamepad through the real window layer into live input.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include "hid/host_input.h"
#include "hid/input_source.h"
#include "runtime/support/log_capture.h"
#include "runtime/window/test_window.h"
#include "window/platform.h"

namespace {

TEST(LiveInputWindow, AVirtualSouthPressReachesPadZeroAsB) {
  vexa::platform::WindowOptions options;
  options.width = 320;
  options.height = 180;
  options.hidden = true;
  ASSERT_TRUE(open_test_window(options)) << "needs a display (xvfb-run): " << SDL_GetError();

  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.vendor_id = 0x045e;
  desc.product_id = 0x02ea;
  desc.name = "Virtual pad";
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  ASSERT_GE(index, 0) << SDL_GetError();
  const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
  while (vexa::platform::pump_events(false, 0) > 0) {
  }
  ASSERT_EQ(vexa::platform::gamepad_count(), 1u);

  vexa::hid::LiveInput live;
  live.frame.pads[0].connected = 1;
  vexa::hid::InputFrame frame;
  live.poll(frame);
  EXPECT_EQ(frame.pads[0].buttons, 0u);

  SDL_Joystick* joystick = SDL_JoystickFromInstanceID(id);
  ASSERT_NE(joystick, nullptr);
  SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, 1);  // the south button
  while (vexa::platform::pump_events(false, 0) > 0) {
  }
  live.poll(frame);
  EXPECT_EQ(frame.pads[0].buttons, 1u << 1) << "B";
  EXPECT_EQ(frame.pads[9].buttons, 1u << 1);

  SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, 0);
  while (vexa::platform::pump_events(false, 0) > 0) {
  }
  live.poll(frame);
  EXPECT_EQ(frame.pads[0].buttons, 0u);
  vexa::platform::shutdown();
  live.poll(frame);  // the window's side is gone: nothing breaks
  EXPECT_EQ(frame.pads[0].buttons, 0u);
}

TEST(LiveInputWindow, KeysThePumpSawReachLiveInput) {
  vexa::testing::LogCapture log(vexa::log::kInfo);
  vexa::platform::WindowOptions options;
  options.width = 320;
  options.height = 180;
  options.hidden = true;
  ASSERT_TRUE(open_test_window(options)) << "needs a display (xvfb-run): " << SDL_GetError();
  while (vexa::platform::pump_events(false, 0) > 0) {
  }
  vexa::hid::LiveInput live;
  vexa::hid::InputFrame frame;
  live.poll(frame);
  EXPECT_EQ(log.count("keyboard seen"), 0);

  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.keysym.scancode = SDL_SCANCODE_W;
  ASSERT_EQ(SDL_PushEvent(&key), 1);
  while (vexa::platform::pump_events(false, 0) > 0) {
  }
  live.poll(frame);
  live.poll(frame);
  EXPECT_EQ(log.count("keyboard seen: window "), 1);
  vexa::platform::shutdown();
}

}  // namespace
