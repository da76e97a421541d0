#include "window/platform.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "runtime/window/test_window.h"
#include "runtime/kernel/log_capture.h"
#include "runtime/support/command_output.h"

namespace {

using vexa::platform::HostEvent;
using vexa::platform::HostEventKind;

std::vector<HostEvent> drain() {
  std::vector<HostEvent> out(vexa::platform::kHostEventRingSize);
  out.resize(vexa::platform::take_events(out.data(), out.size()));
  return out;
}

void push(SDL_Event event) { ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError(); }

std::uint8_t kind(HostEventKind k) { return static_cast<std::uint8_t>(k); }

// A hidden window with every event it brought along handled and dropped.
class Window : public testing::Test {
 protected:
  void SetUp() override {
    vexa::platform::WindowOptions options;
    options.width = 640;
    options.height = 360;
    options.hidden = true;
    ASSERT_TRUE(open_test_window(options)) << "needs a display (xvfb-run): " << SDL_GetError();
    while (vexa::platform::pump_events(false, 0) > 0) {
    }
    drain();
    vexa::platform::take_mouse_motion();
  }
  void TearDown() override { vexa::platform::shutdown(); }
  LogCapture log;
};

TEST(PlatformStart, InitReportsTheSdlVersionAndTheWindowItsSize) {
  LogCapture log;
  vexa::platform::InitOptions init;
  ASSERT_TRUE(vexa::platform::init(init));
  EXPECT_TRUE(vexa::platform::init(init));  // later calls succeed at once
  const std::string version = command_output("sdl2-config --version");
  ASSERT_FALSE(version.empty());
  EXPECT_TRUE(log.has_text("SDL " + version + " initialised (gamepads on)"));
  EXPECT_EQ(log.count("initialised ("), 1u);

  vexa::platform::WindowOptions options;
  options.width = 1280;
  options.height = 720;
  ASSERT_TRUE(open_test_window(options));
  EXPECT_TRUE(log.has_text("window 1280x720, pixels 1280x720, density 1.00"));
  EXPECT_TRUE(vexa::platform::has_window());
  EXPECT_TRUE(vexa::platform::window_shown());
  int w = 0, h = 0;
  vexa::platform::window_pixel_size(&w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  EXPECT_NE(vexa::platform::native_window(), nullptr);
  EXPECT_NE(vexa::platform::native_instance(), nullptr);
  EXPECT_STREQ(SDL_GetWindowTitle(vexa::platform::sdl_window()), "vexa");
  vexa::platform::set_window_title("Tarnwick");
  EXPECT_STREQ(SDL_GetWindowTitle(vexa::platform::sdl_window()), "Tarnwick");

  vexa::platform::shutdown();
  EXPECT_TRUE(log.has_text("shutdown"));
  EXPECT_FALSE(vexa::platform::initialised());
  EXPECT_FALSE(vexa::platform::has_window());
  EXPECT_EQ(vexa::platform::native_window(), nullptr);
  EXPECT_EQ(vexa::platform::pump_events(false, 0), 0);
}

TEST(PlatformStart, TheHiddenSettingHidesTheWindow) {
  LogCapture log;
  vexa::config::load_text("[gfx]\nhidden = 1\n");
  vexa::platform::WindowOptions options;
  options.width = 1280;
  options.height = 720;
  ASSERT_TRUE(open_test_window(options));  // initialises SDL itself
  EXPECT_TRUE(log.has_text("window 1280x720, pixels 1280x720, density 1.00 (hidden)"));
  EXPECT_FALSE(vexa::platform::window_shown());
  EXPECT_GE(log.count("initialised (gamepads on)"), 1u);
  vexa::platform::shutdown();
}

TEST(PlatformStart, WithoutADisplayInitFailsWithSdlsReason) {
  LogCapture log;
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  setenv("SDL_VIDEODRIVER", "x11", 1);
  vexa::platform::InitOptions init;
  EXPECT_FALSE(vexa::platform::init(init));
  EXPECT_FALSE(vexa::platform::initialised());
  EXPECT_EQ(log.matching("SDL_Init failed: ").size(), 1u);
  vexa::platform::WindowOptions options;
  EXPECT_FALSE(vexa::platform::create_window(options));
  EXPECT_EQ(vexa::platform::pump_events(false, 0), 0);
  unsetenv("SDL_VIDEODRIVER");
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
}

TEST_F(Window, PumpCountsEveryEventAndPushesOnlyThoseWithARecord) {
  EXPECT_EQ(vexa::platform::pump_events(false, 0), 0);
  EXPECT_TRUE(drain().empty());

  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.keysym.scancode = SDL_SCANCODE_W;
  key.key.keysym.sym = SDLK_w;
  key.key.keysym.mod = KMOD_LSHIFT;
  key.key.repeat = 1;
  key.key.timestamp = 1234;
  SDL_Event moved{};
  moved.type = SDL_WINDOWEVENT;
  moved.window.event = SDL_WINDOWEVENT_MOVED;
  moved.window.windowID = SDL_GetWindowID(vexa::platform::sdl_window());
  SDL_Event wheel{};
  wheel.type = SDL_MOUSEWHEEL;
  wheel.wheel.preciseX = 0.5f;
  wheel.wheel.preciseY = -2.0f;
  push(key);
  push(moved);
  push(wheel);
  EXPECT_EQ(vexa::platform::pump_events(false, 0), 3);
  const auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, kind(HostEventKind::key_down));
  EXPECT_EQ(events[0].flag, 1);
  EXPECT_EQ(events[0].modifiers, KMOD_LSHIFT);
  EXPECT_EQ(events[0].payload.key.scancode, static_cast<std::uint32_t>(SDL_SCANCODE_W));
  EXPECT_EQ(events[0].payload.key.keycode, static_cast<std::uint32_t>(SDLK_w));
  EXPECT_EQ(events[1].kind, kind(HostEventKind::mouse_wheel));
  EXPECT_FLOAT_EQ(events[1].payload.wheel.x, 0.5f);
  EXPECT_FLOAT_EQ(events[1].payload.wheel.y, -2.0f);
  // Event times are SDL's milliseconds in nanoseconds, on the ticks_ns clock.
  EXPECT_GT(events[0].timestamp_ns, 0u);
  EXPECT_EQ(events[0].timestamp_ns % 1'000'000u, 0u);
  EXPECT_LE(events[0].timestamp_ns, vexa::platform::ticks_ns());
}

TEST_F(Window, WaitingPumpReturnsOnTimeoutOrTheFirstEvent) {
  const std::uint64_t start = vexa::platform::ticks_ns();
  EXPECT_EQ(vexa::platform::pump_events(true, 30), 0);
  EXPECT_GE(vexa::platform::ticks_ns() - start, 20'000'000u);
  SDL_Event focus{};
  focus.type = SDL_WINDOWEVENT;
  focus.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
  push(focus);
  EXPECT_EQ(vexa::platform::pump_events(true, -1), 1);
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, kind(HostEventKind::focus_lost));
}

TEST_F(Window, TextIsCutToFifteenBytesOnACharacterBoundary) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"abcdefghijklmnopqrst", "abcdefghijklmno"},          // 20 ASCII bytes: the first 15
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},      // byte 16 continues a character: cut after 14
      {"abcdefghijklm\xE2\x82\xAC", "abcdefghijklm"},        // a 3-byte character over the limit
      {"short \xC3\xA9", "short \xC3\xA9"},                   // short text as it is
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80", ""},  // no boundary at all
  };
  for (const Case& c : cases) {
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    std::strncpy(text.text.text, c.text, sizeof text.text.text - 1);
    push(text);
  }
  EXPECT_EQ(vexa::platform::pump_events(false, 0), static_cast<int>(std::size(cases)));
  const auto events = drain();
  ASSERT_EQ(events.size(), std::size(cases));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, kind(HostEventKind::text));
    EXPECT_STREQ(events[i].payload.text, cases[i].expected) << i;
  }
}

TEST_F(Window, ACloseRequestQuitsLikeAQuitEvent) {
  EXPECT_FALSE(vexa::platform::quit_requested());
  SDL_Event close{};
  close.type = SDL_WINDOWEVENT;
  close.window.event = SDL_WINDOWEVENT_CLOSE;
  push(close);
  EXPECT_EQ(vexa::platform::pump_events(false, 0), 1);
  EXPECT_TRUE(vexa::platform::quit_requested());
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, kind(HostEventKind::quit));

  vexa::platform::clear_quit();
  EXPECT_FALSE(vexa::platform::quit_requested());
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  push(quit);
  EXPECT_EQ(vexa::platform::pump_events(false, 0), 1);
  EXPECT_TRUE(vexa::platform::quit_requested());
  events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, kind(HostEventKind::quit));
  vexa::platform::clear_quit();
  vexa::platform::request_quit();
  EXPECT_TRUE(vexa::platform::quit_requested());
}

TEST_F(Window, RelativeMotionReachesTheAccumulator) {
  SDL_Event motion{};
  motion.type = SDL_MOUSEMOTION;
  motion.motion.xrel = 3;
  motion.motion.yrel = -2;
  motion.motion.x = 100;
  motion.motion.y = 50;
  // Outside relative mode the motion is an event only.
  push(motion);
  EXPECT_EQ(vexa::platform::pump_events(false, 0), 1);
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].flag, 0);
  EXPECT_EQ(vexa::platform::take_mouse_motion().events, 0u);

  ASSERT_TRUE(vexa::platform::set_relative_mouse(true));
  EXPECT_TRUE(vexa::platform::relative_mouse());
  while (vexa::platform::pump_events(false, 0) > 0) {
  }
  drain();
  vexa::platform::take_mouse_motion();
  push(motion);
  EXPECT_EQ(vexa::platform::pump_events(false, 0), 1);
  events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, kind(HostEventKind::mouse_motion));
  EXPECT_EQ(events[0].flag, 1);
  EXPECT_FLOAT_EQ(events[0].payload.motion.dx, 3.0f);
  EXPECT_FLOAT_EQ(events[0].payload.motion.dy, -2.0f);
  EXPECT_FLOAT_EQ(events[0].payload.motion.x, 100.0f);  // density 1 under Xvfb
  EXPECT_FLOAT_EQ(events[0].payload.motion.y, 50.0f);
  const auto sum = vexa::platform::take_mouse_motion();
  EXPECT_EQ(sum.dx, 3.0);
  EXPECT_EQ(sum.dy, -2.0);
  EXPECT_EQ(sum.events, 1u);
  EXPECT_TRUE(vexa::platform::set_relative_mouse(false));
  EXPECT_TRUE(vexa::platform::mouse_unaccelerated());
}

TEST_F(Window, MouseButtonsCarryButtonClicksPositionAndModifiers) {
  SDL_Event down{};
  down.type = SDL_MOUSEBUTTONDOWN;
  down.button.button = SDL_BUTTON_RIGHT;
  down.button.clicks = 2;
  down.button.x = 7;
  down.button.y = 9;
  SDL_Event up = down;
  up.type = SDL_MOUSEBUTTONUP;
  push(down);
  push(up);
  EXPECT_EQ(vexa::platform::pump_events(false, 0), 2);
  const auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, kind(HostEventKind::mouse_button_down));
  EXPECT_EQ(events[1].kind, kind(HostEventKind::mouse_button_up));
  EXPECT_EQ(events[0].payload.button.button, SDL_BUTTON_RIGHT);
  EXPECT_EQ(events[0].payload.button.clicks, 2);
  EXPECT_FLOAT_EQ(events[0].payload.button.x, 7.0f);
  EXPECT_FLOAT_EQ(events[0].payload.button.y, 9.0f);
  EXPECT_EQ(events[0].modifiers, static_cast<std::uint16_t>(SDL_GetModState()));
}

struct RumbleSeen {
  int calls = 0;
  Uint16 low = 0, high = 0;
};
int SDLCALL record_rumble(void* user, Uint16 low, Uint16 high) {
  auto* seen = static_cast<RumbleSeen*>(user);
  ++seen->calls;
  seen->low = low;
  seen->high = high;
  return 0;
}

// A virtual pad: an Xbox One or a console pro controller by vendor and product.
int attach_pad(std::uint16_t vendor, std::uint16_t product, const char* name, RumbleSeen* rumble = nullptr) {
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.vendor_id = vendor;
  desc.product_id = product;
  desc.name = name;
  if (rumble) {
    desc.userdata = rumble;
    desc.Rumble = &record_rumble;
  }
  return SDL_JoystickAttachVirtualEx(&desc);
}

TEST_F(Window, GamepadsAreOpenedListedAndClosedOnce) {
  const int index = attach_pad(0x045e, 0x02ea, "Test Xbox pad");
  ASSERT_GE(index, 0) << SDL_GetError();
  const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
  ASSERT_GE(id, 0);
  while (vexa::platform::pump_events(false, 0) > 0) {
  }
  auto events = drain();
  const auto count_kind = [&](HostEventKind k) {
    return std::count_if(events.begin(), events.end(), [&](const HostEvent& e) { return e.kind == kind(k); });
  };
  // Opening may also report the pad's resting axes.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, kind(HostEventKind::gamepad_added));
  EXPECT_EQ(events[0].payload.gamepad.id, static_cast<std::uint32_t>(id));
  EXPECT_EQ(count_kind(HostEventKind::gamepad_added), 1);
  for (const HostEvent& e : events) EXPECT_TRUE(e.kind == kind(HostEventKind::gamepad_added) || e.kind == kind(HostEventKind::gamepad_axis)) << int(e.kind);
  ASSERT_EQ(vexa::platform::gamepad_count(), 1u);
  vexa::platform::GamepadInfo info;
  ASSERT_EQ(vexa::platform::copy_gamepads(&info, 1), 1u);
  EXPECT_EQ(info.id, static_cast<std::uint32_t>(id));
  EXPECT_STREQ(info.name, SDL_GameControllerNameForIndex(index));
  EXPECT_EQ(info.family, 1);  // Xbox
  EXPECT_EQ(log.count("gamepad " + std::to_string(id) + " added: \""), 1u);
  EXPECT_EQ(log.count("gamepad " + std::to_string(id) + " sensors: accel=0 gyro=0 labels=0123"), 1u);

  // Button state, axes and labels of the open pad.
  SDL_Joystick* joystick = SDL_JoystickFromInstanceID(id);
  ASSERT_NE(joystick, nullptr);
  SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_B, 1);
  SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, 12345);
  while (vexa::platform::pump_events(false, 0) > 0) {
  }
  events = drain();
  bool saw_button = false, saw_axis = false;
  for (const HostEvent& e : events) {
    if (e.kind == kind(HostEventKind::gamepad_button_down)) {
      saw_button = e.payload.gamepad_button.button == SDL_CONTROLLER_BUTTON_B &&
                   e.payload.gamepad_button.id == static_cast<std::uint32_t>(id);
    }
    if (e.kind == kind(HostEventKind::gamepad_axis))
      saw_axis = e.payload.gamepad_axis.value == 12345 && e.payload.gamepad_axis.axis == SDL_CONTROLLER_AXIS_LEFTX;
  }
  EXPECT_TRUE(saw_button);
  EXPECT_TRUE(saw_axis);
  vexa::platform::GamepadState state;
  ASSERT_TRUE(vexa::platform::gamepad_labels(id, &state));
  EXPECT_EQ(state.buttons, 1u << SDL_CONTROLLER_BUTTON_B);
  EXPECT_EQ(state.axes[SDL_CONTROLLER_AXIS_LEFTX], 12345);
  EXPECT_EQ(std::vector<int>(state.labels, state.labels + 4), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_NE(state.raw_buttons, 0u);
  EXPECT_FALSE(vexa::platform::gamepad_labels(id + 100, &state));
  EXPECT_FALSE(vexa::platform::gamepad_labels(id, nullptr));
  float accel[3], gyro[3];
  EXPECT_FALSE(vexa::platform::gamepad_motion(id, accel, gyro));  // the virtual pad has no sensors
  EXPECT_FALSE(vexa::platform::rumble(id + 100, 1, 1, 10));

  // An added event for a pad already open, and a removed one for a pad never opened.
  SDL_Event again{};
  again.type = SDL_CONTROLLERDEVICEADDED;
  again.cdevice.which = index;
  push(again);
  SDL_Event stranger{};
  stranger.type = SDL_CONTROLLERDEVICEREMOVED;
  stranger.cdevice.which = id + 100;
  push(stranger);
  EXPECT_EQ(vexa::platform::pump_events(false, 0), 2);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(vexa::platform::gamepad_count(), 1u);
  EXPECT_EQ(log.count(" added: \""), 1u);

  ASSERT_EQ(SDL_JoystickDetachVirtual(index), 0);
  while (vexa::platform::pump_events(false, 0) > 0) {
  }
  // SDL releases the held button and centres the stick first.
  events = drain();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, kind(HostEventKind::gamepad_removed));
  EXPECT_EQ(events.back().payload.gamepad.id, static_cast<std::uint32_t>(id));
  EXPECT_EQ(count_kind(HostEventKind::gamepad_removed), 1);
  EXPECT_EQ(vexa::platform::gamepad_count(), 0u);
  EXPECT_TRUE(log.has_text("gamepad " + std::to_string(id) + " removed"));
  EXPECT_FALSE(vexa::platform::gamepad_labels(id, &state));
}

TEST_F(Window, RumbleReachesAPadThatCanRumble) {
  RumbleSeen seen;
  const int index = attach_pad(0x045e, 0x02ea, "Rumbling pad", &seen);
  ASSERT_GE(index, 0) << SDL_GetError();
  const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
  while (vexa::platform::pump_events(false, 0) > 0) {
  }
  vexa::platform::GamepadInfo info;
  ASSERT_EQ(vexa::platform::copy_gamepads(&info, 1), 1u);
  EXPECT_EQ(info.rumble, 1);
  EXPECT_EQ(info.gyro, 0);
  EXPECT_EQ(log.count("kind=Xbox rumble=1 gyro=0"), 1u);
  EXPECT_TRUE(vexa::platform::rumble(id, 0x1234, 0xABCD, 100));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.low, 0x1234);
  EXPECT_EQ(seen.high, 0xABCD);
  // Shutdown closes the pad and takes it out of the table.
  vexa::platform::shutdown();
  EXPECT_EQ(vexa::platform::gamepad_count(), 0u);
}

TEST_F(Window, FaceLabelsFollowThePadLayout) {
  struct Case {
    std::uint16_t vendor, product;
    int family;
    std::vector<int> labels;
  };
  const Case cases[] = {
      {0x045e, 0x02ea, 1, {0, 1, 2, 3}},  // Xbox One
      {0x054c, 0x09cc, 2, {0, 1, 2, 3}},  // PlayStation 4
      {0x057e, 0x2009, 3, {1, 0, 3, 2}},  // the console's pro controller: A/B and X/Y swapped
  };
  for (const Case& c : cases) {
    const int index = attach_pad(c.vendor, c.product, "Test pad");
    ASSERT_GE(index, 0) << SDL_GetError();
    const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
    while (vexa::platform::pump_events(false, 0) > 0) {
    }
    EXPECT_EQ(vexa::platform::gamepad_kind(static_cast<std::uint32_t>(id)), c.family) << c.product;
    vexa::platform::GamepadState state;
    ASSERT_TRUE(vexa::platform::gamepad_labels(id, &state));
    EXPECT_EQ(std::vector<int>(state.labels, state.labels + 4), c.labels) << c.product;
    SDL_JoystickDetachVirtual(index);
    while (vexa::platform::pump_events(false, 0) > 0) {
    }
  }
  drain();
}

TEST_F(Window, RefusedFullscreenStatesAndDisplayTexts) {
  EXPECT_FALSE(vexa::platform::set_fullscreen(5, 0, 0, 0));
  EXPECT_EQ(log.matching("set_fullscreen(5) refused: ").size(), 1u);
  EXPECT_EQ(vexa::platform::fullscreen_state(), 0);

  char text[128];
  std::memset(text, 'x', sizeof text);
  EXPECT_FALSE(vexa::platform::list_displays(0, text, sizeof text));
  EXPECT_STREQ(text, "");
  const int count = vexa::platform::display_count();
  ASSERT_GE(count, 1);
  std::memset(text, 'x', sizeof text);
  EXPECT_FALSE(vexa::platform::list_displays(count + 1, text, sizeof text));
  EXPECT_STREQ(text, "");
  EXPECT_FALSE(vexa::platform::list_displays(1, nullptr, 10));
  EXPECT_FALSE(vexa::platform::list_displays(1, text, 0));
  ASSERT_TRUE(vexa::platform::list_displays(1, text, sizeof text));
  EXPECT_EQ(std::string(text).rfind("1: ", 0), 0u) << text;
  char tiny[4];
  ASSERT_TRUE(vexa::platform::list_displays(1, tiny, sizeof tiny));
  EXPECT_STREQ(tiny, "1: ");

  EXPECT_EQ(vexa::platform::current_display(), 1);
  EXPECT_TRUE(vexa::platform::move_to_display(1));
  EXPECT_FALSE(vexa::platform::move_to_display(count + 1));
  EXPECT_TRUE(vexa::platform::center_window());
  EXPECT_TRUE(vexa::platform::set_window_size(320, 200));
}

TEST_F(Window, FullscreenEnterAndLeaveBecomeEvents) {
  const auto fullscreen_events = [] {
    std::vector<HostEvent> out;
    for (const HostEvent& e : drain())
      if (e.kind == kind(HostEventKind::fullscreen_changed)) out.push_back(e);
    return out;
  };
  ASSERT_TRUE(vexa::platform::set_fullscreen(1, 0, 0, 0));
  EXPECT_EQ(vexa::platform::fullscreen_state(), 1);
  while (vexa::platform::pump_events(false, 0) > 0) {
  }
  auto events = fullscreen_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].flag, 1);
  int w = 0, h = 0;
  vexa::platform::window_pixel_size(&w, &h);
  EXPECT_EQ(events[0].payload.size.width, w);
  EXPECT_EQ(events[0].payload.size.height, h);

  ASSERT_TRUE(vexa::platform::set_fullscreen(0, 0, 0, 0));
  EXPECT_EQ(vexa::platform::fullscreen_state(), 0);
  while (vexa::platform::pump_events(false, 0) > 0) {
  }
  events = fullscreen_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].flag, 0);

  // Exclusive in the desktop's mode; a mode no display offers is refused.
  ASSERT_TRUE(vexa::platform::set_fullscreen(2, 0, 0, 0));
  EXPECT_EQ(vexa::platform::fullscreen_state(), 2);
  ASSERT_TRUE(vexa::platform::set_fullscreen(0, 0, 0, 0));
  EXPECT_FALSE(vexa::platform::set_fullscreen(2, 100000, 100000, 60.0f));
  EXPECT_EQ(log.matching("set_fullscreen(2) refused: ").size(), 1u);
  EXPECT_EQ(vexa::platform::fullscreen_state(), 0);
}

// Bounded random-input driver: events of every handled type with arbitrary
// payload bytes go through the pump; each must come out as a well-formed
// record or not at all.
TEST_F(Window, ArbitraryEventPayloadsNeverBreakThePump) {
  const Uint32 types[] = {SDL_QUIT,           SDL_WINDOWEVENT,         SDL_KEYDOWN,         SDL_KEYUP,
                          SDL_TEXTINPUT,      SDL_MOUSEMOTION,         SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP,
                          SDL_MOUSEWHEEL,     SDL_CONTROLLERDEVICEADDED, SDL_CONTROLLERDEVICEREMOVED,
                          SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLERBUTTONUP, SDL_CONTROLLERAXISMOTION};
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  const auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  int pushed = 0;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 50; ++i) {
      SDL_Event e;
      auto* bytes = reinterpret_cast<unsigned char*>(&e);
      for (std::size_t b = 0; b < sizeof e; ++b) bytes[b] = static_cast<unsigned char>(next());
      e.type = types[next() % std::size(types)];
      if (SDL_PushEvent(&e) == 1) ++pushed;
    }
    int handled = 0;
    for (int n; (n = vexa::platform::pump_events(false, 0)) > 0;) handled += n;
    EXPECT_GE(handled, 1);
    for (const HostEvent& e : drain()) {
      ASSERT_GE(e.kind, 1);
      ASSERT_LE(e.kind, 19);
      if (e.kind == kind(HostEventKind::text)) {
        ASSERT_LT(strnlen(e.payload.text, sizeof e.payload.text), sizeof e.payload.text);
      }
    }
  }
  EXPECT_GT(pushed, 1000);
  EXPECT_EQ(vexa::platform::gamepad_count(), 0u);  // no pad was really there to open
}

TEST(PlatformWithoutWindow, AnswersNothingAndTouchesNothing) {
  EXPECT_FALSE(vexa::platform::has_window());
  EXPECT_FALSE(vexa::platform::set_fullscreen(1, 0, 0, 0));
  EXPECT_EQ(vexa::platform::fullscreen_state(), 0);
  EXPECT_FALSE(vexa::platform::set_relative_mouse(true));
  EXPECT_FALSE(vexa::platform::set_window_size(10, 10));
  EXPECT_FALSE(vexa::platform::center_window());
  EXPECT_FALSE(vexa::platform::move_to_display(1));
  EXPECT_EQ(vexa::platform::current_display(), 0);
  EXPECT_EQ(vexa::platform::display_refresh_hz(), 0.0f);
  int w = -1, h = -1;
  vexa::platform::window_pixel_size(&w, &h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  vexa::platform::window_pixel_size(nullptr, nullptr);
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  EXPECT_FALSE(vexa::platform::create_vulkan_surface(reinterpret_cast<VkInstance>(1), &surface));
  EXPECT_EQ(vexa::platform::pump_events(true, 5), 0);  // not initialised
}

}  // namespace
