#pragma once
// Calls of the small services with host buffers.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "kernel/handle_table.h"
#include "runtime/guest/log_capture.h"
#include "runtime/services_sys/services_test_support.h"
#include "services/misc/misc_services.h"

