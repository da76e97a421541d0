// Vibration commands and their routing to the rumble sink.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "input_test_support.h"

namespace vexa::services {
namespace {

using test::Call;

struct Routed {
  unsigned pad, device;
  std::array<std::uint32_t, 4> value;
};

std::vector<Routed> g_routed;

struct SinkFixture : ::testing::Test {
  SinkFixture() {
    g_routed.clear();
    hid::set_rumble_sink(
        [](unsigned pad, unsigned device, const void* v, void*) {
          Routed r{pad, device, {}};
          std::memcpy(r.value.data(), v, 16);
          // The HidState lock is free while the sink runs.
          EXPECT_TRUE(hid_state().lock.try_lock());
          hid_state().lock.unlock();
          g_routed.push_back(r);
        },
        nullptr);
  }
  ~SinkFixture() override { hid::set_rumble_sink(nullptr, nullptr); }
  std::shared_ptr<ipc::Service> hid = test::hid_server();
};

using Vibration = SinkFixture;

TEST_F(Vibration, DeviceInfo) {
  struct Case {
    bool has_input;
    std::uint32_t handle, result, type, position;
  };
  for (const Case& c : {Case{true, 0x00010203, 0, 1, 2}, Case{true, 0x00000108, 0, 2, 0}, Case{true, 0x00000201, 0, 0, 0},
                        Case{true, 0x00002021, 0, 1, 1}, Case{true, 0x00020003, kResultHidBadDeviceIndex, 0, 0},
                        Case{true, 0x00000803, kResultHidBadNpadId, 0, 0}, Case{false, 0, 0, 0, 0}}) {
    Call call;
    if (c.has_input) call.in_u32(c.handle);
    call.run(*hid, 200);
    EXPECT_EQ(call.result, c.result) << std::hex << c.handle;
    if (c.result == 0) {
      EXPECT_EQ(call.u32(0), c.type) << std::hex << c.handle;
      EXPECT_EQ(call.u32(4), c.position) << std::hex << c.handle;
    }
  }
}

TEST_F(Vibration, ValuesAreStoredAndRoutedEvenWhenNotPermitted) {
  Call never;
  never.in_u32(0x00002003).run(*hid, 202);
  EXPECT_EQ(never.response.data, std::vector<std::uint8_t>(16, 0));

  Call forbid, permitted;
  forbid.in_u8(0).run(*hid, 204);
  permitted.run(*hid, 205);
  EXPECT_EQ(permitted.u8(0), 0);

  struct Case {
    std::uint32_t handle;
    bool routed;
    unsigned pad, device;
  };
  for (const Case& c : {Case{0x00002003, true, 9, 0}, Case{0x00011003, true, 8, 1}, Case{0x00000503, true, 5, 0},
                        Case{0x00020003, false, 0, 0}, Case{0x00001103, false, 0, 0}}) {
    g_routed.clear();
    Call send;
    send.in_u32(c.handle).in_u32(0x3F000000).in_u32(160).in_u32(0x3E800000).in_u32(320).run(*hid, 201);
    EXPECT_EQ(send.result, 0u);
    ASSERT_EQ(g_routed.size(), c.routed ? 1u : 0u) << std::hex << c.handle;
    if (c.routed) {
      EXPECT_EQ(g_routed[0].pad, c.pad);
      EXPECT_EQ(g_routed[0].device, c.device);
      EXPECT_EQ(g_routed[0].value, (std::array<std::uint32_t, 4>{0x3F000000, 160, 0x3E800000, 320}));
    }
    Call get;
    get.in_u32(c.handle).run(*hid, 202);
    EXPECT_EQ(get.u32(0), 0x3F000000u);
    EXPECT_EQ(get.u32(12), 320u);
  }
}

TEST_F(Vibration, BatchesTakeAtMostSixteenAndTheSmallerBuffer) {
  test::LogCapture log;
  std::uint32_t handles[20];
  std::uint32_t values[20][4];
  for (std::uint32_t i = 0; i < 20; ++i) {
    handles[i] = 0x00002000 | (i & 1) << 16 | i;  // handheld, left and right in turn
    for (std::uint32_t w = 0; w < 4; ++w) values[i][w] = i * 10 + w;
  }
  Call batch;
  batch.in_buffer(handles, sizeof handles).in_buffer(values, sizeof values).run(*hid, 206);
  ASSERT_EQ(g_routed.size(), 16u);
  EXPECT_EQ(g_routed[15].value[0], 150u);
  EXPECT_EQ(g_routed[15].device, 1u);
  EXPECT_EQ(log.count("SendVibrationValues2"), 0);

  g_routed.clear();
  Call small;
  small.pointer_buffer(handles, 5 * 4).pointer_buffer(values, 3 * 16).run(*hid, 214);
  EXPECT_EQ(g_routed.size(), 3u);
  EXPECT_EQ(log.count("SendVibrationValues2 (214): 3 values, first handle 2000, routed to the pad rumble"), 1);
  Call again;
  again.pointer_buffer(handles, 4).pointer_buffer(values, 16).run(*hid, 214);
  EXPECT_EQ(log.count("SendVibrationValues2 (214)"), 1);

  g_routed.clear();
  Call one_buffer;
  one_buffer.in_buffer(handles, 8).run(*hid, 206);
  EXPECT_TRUE(g_routed.empty());

  Call list;
  list.run(*hid, 203);
  ASSERT_EQ(list.response.objects.size(), 1u);
  EXPECT_EQ(list.response.objects[0]->name(), "nn::hid::IActiveVibrationDeviceList");
  Call activate;
  activate.run(*list.response.objects[0], 0);
  EXPECT_EQ(activate.result, 0u);
}

TEST_F(Vibration, MountedFollowsTheLastTick) {
  test::HostSharedMemory block;
  {
    HidState& s = hid_state();
    std::lock_guard lock(s.lock);
    s.npad_active = true;
  }
  write_hid_shared_memory();  // no source, docked: pad 0 only
  struct Case {
    std::uint32_t handle;
    std::uint8_t mounted;
  };
  for (const Case& c : {Case{0x00000003, 1}, Case{0x00000103, 0}, Case{0x00002003, 0}, Case{0x00001203, 0}}) {
    Call call;
    call.in_u32(c.handle).run(*hid, 211);
    EXPECT_EQ(call.u8(0), c.mounted) << std::hex << c.handle;
  }
}

}  // namespace
}  // namespace vexa::services
