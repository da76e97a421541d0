#pragma once
// The runtime's device on lavapipe for the gfx tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gfx/device.h"

// A device on lavapipe, validation on unless asked otherwise.
inline std::unique_ptr<vexa::gfx::Device> lavapipe_device(int headless = 1, int validation = 1) {
  vexa::gfx::DeviceOptions o;
  o.headless = headless;
  o.validation = validation;
  std::string error;
  auto d = vexa::gfx::Device::create(o, &error);
  EXPECT_TRUE(d) << error;
  return d;
}

// Validation errors are failures.
inline void expect_no_validation_errors(const vexa::gfx::Device& d) {
  EXPECT_EQ(d.side_state->validation_errors.load(), 0u) << d.side_state->first_validation_error;
}
