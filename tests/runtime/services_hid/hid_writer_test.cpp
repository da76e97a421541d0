// The hid shared-memory layout and one writer tick at a time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <atomic>
#include <thread>

#include "input_test_support.h"

namespace vexa::services {
namespace {

using test::common_lifo;
using test::npad;
using test::six_axis_lifo;

void configure(bool npad = true, std::uint32_t styles = 0x1F, std::uint32_t entries = 0x1FF) {
  HidState& s = hid_state();
  std::lock_guard lock(s.lock);
  s.npad_active = npad;
  s.supported_styles = styles;
  s.supported_entries = entries;
}

// The newest entry of a ring: (sequence, pointer to it).
std::uint64_t newest(const test::HostSharedMemory& b, std::uint64_t ring, std::uint64_t entry_size) {
  return ring + 0x20 + b.at<std::uint64_t>(ring + 0x10) * entry_size;
}

struct Common {
  std::uint64_t sampling, buttons;
  std::int32_t lx, ly, rx, ry;
  std::uint32_t attributes;
};

Common common_state(const test::HostSharedMemory& b, unsigned entry, unsigned k) {
  const std::uint64_t e = newest(b, common_lifo(entry, k), 48);
  return {b.at<std::uint64_t>(e + 8),  b.at<std::uint64_t>(e + 0x10), b.at<std::int32_t>(e + 0x18),
          b.at<std::int32_t>(e + 0x1C), b.at<std::int32_t>(e + 0x20),  b.at<std::int32_t>(e + 0x24),
          b.at<std::uint32_t>(e + 0x28)};
}

TEST(HidLayout, FreshBlockAndRingArithmetic) {
  test::HostSharedMemory b;
  for (std::uint64_t ring : {0x0ull, 0x400ull, 0x3400ull, 0x3800ull}) EXPECT_EQ(b.at<std::uint64_t>(ring + 8), 17u);
  for (unsigned e = 0; e < 10; ++e) {
    for (unsigned k = 0; k < 7; ++k) EXPECT_EQ(b.at<std::uint64_t>(common_lifo(e, k) + 8), 17u);
    for (unsigned k = 0; k < 6; ++k) EXPECT_EQ(b.at<std::uint64_t>(six_axis_lifo(e, k) + 8), 17u);
  }
  EXPECT_EQ(b.at<std::uint32_t>(0x3E200), 0u);
  EXPECT_EQ(b.at<std::uint32_t>(0x3E204), 1u);
  EXPECT_EQ(b.at<std::uint32_t>(0x3E20C), 1u);
  EXPECT_EQ(b.at<std::uint64_t>(0x20), 0u);  // the 0xCC fill is gone

  {
    HidState& s = hid_state();
    std::lock_guard lock(s.lock);
    s.debug_pad_active = true;
  }
  write_hid_shared_memory();
  EXPECT_EQ(b.at<std::uint64_t>(0x10), 1u);
  EXPECT_EQ(b.at<std::uint64_t>(0x18), 1u);
  EXPECT_EQ(b.at<std::uint64_t>(0x20 + 40), 2u);      // sequence
  EXPECT_EQ(b.at<std::uint64_t>(0x20 + 40 + 8), 1u);  // sampling
  for (int i = 1; i < 20; ++i) write_hid_shared_memory();
  EXPECT_EQ(b.at<std::uint64_t>(0x18), 16u);
  EXPECT_EQ(b.at<std::uint64_t>(0x10), 20u % 17);
  const std::uint64_t e = newest(b, 0, 40);
  EXPECT_EQ(b.at<std::uint64_t>(e), 40u);
  EXPECT_EQ(b.at<std::uint64_t>(e + 8), 20u);
}

TEST(HidLayout, ATailTheGuestOverwroteStaysInsideTheRing) {
  test::HostSharedMemory b;
  {
    HidState& s = hid_state();
    std::lock_guard lock(s.lock);
    s.debug_pad_active = true;
  }
  const std::uint64_t bad = 0xFFFFFFFFFFFFull;
  std::memcpy(b.data + 0x10, &bad, 8);
  write_hid_shared_memory();
  EXPECT_LT(b.at<std::uint64_t>(0x10), 17u);
  EXPECT_EQ(b.at<std::uint64_t>(0x400 + 8), 17u);  // the next block is untouched
}

// Player 1 on a full-key controller, A held, left stick fully left (beyond
// the range the game reads).
void player_one_holds_a(test::ActiveSource& source) {
  source.edit([](hid::InputFrame& f) {
    f.pads[0].connected = 1;
    f.pads[0].style = 1;
    f.pads[0].buttons = 0x1;
    f.pads[0].lx = -32768;
    f.pads[0].acceleration[0] = 0.5f;
  });
  configure();
}

TEST(HidWriter, OneTickWithAFullKeyPad) {
  test::LogCapture log;
  test::use_settings("");
  test::HostSharedMemory b;
  test::ActiveSource source;
  player_one_holds_a(source);
  auto event = hid_state().style_events[0];
  write_hid_shared_memory();

  EXPECT_EQ(b.at<std::uint32_t>(npad(0)), 0x1u);
  EXPECT_EQ(b.at<std::uint32_t>(npad(0) + 0x4), 0u);
  EXPECT_EQ(b.at<std::uint32_t>(npad(0) + 0xC), 0xFF323232u);
  EXPECT_EQ(b.at<std::uint32_t>(npad(0) + 0x10), 0xFFFFFFFFu);
  EXPECT_EQ(b.at<std::uint32_t>(npad(0) + 0x20), 0xFF323232u);
  EXPECT_EQ(b.at<std::uint32_t>(npad(0) + 0x4188), 0x1u);
  EXPECT_EQ(b.at<std::uint64_t>(npad(0) + 0x4190), 0x6838u);
  for (std::uint64_t off : {0x419Cull, 0x41A0ull, 0x41A4ull}) EXPECT_EQ(b.at<std::uint32_t>(npad(0) + off), 4u);

  for (unsigned k : {0u, 6u}) {
    const Common c = common_state(b, 0, k);
    EXPECT_EQ(c.buttons, 0x10001u) << k;
    EXPECT_EQ(c.lx, -32767) << k;
    EXPECT_EQ(c.attributes, 0x3u) << k;
    EXPECT_EQ(c.sampling, 1u) << k;
  }
  for (unsigned k = 1; k <= 5; ++k) {
    const Common c = common_state(b, 0, k);
    EXPECT_EQ(c.buttons, 0u) << k;
    EXPECT_EQ(c.lx, 0) << k;
    EXPECT_EQ(c.attributes, 0u) << k;
    EXPECT_EQ(b.at<std::uint64_t>(common_lifo(0, k) + 0x18), 1u) << k;  // pushed all the same
  }
  const std::uint64_t six = newest(b, six_axis_lifo(0, 0), 104);
  EXPECT_EQ(b.at<std::uint64_t>(six + 8), 5'000'000u);
  EXPECT_EQ(b.at<float>(six + 0x18), 0.5f);
  EXPECT_EQ(b.at<float>(six + 0x20), -1.0f);
  EXPECT_EQ(b.at<float>(six + 0x3C), 1.0f);
  EXPECT_EQ(b.at<std::uint32_t>(six + 0x60), 1u);
  const std::uint64_t six1 = newest(b, six_axis_lifo(0, 1), 104);
  EXPECT_EQ(b.at<std::uint64_t>(six1 + 8), 0u);
  EXPECT_EQ(b.at<std::uint32_t>(six1 + 0x60), 0u);

  EXPECT_EQ(log.count("npad entry 0: style tag 0x0 -> 0x1 (source connected style tag 0x1, supported styles 0x1f, "
                      "supported entries 0x1ff)"),
            1);
  EXPECT_TRUE(kernel::event_signalled(*event));
  EXPECT_EQ(log.count("OUT OF RANGE, clamped; 1 of 1 samples so far, 1 lines shown"), 1);
  EXPECT_EQ(hid_connected_players(), 1u);

  kernel::clear_event(*event);
  write_hid_shared_memory();
  EXPECT_FALSE(kernel::event_signalled(*event));  // no style change, no signal
  EXPECT_EQ(log.count("npad entry 0:"), 1);
  EXPECT_EQ(log.count("OUT OF RANGE"), 1);  // the next line waits two seconds
  EXPECT_EQ(common_state(b, 0, 0).sampling, 2u);
}

TEST(HidWriter, AllLifosSwitchWritesEverySevenCommonRings) {
  test::LogCapture log;
  test::use_settings("[hid]\nall_lifos = true\n");
  test::HostSharedMemory b;
  test::ActiveSource source;
  source.edit([](hid::InputFrame& f) {
    f.pads[0].connected = 1;
    f.pads[0].buttons = 0x1;
  });
  configure();
  write_hid_shared_memory();
  for (unsigned k = 0; k < 7; ++k) EXPECT_EQ(common_state(b, 0, k).buttons, 0x1u) << k;
}

TEST(HidWriter, StylesEntriesAndDocking) {
  test::LogCapture log;
  test::HostSharedMemory b;
  test::ActiveSource source;
  source.edit([](hid::InputFrame& f) {
    f.pads[0].connected = 1;
    f.pads[0].style = 1;
    f.pads[9].connected = 1;
    f.pads[9].style = 2;
    f.pads[8].connected = 1;
    f.pads[8].style = 3;
    f.pads[8].acceleration[1] = 2.0f;
    f.pads[2].connected = 1;
    f.pads[2].style = 7;  // no style
  });
  struct Case {
    const char* ini;
    std::uint32_t styles, entries;
    std::uint32_t tags[10];
  };
  const Case cases[] = {
      {"", 0x1F, 0x1FF, {0x1, 0, 0, 0, 0, 0, 0, 0, 0x0, 0}},                                  // docked: no handheld
      {"[am]\noperation_mode = handheld\n", 0x1F, 0x1FF, {0x1, 0, 0, 0, 0, 0, 0, 0, 0x2, 0}},  // undocked
      {"[am]\noperation_mode = handheld\n", 0x1F, 0x3FF, {0x1, 0, 0, 0, 0, 0, 0, 0, 0x2, 0x4}},
      {"[am]\noperation_mode = handheld\n", 0x1, 0x3FF, {0x1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},  // full key only
      {"[am]\noperation_mode = handheld\n", 0x1F, 0x0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    test::use_settings(c.ini);
    configure(true, c.styles, c.entries);
    write_hid_shared_memory();
    for (unsigned e = 0; e < 10; ++e) {
      EXPECT_EQ(b.at<std::uint32_t>(npad(e)), c.tags[e]) << c.ini << " entry " << e;
      if (c.tags[e] == 0) {
        EXPECT_EQ(common_state(b, e, 6).attributes, 0u) << e;
      }
    }
  }
  // Joy dual motion goes to six-axis rings 2 and 3 of entry 9 (the other pad).
  test::use_settings("");
  configure(true, 0x1F, 0x3FF);
  write_hid_shared_memory();
  EXPECT_EQ(b.at<std::uint32_t>(npad(9) + 0x4188), 0x30u);
  EXPECT_EQ(common_state(b, 9, 2).attributes, 0x15u);
  for (unsigned k = 0; k < 6; ++k) {
    const std::uint64_t e = newest(b, six_axis_lifo(9, k), 104);
    const bool mine = k == 2 || k == 3;
    EXPECT_EQ(b.at<float>(e + 0x1C), mine ? 2.0f : 0.0f) << k;
    EXPECT_EQ(b.at<std::uint64_t>(e + 8), mine ? 5'000'000u : 0u) << k;
  }
}

TEST(HidWriter, StyleChangeToNoneClearsTypeAndKeepsColours) {
  test::LogCapture log;
  test::HostSharedMemory b;
  test::ActiveSource source;
  source.edit([](hid::InputFrame& f) {
    f.pads[1].connected = 1;
    f.pads[1].style = 4;
    f.pads[1].body_color = 0xFF0000FF;
  });
  configure();
  write_hid_shared_memory();
  EXPECT_EQ(b.at<std::uint32_t>(npad(1)), 0x8u);
  EXPECT_EQ(b.at<std::uint32_t>(npad(1) + 0x4), 1u);
  EXPECT_EQ(b.at<std::uint64_t>(npad(1) + 0x4190), 0x5038u);
  auto event = hid_state().style_events[1];
  kernel::clear_event(*event);
  source.edit([](hid::InputFrame& f) { f.pads[1].style = 0; });
  write_hid_shared_memory();
  write_hid_shared_memory();
  EXPECT_EQ(b.at<std::uint32_t>(npad(1)), 0u);
  EXPECT_EQ(b.at<std::uint32_t>(npad(1) + 0x4188), 0u);
  EXPECT_EQ(b.at<std::uint64_t>(npad(1) + 0x4190), 0u);
  EXPECT_EQ(b.at<std::uint32_t>(npad(1) + 0xC), 0xFF0000FFu);
  EXPECT_EQ(b.at<std::uint32_t>(npad(1) + 0x4), 1u);
  EXPECT_EQ(log.count("npad entry 1: style tag 0x8 -> 0x0 (source connected style tag 0x0"), 1);
  EXPECT_TRUE(kernel::event_signalled(*event));
}

TEST(HidWriter, TouchMouseKeyboardAndDebugPad) {
  test::HostSharedMemory b;
  test::ActiveSource source;
  source.edit([](hid::InputFrame& f) {
    f.touch_count = 40;
    for (unsigned i = 0; i < 16; ++i) f.touches[i].x = 100 + i;
    f.touches[0].finger_id = 7;
    f.mouse = {10, 20, 1, -1, 0, 3, 0x5, 1};
    f.keyboard.modifiers = 0xFFFFFFFF;
    f.keyboard.keys[1] = 0xABCD;
  });
  {
    HidState& s = hid_state();
    std::lock_guard lock(s.lock);
    s.touch_active = s.mouse_active = s.keyboard_active = true;
  }
  write_hid_shared_memory();
  const std::uint64_t t = newest(b, 0x400, 0x298);
  EXPECT_EQ(b.at<std::uint64_t>(t + 0x10), 16u);
  EXPECT_EQ(b.at<std::uint32_t>(t + 0x18 + 0x0C), 7u);
  EXPECT_EQ(b.at<std::uint32_t>(t + 0x18 + 0x10), 100u);
  EXPECT_EQ(b.at<std::uint32_t>(t + 0x18 + 15 * 40 + 0x10), 115u);
  EXPECT_EQ(b.at<std::uint32_t>(t + 0x18 + 0x18), 15u);  // diameter
  const std::uint64_t m = newest(b, 0x3400, 48);
  EXPECT_EQ(b.at<std::int32_t>(m + 0x14), 20);
  EXPECT_EQ(b.at<std::int32_t>(m + 0x1C), -1);
  EXPECT_EQ(b.at<std::int32_t>(m + 0x24), 3);
  EXPECT_EQ(b.at<std::uint32_t>(m + 0x28), 5u);
  EXPECT_EQ(b.at<std::uint32_t>(m + 0x2C), 2u);
  const std::uint64_t k = newest(b, 0x3800, 56);
  EXPECT_EQ(b.at<std::uint64_t>(k + 0x10), 0xFFFFFFFFull);
  EXPECT_EQ(b.at<std::uint64_t>(k + 0x20), 0xABCDu);
  EXPECT_EQ(b.at<std::uint64_t>(0x18), 0u);  // debug pad not active

  source.edit([](hid::InputFrame& f) { f.mouse.connected = 0; });
  write_hid_shared_memory();
  EXPECT_EQ(b.at<std::uint32_t>(newest(b, 0x3400, 48) + 0x2C), 0u);
  EXPECT_EQ(b.at<std::uint64_t>(npad(0)), 0u);  // npad not active: entries untouched
}

TEST(HidWriter, ThreadTicksWhileResourcesLiveAndIdlesAfter) {
  test::LogCapture log;
  test::HostSharedMemory b;
  auto hid = test::hid_server();
  test::Call activate;
  activate.run(*hid, 1);
  test::Call create;
  create.run(*hid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (b.published(0x18) < 16 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(b.published(0x18), 16u);
  create.response.objects.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::uint64_t tail = b.published(0x10), seq = b.published(0x20 + tail * 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(b.published(0x20 + b.published(0x10) * 40), seq);
}

// The layout as the game reads it, checked by a parser written apart from
// the writer.
TEST(HidLayout, IndependentParserAcceptsADump) {
  test::LogCapture log;
  test::use_settings("");
  test::HostSharedMemory b;
  test::ActiveSource source;
  player_one_holds_a(source);
  {
    HidState& s = hid_state();
    std::lock_guard lock(s.lock);
    s.debug_pad_active = true;
  }
  for (int i = 0; i < 20; ++i) write_hid_shared_memory();
  const std::string path = ::testing::TempDir() + "hid_dump.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data), kHidSharedMemorySize);
  }
  const std::string command = std::string("python3 ") + VEXA_HID_LAYOUT_CHECK + " " + path + " 20";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vexa::services

namespace vexa::services {
namespace {

// Commands, source swaps and the writer thread at once (run under a thread
// sanitizer, this checks the locking of the state they share).
TEST(HidWriter, CommandsRunWhileTheWriterTicks) {
  test::LogCapture log(log::kError);
  test::HostSharedMemory b;
  auto hid = test::hid_server();
  test::Call create;
  create.run(*hid, 0);
  test::Call activate;
  activate.run(*hid, 103);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (int i = 0; !done.load(); ++i) {
      auto source = std::make_shared<hid::ManualInputSource>();
      source->frame.pads[i % 10].connected = 1;
      source->frame.pads[i % 10].style = static_cast<std::uint8_t>(1 + i % 5);
      hid::set_input_source(source);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  std::uint32_t styles = 1;
  while (std::chrono::steady_clock::now() < end) {
    test::Call set, send, mounted, at_rest, players;
    set.in_u32(styles = styles % 0x1F + 1).run(*hid, 100);
    send.in_u32(0x00002003).in_u32(1).in_u32(2).in_u32(3).in_u32(4).run(*hid, 201);
    mounted.in_u32(0x00000003).run(*hid, 211);
    at_rest.in_u32(0x2000).run(*hid, 82);
    hid_connected_players();
  }
  done.store(true);
  swapper.join();
  hid::set_input_source(nullptr);
  create.response.objects.clear();
  EXPECT_GT(b.published(test::common_lifo(0, 6) + 0x18), 0u);
}

}  // namespace
}  // namespace vexa::services
