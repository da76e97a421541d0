// The controller-mouse setting and the PC mouse state play mode feeds.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "services/hid/jc2_mouse.h"
#include "input_test_support.h"

namespace vexa::services {
namespace {

TEST(Jc2MouseMode, ReadOnceFromTheSettingCaseBlind) {
  struct Case {
    const char* value;
    int mode;
    bool warned;
  };
  for (const Case& c : {Case{"ON", 2, false}, Case{"off", 0, false}, Case{"Auto", 1, false}, Case{"yes", 1, true},
                        Case{"", 1, true}}) {
    test::LogCapture log;
    test::use_settings(std::string("[input]\njc2_mouse = ") + c.value + "\n");
    set_jc2_mouse_mode(-1);  // read the setting again
    EXPECT_EQ(jc2_mouse_mode(), c.mode) << c.value;
    std::string lower = c.value;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(log.count("[input] jc2_mouse = " + lower + ": not auto, on or off; using auto"), c.warned ? 1 : 0)
        << c.value;
  }
  test::use_settings("");
  set_jc2_mouse_mode(-1);
  EXPECT_EQ(jc2_mouse_mode(), 1);
  EXPECT_STREQ(jc2_mouse_mode_name(0), "off");
  EXPECT_STREQ(jc2_mouse_mode_name(2), "on");
  EXPECT_STREQ(jc2_mouse_mode_name(7), "auto");
}

TEST(Jc2MouseMode, NothingIsInUseOrReadyBeforeTheMouseIsListed) {
  set_jc2_mouse_mode(2);
  PcMouseSample sample;
  sample.usable = 1;
  update_pc_mouse(sample);
  EXPECT_FALSE(jc2_mouse_in_use());
  EXPECT_FALSE(pc_pointer_ready());
}

}  // namespace
}  // namespace vexa::services
