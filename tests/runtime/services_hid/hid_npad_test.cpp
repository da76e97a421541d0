// npad configuration commands.

#include <gtest/gtest.h>

#include "input_test_support.h"

namespace vexa::services {
namespace {

using test::Call;

std::uint32_t entries() {
  HidState& s = hid_state();
  std::lock_guard lock(s.lock);
  return s.supported_entries;
}

TEST(NpadConfig, SupportedIdTypesBecomeTheEntryMask) {
  test::LogCapture log;
  auto hid = test::hid_server();
  struct Case {
    std::vector<std::uint32_t> ids;
    bool pointer_buffer;
    std::uint32_t mask;
    std::uint32_t taken;
  };
  const Case cases[] = {
      {{0, 0x20}, false, 0x101, 2},
      {{0x10, 7, 0x11, 8}, true, 0x280, 4},
      {{0, 1, 2, 3, 4, 5, 6, 7, 0x20, 0x10, 0x10, 0x10}, false, 0x3FF, 10},
      {{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 0, 1}, false, 0x80, 10},  // only the first ten count
      {{}, false, 0, 0},
  };
  for (const Case& c : cases) {
    Call call;
    if (c.pointer_buffer) call.in_buffer(nullptr, 64).pointer_buffer(c.ids.data(), c.ids.size() * 4);
    else call.in_buffer(c.ids.data(), c.ids.size() * 4);
    call.run(*hid, 102);
    EXPECT_EQ(call.result, 0u);
    EXPECT_EQ(entries(), c.mask);
    char line[160];
    std::snprintf(line, sizeof line, "SetSupportedNpadIdType: %u ids, entry mask 0x%x (players 1..8 = bits 0..7, handheld bit 8)",
                  c.taken, c.mask);
    EXPECT_EQ(log.count(line), 1) << line;
  }
  Call none;
  none.run(*hid, 102);
  EXPECT_EQ(entries(), 0u);
}

TEST(NpadConfig, EmptyMaskLeavesNoEntryLive) {
  test::LogCapture log;
  test::use_settings("[am]\noperation_mode = handheld\n");
  test::HostSharedMemory block;
  auto hid = test::hid_server();
  Call activate, ids;
  activate.run(*hid, 103);
  std::uint32_t list[2] = {0, 0x20};
  ids.in_buffer(list, 8).run(*hid, 102);
  write_hid_shared_memory();
  EXPECT_EQ(block.at<std::uint32_t>(test::npad(0)), 0x1u);
  EXPECT_EQ(block.at<std::uint32_t>(test::npad(8)), 0x2u);
  Call empty;
  empty.in_buffer(list, 0).run(*hid, 102);
  write_hid_shared_memory();
  for (unsigned e = 0; e < 10; ++e) EXPECT_EQ(block.at<std::uint32_t>(test::npad(e)), 0u) << e;
  EXPECT_EQ(hid_connected_players(), 0u);
}

TEST(NpadConfig, StyleSetIsStoredAndLoggedOnChangeOnly) {
  test::LogCapture log;
  auto hid = test::hid_server();
  for (int i = 0; i < 2; ++i) {
    Call set;
    set.in_u32(0x3).run(*hid, 100);
  }
  Call get;
  get.run(*hid, 101);
  EXPECT_EQ(get.u32(0), 0x3u);
  EXPECT_EQ(log.count("SetSupportedNpadStyleSet: 0x3"), 1);
}

TEST(NpadConfig, StyleSetEventsPerEntry) {
  test::LogCapture log;
  auto hid = test::hid_server();
  struct Case {
    std::uint32_t id;
    int entry;
  };
  for (const Case& c : {Case{0x10, 9}, Case{0x20, 8}, Case{3, 3}}) {
    kernel::clear_event(*hid_state().style_events[c.entry]);
    Call call;
    call.in_u32(c.id).run(*hid, 106);
    ASSERT_EQ(call.result, 0u);
    auto event = kernel::get_object_as<kernel::KEvent>(call.response.copy_handles.at(0));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->state, hid_state().style_events[c.entry]);
    EXPECT_TRUE(event->is_signalled());
    EXPECT_EQ(log.count("AcquireNpadStyleSetUpdateEventHandle: entry " + std::to_string(c.entry)), 1);
  }
  Call bad;
  bad.in_u32(8).run(*hid, 106);
  EXPECT_EQ(bad.result, kResultHidBadNpadId);
  EXPECT_TRUE(bad.response.copy_handles.empty());

  // Handles taken before a reset keep the old state, which no longer fires.
  Call before;
  before.in_u32(0).run(*hid, 106);
  auto old_event = kernel::get_object_as<kernel::KEvent>(before.response.copy_handles.at(0));
  reset_hid();
  EXPECT_NE(old_event->state, hid_state().style_events[0]);
  EXPECT_FALSE(kernel::event_signalled(*hid_state().style_events[0]));
}

TEST(NpadConfig, LedPatternsHoldTypeAndModes) {
  auto hid = test::hid_server();
  struct Led {
    bool has_input;
    std::uint32_t id;
    std::uint32_t result;
    std::uint64_t pattern;
  };
  for (const Led& c : {Led{true, 4, 0, 0x9}, Led{true, 7, 0, 0x6}, Led{true, 0x20, 0, 0}, Led{true, 0x10, 0, 0},
                       Led{false, 0, 0, 0x1}, Led{true, 8, kResultHidBadNpadId, 0}}) {
    Call call;
    if (c.has_input) call.in_u32(c.id);
    call.run(*hid, 108);
    EXPECT_EQ(call.result, c.result) << c.id;
    if (c.result == 0) {
      EXPECT_EQ(call.u64(0), c.pattern) << c.id;
    }
  }
  // Communication mode takes the first eight bytes, hold type and handheld
  // activation mode the eight at offset 8.
  Call comm, hold, handheld;
  comm.in_u64(0x1111).in_u64(0x2222).run(*hid, 1000);
  hold.in_u64(0x3333).in_u64(0x4444).run(*hid, 120);
  handheld.in_u64(0x5555).in_u64(0x6666).run(*hid, 128);
  struct Get {
    std::uint32_t id;
    std::uint64_t value;
  };
  for (const Get& g : {Get{1001, 0x1111}, Get{121, 0x4444}, Get{129, 0x6666}}) {
    Call get;
    get.run(*hid, g.id);
    EXPECT_EQ(get.response.data.size(), 8u);
    EXPECT_EQ(get.u64(0), g.value) << g.id;
  }
  Call short_hold, get_hold;
  short_hold.in_u64(0x7777).run(*hid, 120);
  get_hold.run(*hid, 121);
  EXPECT_EQ(get_hold.u64(0), 0u);

  Call protect, is_protected;
  protect.in_u8(1).run(*hid, 132);
  is_protected.run(*hid, 131);
  EXPECT_EQ(is_protected.u8(0), 1);
}

TEST(NpadConfig, AssignmentModesWriteTheEntryHeader) {
  test::HostSharedMemory block;
  auto hid = test::hid_server();
  Call single, dual, with_destination, bad;
  single.in_u32(0x20).run(*hid, 123);
  EXPECT_EQ(block.at<std::uint32_t>(test::npad(8) + 4), 1u);
  dual.in_u32(0x20).run(*hid, 124);
  EXPECT_EQ(block.at<std::uint32_t>(test::npad(8) + 4), 0u);
  with_destination.in_u32(0x10).run(*hid, 133);
  EXPECT_EQ(block.at<std::uint32_t>(test::npad(9) + 4), 1u);
  EXPECT_EQ(with_destination.response.data, std::vector<std::uint8_t>(8, 0));
  Call defaults;
  defaults.run(*hid, 122);  // short input: entry 0
  EXPECT_EQ(block.at<std::uint32_t>(test::npad(0) + 4), 1u);
  bad.in_u32(0x30).run(*hid, 123);
  EXPECT_EQ(bad.result, 0u);
}

}  // namespace
}  // namespace vexa::services
