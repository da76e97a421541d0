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

namespace vexa::services::test {

inline Call run(ipc::Service& s, std::uint32_t id) {
  Call c;
  c.run(s, id);
  return c;
}

inline std::shared_ptr<ipc::Service> object_of(ipc::Service& s, std::uint32_t id) {
  Call c = run(s, id);
  EXPECT_EQ(c.result, 0u);
  EXPECT_EQ(c.response.objects.size(), 1u);
  return c.response.objects.empty() ? nullptr : c.response.objects[0];
}

}  // namespace vexa::services::test
