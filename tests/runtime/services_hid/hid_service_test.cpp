// The hid command table, applet resources, sensor commands and the reset.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "diag/gauges.h"
#include "input_test_support.h"

namespace vexa::services {
namespace {

using test::Call;

std::int64_t gauge(const char* name) {
  for (const auto& [n, v] : diag::snapshot_gauges())
    if (n == name) return v;
  return -1;
}

TEST(HidTable, RegistersTheServerWith109CommandsAndAnswersTheIgnoredOnes) {
  test::LogCapture log;
  register_hid();
  auto hid = ipc::create_service("hid");
  ASSERT_FALSE(hid->is_stub());
  EXPECT_EQ(hid->name(), "nn::hid::IHidServer");
  int ids = 0;
  for (std::uint32_t id = 0; id < 4000; ++id) ids += hid->find_command(id) ? 1 : 0;
  EXPECT_EQ(ids, 109);

  struct Case {
    std::uint32_t id;
    const char* name;
    std::size_t bytes;
  };
  for (const Case& c : {Case{55, "GetXpadIds", 8}, Case{77, "GetAccelerometerPlayMode", 4},
                        Case{83, "IsFirmwareUpdateAvailableForSixAxisSensor", 1}, Case{309, "GetSevenSixAxisSensorFusionStrength", 4},
                        Case{3143, "Cmd3143", 0}}) {
    Call call;
    call.run(*hid, c.id);
    EXPECT_EQ(call.result, 0u) << c.name;
    EXPECT_EQ(call.response.data, std::vector<std::uint8_t>(c.bytes, 0)) << c.name;
    EXPECT_EQ(log.count(std::string(c.name) + ": accepted and ignored"), 1) << c.name;
  }
}

TEST(HidTable, ZeroHandleStubsAnswerHandleZeroAndTheFrameworkRefusesToPassItOn) {
  test::LogCapture log;
  auto hid = test::hid_server();
  for (std::uint32_t id : {40u, 58u, 62u, 65u}) {
    ipc::Request request;
    ipc::Response response;
    EXPECT_EQ(hid->find_command(id)->handler(request, response), 0u);
    EXPECT_EQ(response.copy_handles, std::vector<std::uint32_t>{0});
  }
  EXPECT_EQ(log.count("AcquireXpadIdEventHandle: stubbed, returns handle 0"), 1);
  // Handle 0 would name the calling thread; the dispatcher answers out of
  // handles instead of a success carrying it.
  Call call;
  call.run(*hid, 40);
  EXPECT_EQ(call.result, ipc::kResultOutOfHandles);
  EXPECT_TRUE(call.response.copy_handles.empty());
}

TEST(HidTable, IgnoredLinesAreDebugLevel) {
  test::LogCapture log(log::kInfo);
  auto hid = test::hid_server();
  Call call;
  call.run(*hid, 55);
  EXPECT_EQ(call.response.data.size(), 8u);
  EXPECT_EQ(log.count("accepted and ignored"), 0);
}

TEST(HidTable, UnknownIdTakesTheFrameworksUnknownPath) {
  test::LogCapture log;
  auto hid = test::hid_server();
  Call call;
  call.run(*hid, 4242);
  EXPECT_EQ(call.result, ipc::stub_result());
  EXPECT_EQ(log.count("nn::hid::IHidServer cmd 4242 not implemented"), 1);
}

TEST(HidAppletResource, TwoResourcesShareOneWriterAndTheGaugeCountsThem) {
  test::LogCapture log;
  auto hid = test::hid_server();
  Call first, second;
  first.run(*hid, 0);
  const std::thread::id writer = hid_state().writer.get_id();
  second.run(*hid, 0);
  ASSERT_EQ(first.response.objects.size(), 1u);
  ASSERT_EQ(second.response.objects.size(), 1u);
  EXPECT_NE(first.response.objects[0], second.response.objects[0]);
  EXPECT_EQ(first.response.objects[0]->name(), "nn::hid::IAppletResource");
  EXPECT_NE(writer, std::thread::id());
  EXPECT_EQ(hid_state().writer.get_id(), writer);
  EXPECT_EQ(gauge("hid.applet_resources"), 2);
  EXPECT_EQ(hid_state().live_applet_resources.load(), 2);
  EXPECT_EQ(log.count("CreateAppletResource"), 2);
  first.response.objects.clear();
  EXPECT_EQ(gauge("hid.applet_resources"), 1);
  second.response.objects.clear();
  EXPECT_EQ(gauge("hid.applet_resources"), 0);
  reset_hid();
  EXPECT_FALSE(hid_state().writer.joinable());
  Call again;
  again.run(*hid, 0);
  EXPECT_TRUE(hid_state().writer.joinable());
  again.response.objects.clear();
  reset_hid();
}

TEST(HidAppletResource, SharedMemoryHandleFailsWithAFullHandleTable) {
  test::LogCapture log;
  test::HostSharedMemory block;
  auto hid = test::hid_server();
  Call create;
  create.run(*hid, 0);
  auto resource = create.response.objects.at(0);
  Call ok;
  ok.run(*resource, 0);
  ASSERT_EQ(ok.result, 0u);
  EXPECT_EQ(kernel::get_object(ok.response.copy_handles.at(0)), block.memory);

  std::vector<std::uint32_t> filler;
  for (;;) {
    const std::uint32_t h = kernel::add_handle(std::make_shared<kernel::KObject>());
    if (h == 0) break;
    filler.push_back(h);
  }
  Call full;
  full.run(*resource, 0);
  EXPECT_EQ(full.result, kResultHidNoHandle);
  for (std::uint32_t h : filler) kernel::remove_handle(h);
  create.response.objects.clear();
}

TEST(HidAppletResource, ResetReinitialisesAStillMappedBlock) {
  test::LogCapture log;
  test::HostSharedMemory block;
  {
    HidState& s = hid_state();
    std::lock_guard lock(s.lock);
    s.npad_active = true;
    s.supported_styles = 0x2;
  }
  write_hid_shared_memory();
  EXPECT_NE(block.at<std::uint64_t>(test::common_lifo(0, 0) + 0x18), 0u);
  reset_hid();
  EXPECT_EQ(block.at<std::uint64_t>(test::common_lifo(0, 0) + 0x18), 0u);
  EXPECT_EQ(block.at<std::uint64_t>(test::common_lifo(0, 0) + 0x08), 17u);
  HidState& s = hid_state();
  std::lock_guard lock(s.lock);
  EXPECT_EQ(s.shared_memory, block.memory);
  EXPECT_EQ(s.supported_styles, 0x1Fu);
  EXPECT_FALSE(s.npad_active);
  EXPECT_EQ(s.written_tags[0], 0u);
}

TEST(HidSensors, FusionAndAtRestFollowTheFrame) {
  test::LogCapture log;
  test::ActiveSource source;
  source.edit([](hid::InputFrame& f) {
    f.pads[0].at_rest = 0;
    f.pads[8].at_rest = 0;
    f.pads[9].at_rest = 1;
    f.pads[3].at_rest = 0;
  });
  auto hid = test::hid_server();
  struct Case {
    bool has_input;
    std::uint32_t handle;
    std::uint8_t at_rest;
  };
  for (const Case& c : {Case{false, 0, 0}, Case{true, 0x2000, 1}, Case{true, 0x1000, 0}, Case{true, 0x1100, 1},
                        Case{true, 0x0300, 0}}) {
    Call call;
    if (c.has_input) call.in_u32(c.handle);
    call.run(*hid, 82);
    EXPECT_EQ(call.u8(0), c.at_rest) << std::hex << c.handle;
  }
  Call enable, query;
  enable.in_u8(1).run(*hid, 69);
  query.run(*hid, 68);
  EXPECT_EQ(query.u8(0), 1);
  Call usb;
  usb.run(*hid, 400);
  EXPECT_EQ(usb.response.data, std::vector<std::uint8_t>{0});
}

TEST(HidPoll, WithoutASourceOnlyPadZeroWhenDockedAndPadNineUndocked) {
  test::use_settings("");
  hid::InputFrame frame;
  poll_hid_frame(frame);
  EXPECT_EQ(frame.pads[0].connected, 1);
  EXPECT_EQ(frame.pads[0].style, 1);
  EXPECT_EQ(frame.pads[9].connected, 0);
  test::use_settings("[am]\noperation_mode = Handheld\n");
  poll_hid_frame(frame);
  EXPECT_EQ(frame.pads[0].connected, 1);
  EXPECT_EQ(frame.pads[9].connected, 1);
  EXPECT_EQ(frame.pads[9].style, 2);
  for (unsigned p = 1; p < 9; ++p) EXPECT_EQ(frame.pads[p].connected, 0);
}

}  // namespace
}  // namespace vexa::services

namespace vexa::services {
namespace {

// The process ends while the writer runs (the game never drops its applet
// resource): neither the state nor what a tick reads may go away under it.
TEST(HidAppletResource, ProcessEndsCleanlyWithTheWriterRunning) {
  static auto* block = static_cast<std::uint8_t*>(std::aligned_alloc(4096, kHidSharedMemorySize));
  auto memory = std::make_shared<kernel::KSharedMemory>();
  memory->address = reinterpret_cast<std::uint64_t>(block);
  memory->size = kHidSharedMemorySize;
  init_hid_shared_memory(memory->address);
  {
    HidState& s = hid_state();
    std::lock_guard lock(s.lock);
    s.shared_memory = memory;
  }
  auto hid = test::hid_server();
  test::Call activate, create;
  activate.run(*hid, 1);
  create.run(*hid, 0);
  static std::shared_ptr<ipc::Service> kept = create.response.objects.at(0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto ticks = [&] {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(block + 0x18)).load(std::memory_order_acquire);
  };
  while (ticks() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(ticks(), 2u);
  EXPECT_TRUE(hid_state().writer.joinable());
}

}  // namespace
}  // namespace vexa::services
