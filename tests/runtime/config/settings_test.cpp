#include <gtest/gtest.h>
#include "config/settings.h"
TEST(Settings, Placeholder) { EXPECT_EQ(vexa::config::env_name("fs", "romfs"), "VEXA_FS_ROMFS"); }
