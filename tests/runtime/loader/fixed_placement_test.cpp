// Default placement at the fixed guest addresses (label fixed_address).
#include <gtest/gtest.h>

#include "loader/module.h"
#include "loader_test_util.h"

using namespace loader_test;

TEST(FixedPlacement, FirstAndLaterEtDynModules) {
  LogCapture log;
  const auto file = exefs::write_nso(exefs::build_module(sample_spec()));
  vexa::loader::LoadOptions o;
  std::string error;
  o.name = "main";
  auto* main = vexa::loader::read_nso(file.data(), file.size(), o, &error);
  ASSERT_NE(main, nullptr) << error;
  EXPECT_EQ(main->base, 0x7100000000u);
  o.name = "sdk";
  auto* sdk = vexa::loader::read_nso(file.data(), file.size(), o, &error);
  ASSERT_NE(sdk, nullptr) << error;
  EXPECT_EQ(sdk->base, 0x7500000000u) << "the higher of the next free base and 0x7500000000";
  o.name = "subsdk0";
  auto* sub = vexa::loader::read_nso(file.data(), file.size(), o, &error);
  ASSERT_NE(sub, nullptr) << error;
  EXPECT_EQ(sub->base, 0x7500000000u + ((sdk->span + 0xFFFF) & ~0xFFFFull));

  o.name = "subsdk1";
  o.requested_base = 0x7100000000u;
  EXPECT_EQ(vexa::loader::read_nso(file.data(), file.size(), o, &error), nullptr);
  EXPECT_EQ(error, "module subsdk1 at 0x7100000000 overlaps main");
  EXPECT_EQ(vexa::loader::describe_address(0x7100000004u), "main+0x4");

  // A module placed by request below the next free base does not move it back.
  o.name = "high";
  o.requested_base = 0x7600000000u;
  ASSERT_NE(vexa::loader::read_nso(file.data(), file.size(), o, &error), nullptr) << error;
  o.name = "low";
  o.requested_base = 0x7580000000u;
  ASSERT_NE(vexa::loader::read_nso(file.data(), file.size(), o, &error), nullptr) << error;
  o.name = "next";
  o.requested_base = 0;
  auto* next = vexa::loader::read_nso(file.data(), file.size(), o, &error);
  ASSERT_NE(next, nullptr) << error;
  EXPECT_EQ(next->base, 0x7600000000u + ((sdk->span + 0xFFFF) & ~0xFFFFull));

  // After a reset the first module goes to 0x7100000000 again.
  vexa::loader::reset();
  o.requested_base = 0;
  auto* again = vexa::loader::read_nso(file.data(), file.size(), o, &error);
  ASSERT_NE(again, nullptr) << error;
  EXPECT_EQ(again->base, 0x7100000000u);
}
