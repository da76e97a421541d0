#pragma once
// The renderer's settings: the holder with every setting, the VELM_ switches
// and the services built on them.

#include "common/settings_common.h"
#include "common/settings_enums.h"
#include "common/settings_setting.h"
#include "common/settings_switches.h"
#include "common/settings_values.h"
