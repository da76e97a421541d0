#include <gtest/gtest.h>

#include "common/settings_values.h"

TEST(SettingModel, Smoke) {
    EXPECT_EQ(Settings::holder.linkage.count, 216u);
}
