#pragma once
// Guest memory for the media tests that call the bound functions: the
// kernel region at its fixed host addresses, handed out in fresh blocks.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "kernel/address_space.h"

namespace vexa::testing {

inline std::uint64_t guest_block(std::uint64_t size) {
  static bool ready = mem::init(mem::InitOptions{0x10000000, true});
  EXPECT_TRUE(ready);
  const std::uint64_t block = mem::alloc_kernel(size, 0x1000);
  EXPECT_NE(block, 0u);
  return block;
}

template <class T>
T at(std::uint64_t address) {
  T v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
  return v;
}

}  // namespace vexa::testing
