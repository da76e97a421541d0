// What the hid code does with guest memory: the shared memory in the kernel
// region, the game's mouse blocks in transfer memory and the host answer of
// the npad-state reads.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "abi/dispatch.h"
#include "services/hid/jc2_mouse.h"
#include "input_test_support.h"
#include "kernel/address_space.h"
#include "kernel/shared_memory.h"
#include "loader/linker.h"

namespace vexa::services {
namespace {

using test::Call;

constexpr std::uint64_t kMouseBlock = 0x8E70;

// A fresh range of guest memory (the kernel region), read-write.
std::uint64_t guest_block(std::uint64_t size) {
  const std::uint64_t block = mem::alloc_kernel(size, 0x1000);
  EXPECT_NE(block, 0u);
  return block;
}

template <class T>
T at(std::uint64_t address) {
  T v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
  return v;
}

TEST(HidSharedMemory, MadeInTheKernelRegionAndReinitialisedByTheReset) {
  test::LogCapture log;
  auto hid = test::hid_server();
  Call create;
  create.run(*hid, 0);
  Call handle;
  handle.run(*create.response.objects.at(0), 0);
  ASSERT_EQ(handle.result, 0u);
  auto memory = kernel::get_object_as<kernel::KSharedMemory>(handle.response.copy_handles.at(0));
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->size, kHidSharedMemorySize);
  EXPECT_EQ(memory->name, "hid");
  EXPECT_EQ(at<std::uint64_t>(memory->address + 0x408), 17u);
  std::memset(reinterpret_cast<void*>(memory->address + 0x400), 0x5A, 0x100);
  create.response.objects.clear();
  reset_hid();
  Call again_create, again;
  again_create.run(*hid, 0);
  again.run(*again_create.response.objects.at(0), 0);
  EXPECT_EQ(kernel::get_object(again.response.copy_handles.at(0)), memory);
  EXPECT_EQ(at<std::uint64_t>(memory->address + 0x408), 17u);
  EXPECT_EQ(at<std::uint64_t>(memory->address + 0x410), 0u);
  again_create.response.objects.clear();
  reset_hid();
}

TEST(HidSharedMemory, NoMemoryAnswersD001) {
  test::LogCapture log;
  ASSERT_TRUE(mem::init(mem::InitOptions{0x10000000, true}));
  // Use up the kernel region.
  const std::uint64_t left = mem::kKernelBase + mem::kKernelSize - mem::kernel_bump();
  ASSERT_NE(mem::alloc_kernel(left - 0x10000, 0x1000), 0u);
  auto hid = test::hid_server();
  Call create, handle;
  create.run(*hid, 0);
  handle.run(*create.response.objects.at(0), 0);
  EXPECT_EQ(handle.result, kResultHidNoSharedMemory);
  EXPECT_TRUE(handle.response.copy_handles.empty());
  EXPECT_EQ(log.count("shared memory 'hid' (262144 bytes): kernel region exhausted"), 1);
  write_hid_shared_memory();  // the tick gives up quietly too
  create.response.objects.clear();
  reset_hid();
}

// The game's transfer memory holding a mouse or Jcms block.
struct TransferMemory {
  std::uint64_t address;
  std::uint32_t handle;
  explicit TransferMemory(std::uint64_t size) : address(guest_block(size)) {
    auto t = std::make_shared<kernel::KTransferMemory>();
    t->address = address;
    t->size = size;
    handle = kernel::add_handle(t);
  }
};

struct MouseFixture : ::testing::Test {
  test::LogCapture log;
  test::HostSharedMemory shared;
  std::shared_ptr<ipc::Service> hid = test::hid_server();
  TransferMemory mouse{0x9000};

  Call init_mouse(int mode, std::uint64_t size = 0x9000, std::int32_t width = 1920, std::int32_t height = 1080) {
    set_jc2_mouse_mode(mode);
    Call call;
    call.in_u8(1).in_zeros(3).in_u32(static_cast<std::uint32_t>(width)).in_u32(static_cast<std::uint32_t>(height));
    call.in_zeros(12).in_u64(size).handle(mouse.handle).run(*hid, 3139);
    return call;
  }
  // Newest entry of mouse ring k.
  std::uint64_t newest(unsigned k) const {
    const std::uint64_t ring = mouse.address + 0x220 + k * 0x818;
    return ring + 0x20 + at<std::uint64_t>(ring + 0x10) * 120;
  }
  void sample(float x, float y, std::uint32_t buttons = 0, float wheel_x = 0, float wheel_y = 0) {
    PcMouseSample s;
    s.x = x;
    s.y = y;
    s.buttons = buttons;
    s.wheel_x = wheel_x;
    s.wheel_y = wheel_y;
    s.usable = 1;
    update_pc_mouse(s);
  }
};

TEST_F(MouseFixture, ListsTheTwoSourcesAndFeedsThePointer) {
  Call init = init_mouse(2);
  EXPECT_EQ(init.result, 0u);
  EXPECT_EQ(at<std::uint64_t>(mouse.address), 0x4E4D0001u);
  EXPECT_EQ(at<std::uint8_t>(mouse.address + 8), 1);
  EXPECT_EQ(at<std::uint64_t>(mouse.address + 16), 0x4E4D0002u);
  EXPECT_EQ(at<std::uint32_t>(mouse.address + 0x8C40), 1u);
  EXPECT_EQ(at<std::uint32_t>(mouse.address + 0x8C40 + 28), 4u);
  EXPECT_EQ(at<std::uint8_t>(mouse.address + 0x8C40 + 28 + 0x0C), 1);
  EXPECT_EQ(at<std::uint64_t>(mouse.address + 0x220 + 16 * 0x818 + 8), 17u);
  EXPECT_EQ(log.count("Joy-Con 2 mouse: listed a merged mouse and a Joy-Con 2 (R) mouse for player 1 (mode on, pointer "
                      "range 1920x1080)"),
            1);
  EXPECT_TRUE(jc2_mouse_in_use());

  // A pointer at rest is not activity: the mouse turns on once it moves.
  sample(0.1f, 0.1f);
  write_hid_shared_memory();
  EXPECT_EQ(at<std::uint32_t>(newest(0) + 0x34), 0u);
  struct Step {
    float x, y;
    std::uint32_t buttons;
    float wheel;
    std::int32_t px, py, wheel_units;
  };
  for (const Step& s : {Step{0.5f, 0.5f, 0, 0.0f, 960, 540, 0}, Step{1.0f, 1.0f, 1, 0.5f, 1919, 1079, 60},
                        Step{1.5f, -0.5f, 0, -0.5f, 1919, 0, -60}, Step{0.25f, 0.0f, 0, 1.0f / 240, 480, 0, 1}}) {
    sample(s.x, s.y, s.buttons, 0.0f, s.wheel);
    write_hid_shared_memory();
    for (unsigned k = 0; k < 2; ++k) {
      const std::uint64_t e = newest(k);
      EXPECT_EQ(at<std::int32_t>(e + 0x18), s.px) << s.x;
      EXPECT_EQ(at<std::int32_t>(e + 0x1C), s.py) << s.y;
      EXPECT_EQ(at<std::int32_t>(e + 0x20), 1920);
      EXPECT_EQ(at<std::uint32_t>(e + 0x30), s.buttons);
      EXPECT_EQ(at<std::uint32_t>(e + 0x34), 2u);
      EXPECT_EQ(at<std::int32_t>(e + 0x38), s.wheel_units) << s.wheel;
    }
  }
  EXPECT_EQ(at<std::uint64_t>(mouse.address + 0x220 + 2 * 0x818 + 0x18), 0u);  // other rings stay unwritten
  EXPECT_EQ(log.count("Joy-Con 2 mouse ON: the game sees the PC mouse (mode on)"), 1);
  EXPECT_EQ(log.count("Joy-Con 2 mouse sample"), 3);
}

TEST_F(MouseFixture, PadUseTurnsTheMouseOffAndKeepsThePosition) {
  init_mouse(2);
  test::ActiveSource source;
  source.edit([](hid::InputFrame& f) { f.pads[0].connected = 1; });
  sample(0.5f, 0.5f, 1);
  write_hid_shared_memory();
  EXPECT_EQ(at<std::uint32_t>(newest(0) + 0x34), 2u);

  struct Case {
    std::uint64_t buttons;
    std::int32_t lx;
    bool on;
  };
  for (const Case& c : {Case{0, 13106, true}, Case{0x1, 0, false}, Case{0, 13107, false}, Case{0, -13107, false}}) {
    source.edit([&](hid::InputFrame& f) {
      f.pads[0].buttons = 0;
      f.pads[0].lx = 0;
    });
    sample(0.5f, 0.5f, 1);  // mouse activity again
    write_hid_shared_memory();
    source.edit([&](hid::InputFrame& f) {
      f.pads[0].buttons = c.buttons;
      f.pads[0].lx = c.lx;
    });
    sample(0.5f, 0.5f, 1);
    write_hid_shared_memory();
    const std::uint64_t e = newest(0);
    EXPECT_EQ(at<std::uint32_t>(e + 0x34), c.on ? 2u : 0u) << c.buttons << " " << c.lx;
    EXPECT_EQ(at<std::uint32_t>(e + 0x30), c.on ? 1u : 0u);
    EXPECT_EQ(at<std::int32_t>(e + 0x18), 960);
  }
  EXPECT_EQ(log.count("Joy-Con 2 mouse off (mode on)"), 3);
}

TEST_F(MouseFixture, OldCapturedOrMissingSamplesAreNotReady) {
  init_mouse(2);
  sample(0.5f, 0.5f);
  EXPECT_TRUE(pc_pointer_ready());
  PcMouseSample captured;
  captured.usable = 1;
  captured.captured = 1;
  update_pc_mouse(captured);
  EXPECT_FALSE(pc_pointer_ready());
  sample(0.5f, 0.5f);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_FALSE(pc_pointer_ready());
}

TEST_F(MouseFixture, ModeOffListsNothingAndNeverFeeds) {
  init_mouse(0);
  EXPECT_EQ(at<std::uint64_t>(mouse.address), 0u);
  EXPECT_EQ(at<std::uint64_t>(mouse.address + 0x220 + 8), 17u);  // zeroed and laid out all the same
  sample(0.5f, 0.5f, 1);
  write_hid_shared_memory();
  EXPECT_EQ(at<std::uint64_t>(mouse.address + 0x220 + 0x18), 0u);
  EXPECT_FALSE(jc2_mouse_in_use());
}

TEST_F(MouseFixture, AutoModeNeedsTheGameToWantTheMouse) {
  init_mouse(1);
  EXPECT_FALSE(jc2_mouse_in_use());
  set_game_wants_mouse(true);
  EXPECT_TRUE(jc2_mouse_in_use());
  set_game_wants_mouse(false);
}

TEST_F(MouseFixture, PointerCommandsAndBadTransferMemory) {
  init_mouse(2);
  Call disable;
  disable.in_u8(0).in_zeros(15).in_u64(0x4E4D0002).run(*hid, 3141);
  EXPECT_EQ(at<std::uint8_t>(mouse.address + 0x8C40 + 0x10), 1);
  EXPECT_EQ(at<std::uint8_t>(mouse.address + 0x8C40 + 28 + 0x10), 0);
  Call cursor;
  cursor.in_u8(1).run(*hid, 3135);
  EXPECT_EQ(at<std::uint8_t>(mouse.address + 0x8E68), 1);

  Call ranges, get;
  ranges.in_u32(0).in_u32(720).run(*hid, 3132);
  get.run(*hid, 3133);
  EXPECT_EQ(get.u32(0), 1920u);
  EXPECT_EQ(get.u32(4), 720u);
  EXPECT_EQ(log.count("SetNmousePointerRanges(0, 720)"), 1);

  Call short_input;
  short_input.in_u8(1).handle(mouse.handle).run(*hid, 3139);
  EXPECT_EQ(short_input.result, 0u);
  EXPECT_EQ(log.count("InitializeNmouse: transfer memory"), 1);
  EXPECT_EQ(log.count("is smaller than 8e70 or unmapped"), 1);
  Call no_handle;
  no_handle.in_u8(1).run(*hid, 3130);
  EXPECT_EQ(log.count("InitializeNmouseWithStateRange: no transfer memory handle"), 1);
  Call not_transfer;
  not_transfer.handle(hid_state().style_events[0] ? kernel::make_event(hid_state().style_events[0]) : 0).run(*hid, 3110);
  EXPECT_EQ(log.count("is not a transfer memory"), 1);

  for (int i = 0; i < 5; ++i) {
    Call position;
    position.in_u32(1).in_u32(2).in_u64(0).in_u64(0x77).run(*hid, 3140);
  }
  EXPECT_EQ(log.count("SetNmousePointerPosition(1, 2, handle 77): the pointer is the PC mouse, not moved"), 5);
}

TEST_F(MouseFixture, ABlockTheGameReleasedIsNoLongerWritten) {
  init_mouse(2);
  TransferMemory jcms(0x3000);
  Call init_jcms;
  init_jcms.in_u64(0).in_u64(0x3000).handle(jcms.handle).run(*hid, 3110);
  EXPECT_EQ(at<std::uint64_t>(jcms.address + 712 + 8), 17u);
  sample(0.5f, 0.5f);
  write_hid_shared_memory();
  EXPECT_EQ(at<std::uint64_t>(jcms.address + 0x18), 1u);
  ASSERT_TRUE(mem::guest_decommit(mouse.address, 0x9000));
  ASSERT_TRUE(mem::guest_decommit(jcms.address, 0x3000));
  write_hid_shared_memory();  // must not fault
  Call cursor, pointer;
  cursor.in_u8(1).run(*hid, 3135);
  pointer.in_u8(0).in_zeros(15).in_u64(0x4E4D0002).run(*hid, 3141);
  EXPECT_EQ(cursor.result, 0u);
  SUCCEED();
}

// The host answer of GetNpadStates.
struct NpadStates : ::testing::Test {
  std::uint64_t memory = guest_block(0x3000);
  std::uint64_t count_at = memory, id_at = memory + 8, states = memory + 0x100;
  GuestContext ctx{};

  std::int32_t call(std::uint32_t npad_id, std::int32_t wanted, std::uint64_t array) {
    std::memcpy(reinterpret_cast<void*>(id_at), &npad_id, 4);
    std::memset(reinterpret_cast<void*>(count_at), 0xEE, 4);
    ctx.x[0] = count_at;
    ctx.x[1] = array;
    ctx.x[2] = static_cast<std::uint32_t>(wanted);
    ctx.x[3] = id_at;
    nn_hid_GetNpadStates_host(&ctx);
    EXPECT_EQ(ctx.x[0], 0u);
    return at<std::int32_t>(count_at);
  }
  std::uint64_t state(std::uint64_t array, unsigned n, unsigned offset) const {
    return at<std::uint64_t>(array + 40 * n + offset);
  }
};

TEST_F(NpadStates, ReadsThePadOfTheIdWithRisingSamplingNumbers) {
  test::ActiveSource source;
  source.edit([](hid::InputFrame& f) {
    f.pads[9].connected = 1;
    f.pads[9].buttons = 0x2;
    f.pads[9].ly = 40000;
    f.pads[8].connected = 1;
    f.pads[8].buttons = 0x4;
  });
  EXPECT_EQ(call(0x20, 3, states), 3);
  for (unsigned n = 0; n < 3; ++n) {
    EXPECT_EQ(state(states, n, 0), n + 1);
    EXPECT_EQ(state(states, n, 8), 0x20002u);
    EXPECT_EQ(at<std::int32_t>(states + 40 * n + 0x14), 32767);
    EXPECT_EQ(at<std::uint32_t>(states + 40 * n + 0x20), 3u);
  }
  EXPECT_EQ(call(0x10, 3, states), 3);
  EXPECT_EQ(state(states, 0, 0), 4u);
  EXPECT_EQ(state(states, 2, 0), 6u);
  EXPECT_EQ(state(states, 0, 8), 0x4u);
  EXPECT_EQ(call(0x11, 1, states), 1);
  EXPECT_EQ(state(states, 0, 8), 0u);
  EXPECT_EQ(at<std::uint32_t>(states + 0x20), 0u);
  EXPECT_EQ(state(states, 0, 0), 7u);
  EXPECT_EQ(call(0, 0, states), 0);
  EXPECT_EQ(call(0, -5, states), 0);
  EXPECT_EQ(state(states, 0, 0), 7u);
}

TEST_F(NpadStates, CountsOnlyTheStatesWritten) {
  test::ActiveSource source;
  source.edit([](hid::InputFrame& f) { f.pads[0].connected = 1; });
  // The third state would start on a page that is no longer there.
  const std::uint64_t page = memory + 0x2000;
  ASSERT_TRUE(mem::guest_decommit(page, 0x1000));
  const std::uint64_t array = page - 80;
  EXPECT_EQ(call(0, 4, array), 2);
  EXPECT_EQ(state(array, 1, 0), 2u);
  EXPECT_EQ(at<std::uint32_t>(array + 0x20), 3u);
  // Bad count and id addresses are not followed.
  ctx.x[0] = page;
  ctx.x[1] = states;
  ctx.x[2] = 1;
  ctx.x[3] = page + 8;  // unmapped: pad 0
  nn_hid_GetNpadStates_host(&ctx);
  EXPECT_EQ(ctx.x[0], 0u);
  EXPECT_EQ(at<std::uint32_t>(states + 0x20), 3u);
}

TEST_F(NpadStates, WithoutASourceEveryStateIsEmpty) {
  EXPECT_EQ(call(0, 2, states), 2);
  EXPECT_EQ(at<std::uint32_t>(states + 0x20), 0u);
  EXPECT_EQ(at<std::uint32_t>(states + 40 + 0x20), 0u);
}

constexpr const char* kFullKey = "_ZN2nn3hid6detail13GetNpadStatesEPiPNS0_16NpadFullKeyStateEiRKj";
constexpr const char* kJoyRight = "_ZN2nn3hid6detail13GetNpadStatesEPiPNS0_17NpadJoyRightStateEiRKj";

TEST(NpadStatesHle, InstalledOnlyWithTheVariable) {
  test::LogCapture log;
  unsetenv("VEXA_HID_NPAD_HLE");
  install_npad_states_hle();
  EXPECT_EQ(dispatch::hle_function(kFullKey), nullptr);
  EXPECT_FALSE(loader::is_overridden(kFullKey));
  EXPECT_EQ(log.count("GetNpadStates answered on the host"), 0);

  setenv("VEXA_HID_NPAD_HLE", "", 1);
  install_npad_states_hle();
  for (const char* symbol : {kFullKey, kJoyRight}) {
    EXPECT_EQ(dispatch::hle_function(symbol), &nn_hid_GetNpadStates_host) << symbol;
    EXPECT_TRUE(loader::is_overridden(symbol)) << symbol;
  }
  EXPECT_EQ(log.count("nn::hid::detail::GetNpadStates answered on the host (5 styles, VEXA_HID_NPAD_HLE)"), 1);
  unsetenv("VEXA_HID_NPAD_HLE");
}

}  // namespace
}  // namespace vexa::services
