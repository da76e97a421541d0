// The applet manager: its state, the application proxy, the common state
// getter, lock accessors, the self controller and the other controllers.

#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "services/service_list.h"
#include "config/settings.h"
#include "ipc/service.h"
#include "ipc/session.h"
#include "kernel/handle_table.h"
#include "services/am/am_services.h"
#include "services/am/am_state.h"
#include "services_test_support.h"
#include "title/title_config.h"

namespace vexa::services {
namespace {

using test::call;
using test::Call;

bool signalled(std::uint32_t handle) {
  auto event = kernel::get_object_as<kernel::KEvent>(handle);
  EXPECT_TRUE(event) << "handle " << handle << " is no event";
  return event && event->is_signalled();
}

std::shared_ptr<ipc::Service> proxy() {
  register_am();
  auto applet = ipc::create_service("appletOE");
  return call(*applet, 0).object();
}

std::shared_ptr<ipc::Service> from_proxy(std::uint32_t id) { return call(*proxy(), id).object(); }

TEST(AmMessages, FirstMessageIsFocusThenEmptyAndLogoMessagesQueue) {
  auto getter = from_proxy(0);
  const std::uint32_t event = call(*getter, 0).response.copy_handles.at(0);
  EXPECT_TRUE(signalled(event));

  Call first = call(*getter, 1);
  EXPECT_EQ(first.result, 0u);
  EXPECT_EQ(first.u32(0), 15u);
  EXPECT_FALSE(signalled(event));

  Call empty = call(*getter, 1);
  EXPECT_EQ(empty.result, 0x680u);
  EXPECT_TRUE(empty.response.data.empty());
  EXPECT_FALSE(signalled(event));

  call(*getter, 130);
  call(*getter, 130);
  EXPECT_TRUE(signalled(event));
  EXPECT_EQ(call(*getter, 1).u32(0), 95u);
  EXPECT_TRUE(signalled(event)) << "one message still waits";
  EXPECT_EQ(call(*getter, 1).u32(0), 95u);
  EXPECT_FALSE(signalled(event));
}

TEST(AmMessages, ModeNotificationsQueueThirtyThenThirtyOne) {
  auto self = from_proxy(1);
  auto getter = from_proxy(0);
  call(*getter, 1);  // the initial 15
  call(*self, 11, {1});
  call(*self, 12, {1});
  EXPECT_EQ(call(*getter, 5).response.data.at(0), 1) << "asking for notifications changes no mode";
  EXPECT_EQ(call(*getter, 1).result, 0x680u) << "nothing queued by asking";

  set_operation_mode(1);
  EXPECT_EQ(call(*getter, 1).u32(0), 30u);
  EXPECT_EQ(call(*getter, 1).u32(0), 31u);

  set_in_focus(false);
  EXPECT_FALSE(in_focus());
  EXPECT_EQ(call(*getter, 9).response.data.at(0), 2);
  EXPECT_EQ(call(*getter, 1).u32(0), 15u);
}

TEST(AmModes, DockedByDefault) {
  auto getter = from_proxy(0);
  Call mode = call(*getter, 5);
  ASSERT_EQ(mode.response.data.size(), 1u);
  EXPECT_EQ(mode.response.data[0], 1);
  Call perf = call(*getter, 6);
  ASSERT_EQ(perf.response.data.size(), 4u);
  EXPECT_EQ(perf.u32(0), 1u);
  Call res = call(*getter, 60);
  EXPECT_EQ(res.u32(0), 1920u);
  EXPECT_EQ(res.u32(4), 1080u);
}

TEST(AmModes, HandheldInAnyCase) {
  config::set("am", "operation_mode", "HandHeld");
  auto getter = from_proxy(0);
  EXPECT_EQ(operation_mode(), 0);
  EXPECT_EQ(call(*getter, 5).response.data.at(0), 0);
  EXPECT_EQ(call(*getter, 6).u32(0), 0u);
  Call res = call(*getter, 60);
  EXPECT_EQ(res.u32(0), 1280u);
  EXPECT_EQ(res.u32(4), 720u);
}

TEST(AmModes, OtherModeTextsAreDocked) {
  for (const char* text : {"portable", "", "docked"}) {
    config::set("am", "operation_mode", text);
    title::reload_config();
    reset_am();
    EXPECT_EQ(operation_mode(), 1) << '"' << text << '"';
  }
}

TEST(AmResolution, ConfiguredResolutionOrModeDefault) {
  struct Case {
    const char* text;
    std::uint32_t width, height;  // 0: the mode's default
  };
  const Case cases[] = {{"2560x1440", 2560, 1440}, {" 2560x1440", 2560, 1440}, {"2560X1440", 0, 0},
                        {"2560x", 0, 0},           {"x1440", 0, 0},            {"2560x1440p", 0, 0},
                        {"0x1440", 0, 0},          {"70000x1440", 0, 0},       {"65535x1", 65535, 1},
                        {"-5x10", 0, 0},           {"", 0, 0}};
  for (const char* mode : {"docked", "handheld"}) {
    config::set("am", "operation_mode", mode);
    title::reload_config();
    reset_am();
    auto getter = from_proxy(0);
    const bool docked = std::strcmp(mode, "docked") == 0;
    for (const Case& c : cases) {
      config::set("am", "resolution", c.text);
      Call r = call(*getter, 60);
      EXPECT_EQ(r.u32(0), c.width ? c.width : (docked ? 1920u : 1280u)) << c.text << " " << mode;
      EXPECT_EQ(r.u32(4), c.height ? c.height : (docked ? 1080u : 720u)) << c.text << " " << mode;
    }
  }
}

TEST(AmProxy, NamedServicesAnswerTheirOwnIdsOnly) {
  register_am();
  auto oe = ipc::create_service("appletOE");
  auto ae = ipc::create_service("appletAE");
  auto a = call(*oe, 0).object();
  auto b = call(*oe, 10).object();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->name(), "IApplicationProxy");
  EXPECT_EQ(call(*ae, 350).object()->name(), "IApplicationProxy");
  EXPECT_EQ(call(*ae, 0).result, ipc::stub_result());
  EXPECT_EQ(call(*oe, 350).result, ipc::stub_result());

  const struct {
    std::uint32_t id;
    const char* name;
  } objects[] = {{0, "ICommonStateGetter"},   {1, "ISelfController"},    {2, "IWindowController"},
                 {3, "IAudioController"},     {4, "IDisplayController"}, {10, "IProcessWindingController"},
                 {11, "ILibraryAppletCreator"}, {20, "IApplicationFunctions"}, {40, "IPerformanceFunctions"},
                 {60, "IGraphicsScalingParametersFunctions"}, {1000, "IDebugFunctions"}};
  for (const auto& o : objects) {
    Call c = call(*a, o.id);
    EXPECT_EQ(c.result, 0u) << o.name;
    ASSERT_EQ(c.response.objects.size(), 1u) << o.name;
    EXPECT_EQ(c.response.objects[0]->name(), o.name);
  }
}

TEST(AmGetter, IgnoredCommandsAnswerZerosWithADebugLine) {
  auto getter = from_proxy(0);
  test::LogCapture log;
  Call kind = call(*getter, 2);
  EXPECT_EQ(kind.result, 0u);
  EXPECT_EQ(kind.response.data, std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(log.count("GetThisAppletKind: accepted, nothing done"), 1);
  EXPECT_EQ(call(*getter, 8).response.data.size(), 1u);
  EXPECT_EQ(call(*getter, 62).response.data.size(), 4u);
  EXPECT_EQ(call(*getter, 300).u32(0), 1u);
}

TEST(AmGetter, VrModeAndSleepLock) {
  auto getter = from_proxy(0);
  call(*getter, 53);
  EXPECT_EQ(call(*getter, 50).response.data.at(0), 1);
  call(*getter, 51);  // empty input turns it off
  EXPECT_EQ(call(*getter, 50).response.data.at(0), 0);
  call(*getter, 51, {1});
  EXPECT_EQ(call(*getter, 50).response.data.at(0), 1);
  call(*getter, 54);
  EXPECT_EQ(call(*getter, 50).response.data.at(0), 0);
  call(*getter, 1000);
  EXPECT_EQ(call(*getter, 1002).response.data.at(0), 1);
  call(*getter, 1001);
  EXPECT_EQ(call(*getter, 1002).response.data.at(0), 0);

  const std::uint32_t sleep = call(*getter, 13).response.copy_handles.at(0);
  EXPECT_FALSE(signalled(sleep));
  call(*getter, 10);
  EXPECT_TRUE(signalled(sleep));
  EXPECT_FALSE(signalled(call(*getter, 61).response.copy_handles.at(0)));
}

TEST(AmLocks, TryLockUnlockAndSeparateAccessors) {
  auto getter = from_proxy(0);
  auto lock = call(*getter, 31).object();
  auto other = call(*getter, 31).object();
  ASSERT_NE(lock, other);

  Call first = call(*lock, 1, {1});
  ASSERT_EQ(first.response.data.size(), 1u);
  EXPECT_EQ(first.response.data[0], 1);
  ASSERT_EQ(first.response.copy_handles.size(), 1u);
  EXPECT_TRUE(signalled(first.response.copy_handles[0]));

  Call second = call(*lock, 1, {0});
  EXPECT_EQ(second.response.data.at(0), 0);
  EXPECT_TRUE(second.response.copy_handles.empty());
  EXPECT_EQ(call(*lock, 4).response.data.at(0), 1);
  EXPECT_EQ(call(*other, 4).response.data.at(0), 0) << "each accessor has its own lock";

  call(*lock, 2);
  EXPECT_EQ(call(*lock, 4).response.data.at(0), 0);
  EXPECT_EQ(call(*lock, 1).response.data.at(0), 1);
}

TEST(AmLocks, ConcurrentTryLockTakesTheLockOnce) {
  auto lock = call(*from_proxy(0), 32).object();
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (call(*lock, 1).response.data.at(0) == 1) ++winners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST(AmSelf, LayerIdsAndExtensions) {
  auto self = from_proxy(1);
  EXPECT_EQ(call(*self, 40).u64(0), 1u);
  EXPECT_EQ(call(*self, 40).u64(0), 2u);
  Call separable = call(*from_proxy(1), 44);  // another object, same counter
  EXPECT_EQ(separable.u64(0), 3u);
  EXPECT_EQ(separable.u64(8), 4u);
  EXPECT_EQ(call(*self, 40).u64(0), 5u);

  call(*self, 62, {7, 0, 0, 0});
  EXPECT_EQ(call(*self, 63).u32(0), 7u);
  call(*self, 62, {7, 0});
  EXPECT_EQ(call(*self, 63).u32(0), 0u) << "two bytes are too short for the u32";

  call(*self, 68, {1});
  EXPECT_EQ(call(*self, 69).response.data.at(0), 1);
  EXPECT_EQ(call(*self, 90).response.data, std::vector<std::uint8_t>(8, 0));
  EXPECT_TRUE(signalled(call(*self, 9).response.copy_handles.at(0)));
  EXPECT_TRUE(signalled(call(*self, 91).response.copy_handles.at(0)));
  for (std::uint32_t id : {2100u, 2200u, 2300u, 2400u, 2401u, 2402u}) EXPECT_EQ(call(*self, id).result, 0u);
}

TEST(AmSelf, ConcurrentLayersNeverShareAnId) {
  auto self = from_proxy(1);
  std::vector<std::vector<std::uint64_t>> ids(4);
  std::vector<std::thread> threads;
  for (auto& list : ids)
    threads.emplace_back([&self, &list] {
      for (int i = 0; i < 50; ++i) list.push_back(call(*self, 40).u64(0));
    });
  for (auto& t : threads) t.join();
  std::vector<std::uint64_t> all;
  for (auto& list : ids) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.back(), 200u);
}

TEST(AmSelf, ExitOnlyWarns) {
  auto self = from_proxy(1);
  test::LogCapture log;
  EXPECT_EQ(call(*self, 0).result, 0u);
  EXPECT_EQ(call(*self, 0).result, 0u);
  EXPECT_EQ(log.count("Exit requested by the application: nothing ends the run here"), 2);
  EXPECT_EQ(call(*self, 40).result, 0u);
}

TEST(AmSelf, GraphicsSupervisorIsOneMovedSessionToAStub) {
  auto self = from_proxy(1);
  Call c = call(*self, 2000);
  EXPECT_EQ(c.result, 0u);
  EXPECT_TRUE(c.response.data.empty());
  EXPECT_TRUE(c.response.objects.empty());
  EXPECT_TRUE(c.response.copy_handles.empty());
  ASSERT_EQ(c.response.move_handles.size(), 1u);
  auto session = kernel::get_object_as<ipc::KSession>(c.response.move_handles[0]);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->service->is_stub());
  EXPECT_EQ(session->service->name(), "GraphicsSupervisor");
  EXPECT_EQ(call(*session->service, 5).result, ipc::stub_result());
}

TEST(AmReset, BackToTheStartAndOldHandlesStaySilent) {
  set_overlay_keyboard(true);
  auto getter = from_proxy(0);
  auto self = from_proxy(1);
  call(*getter, 1);
  call(*self, 11, {1});
  call(*self, 40);
  call(*getter, 53);
  const std::uint32_t old_message = call(*getter, 0).response.copy_handles.at(0);
  const std::uint32_t old_sleep = call(*getter, 13).response.copy_handles.at(0);
  EXPECT_FALSE(signalled(old_message));

  reset_am();
  EXPECT_TRUE(overlay_keyboard());
  EXPECT_EQ(call(*getter, 50).response.data.at(0), 0);
  EXPECT_EQ(call(*self, 40).u64(0), 1u);
  EXPECT_EQ(call(*getter, 1).u32(0), 15u);
  EXPECT_EQ(call(*getter, 1).result, 0x680u);

  call(*getter, 130);
  call(*getter, 10);
  set_operation_mode(1);
  EXPECT_FALSE(signalled(old_message)) << "the old message event is never signalled again";
  EXPECT_FALSE(signalled(old_sleep));
  EXPECT_EQ(call(*getter, 1).u32(0), 95u) << "the notification flag was reset, so no 30 is queued";
  EXPECT_EQ(call(*getter, 1).result, 0x680u);
}

TEST(AmControllers, WindowAudioAndScaling) {
  EXPECT_EQ(call(*from_proxy(2), 1).u64(0), 81u);

  auto audio = from_proxy(3);
  auto f32s = [](float a, float b) {
    std::vector<std::uint8_t> v(8);
    std::memcpy(v.data(), &a, 4);
    std::memcpy(v.data() + 4, &b, 4);
    return v;
  };
  auto value = [](const Call& c) {
    float f = -1;
    EXPECT_EQ(c.response.data.size(), 4u);
    if (c.response.data.size() == 4) std::memcpy(&f, c.response.data.data(), 4);
    return f;
  };
  call(*audio, 0, f32s(1.5f, -0.25f));
  EXPECT_EQ(value(call(*audio, 1)), 1.0f);
  EXPECT_EQ(value(call(*audio, 2)), 0.0f);
  auto four = f32s(0.5f, 0.75f);
  four.resize(4);
  call(*audio, 0, four);
  EXPECT_EQ(value(call(*audio, 1)), 0.5f);
  EXPECT_EQ(value(call(*audio, 2)), 0.0f);
  call(*audio, 3, f32s(0.25f, 0.9f));
  EXPECT_EQ(value(call(*audio, 1)), 0.25f);
  // NaN in either place refuses the whole request; the volumes stay.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& bad : {f32s(nan, 0.5f), f32s(0.5f, nan), f32s(-nan, -nan)}) {
    EXPECT_EQ(call(*audio, 0, bad).result, 0xE601u);
    EXPECT_EQ(value(call(*audio, 1)), 0.25f);
    EXPECT_EQ(value(call(*audio, 2)), 0.0f);
  }
  EXPECT_EQ(call(*audio, 3, f32s(nan, 0.0f)).result, 0xE601u);
  EXPECT_EQ(value(call(*audio, 1)), 0.25f);
  auto fresh = from_proxy(3);
  EXPECT_EQ(value(call(*fresh, 1)), 1.0f);
  EXPECT_EQ(value(call(*fresh, 2)), 1.0f);

  EXPECT_EQ(call(*from_proxy(4), 0).result, ipc::stub_result());
  EXPECT_EQ(call(*from_proxy(40), 0).result, ipc::stub_result());
}

TEST(AmControllers, GraphicsScaleReadOnce) {
  config::set("am", "graphics_scale", "30");
  auto scaling = from_proxy(60);
  Call c = call(*scaling, 10);
  ASSERT_EQ(c.response.data.size(), 16u);
  EXPECT_EQ(c.u32(0), 30u);
  EXPECT_EQ(c.u32(4), 0u);
  EXPECT_EQ(c.u64(8), 0u);
  config::set("am", "graphics_scale", "20");
  EXPECT_EQ(call(*scaling, 10).u32(0), 30u);
}

TEST(AmControllers, OddGraphicsScaleIsTen) {
  config::set("am", "graphics_scale", "15");
  EXPECT_EQ(call(*from_proxy(60), 10).u32(0), 10u);
}

}  // namespace
}  // namespace vexa::services
