// The performance and power-supply services over the shared power state.

#include <gtest/gtest.h>

#include "kernel/handle_table.h"
#include "services/power/power_service.h"
#include "services_test_support.h"

namespace vexa::services {
namespace {

using test::Call;

std::shared_ptr<ipc::Service> connect(const char* name) {
  register_power();
  return ipc::create_service(name);
}

TEST(Power, PerformanceModeFollowsTheOperationMode) {
  for (const auto& [mode, expected, configuration] :
       std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>>{{"docked", 1, 0x20004}, {"Handheld", 0, 0x20003}}) {
    test::use_settings("[am]\noperation_mode = " + mode + "\n");
    reset_power();
    auto apm = connect("apm");
    auto sys = connect("apm:sys");
    Call get;
    get.run(*apm, 1);
    EXPECT_EQ(get.u32(0), expected) << mode;
    Call current;
    current.run(*sys, 7);
    EXPECT_EQ(current.u32(0), configuration) << mode;
  }
  test::use_settings("[am]\noperation_mode = handheld\n");
  auto apm = connect("apm");
  auto sys = connect("apm:sys");
  Call().in_u32(1).run(*sys, 0);
  Call forced;
  forced.run(*apm, 1);
  EXPECT_EQ(forced.u32(0), 1u);
  Call().in_u32(5).run(*sys, 0);
  Call odd;
  odd.run(*sys, 7);
  EXPECT_EQ(odd.u32(0), 0x20003u);
  reset_power();
  Call again;
  again.run(*apm, 1);
  EXPECT_EQ(again.u32(0), 0u);
}

TEST(Power, ConfigurationsAreSharedBetweenSessions) {
  reset_power();
  auto apm = connect("apm");
  Call s1, s2;
  s1.run(*apm, 0);
  s2.run(*connect("apm:p"), 0);
  auto one = s1.response.objects.at(0), two = s2.response.objects.at(0);
  Call bad;
  bad.in_u32(2).in_u32(0x1234).run(*one, 0);
  EXPECT_EQ(bad.result, 0x294u);
  Call set;
  set.in_u32(1).in_u32(0x92220007).run(*one, 0);
  ASSERT_EQ(set.result, 0u);
  Call get;
  get.in_u32(1).run(*two, 1);
  EXPECT_EQ(get.u32(0), 0x92220007u);
  Call get_bad;
  get_bad.in_u32(2).run(*two, 1);
  EXPECT_EQ(get_bad.result, 0x294u);
  EXPECT_TRUE(get_bad.response.data.empty());
  Call mode0;
  mode0.in_u32(0).run(*two, 1);
  EXPECT_EQ(mode0.u32(0), 0x20003u);
  // apm:p knows only OpenSession.
  EXPECT_EQ(connect("apm:p")->find_command(1), nullptr);
}

TEST(Power, PerformanceEventsAndReset) {
  reset_power();
  auto sys = connect("apm:sys");
  Call out_of_range;
  out_of_range.in_u32(3).run(*sys, 1);
  EXPECT_EQ(out_of_range.result, 0x294u);
  EXPECT_TRUE(out_of_range.response.copy_handles.empty());
  Call a, b;
  a.in_u32(0).run(*sys, 1);
  b.in_u32(0).run(*sys, 1);
  ASSERT_EQ(a.response.copy_handles.size(), 1u);
  ASSERT_EQ(b.response.copy_handles.size(), 1u);
  EXPECT_NE(a.response.copy_handles[0], b.response.copy_handles[0]);
  auto ea = kernel::get_object_as<kernel::KEvent>(a.response.copy_handles[0]);
  auto eb = kernel::get_object_as<kernel::KEvent>(b.response.copy_handles[0]);
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(ea->state, eb->state);
  EXPECT_FALSE(ea->is_signalled());
  reset_power();
  Call c;
  c.in_u32(0).run(*sys, 1);
  auto ec = kernel::get_object_as<kernel::KEvent>(c.response.copy_handles.at(0));
  EXPECT_NE(ec->state, ea->state);
}

TEST(Power, BatteryAndCharger) {
  test::use_settings("[am]\noperation_mode = handheld\n");
  reset_power();
  auto psm = connect("psm");
  Call percent, charger, enabled;
  percent.run(*psm, 0);
  charger.run(*psm, 1);
  enabled.run(*psm, 4);
  EXPECT_EQ(percent.u32(0), 100u);
  EXPECT_EQ(charger.u32(0), 0u);
  EXPECT_EQ(enabled.response.data, std::vector<std::uint8_t>{1});
  Call().run(*psm, 3);
  Call disabled;
  disabled.run(*psm, 4);
  EXPECT_EQ(disabled.response.data, std::vector<std::uint8_t>{0});
  Call session;
  session.run(*psm, 7);
  Call bind;
  bind.run(*session.response.objects.at(0), 0);
  EXPECT_EQ(bind.response.copy_handles.size(), 1u);
  EXPECT_NE(bind.response.copy_handles.at(0), 0u);
}

}  // namespace
}  // namespace vexa::services
