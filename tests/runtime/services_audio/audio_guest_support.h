#pragma once
// Guest memory and the buffers of the audio device, audio out and audio in
// tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "audren_test_support.h"
#include "kernel/address_space.h"

namespace vexa::services::test {

// A zeroed read-write block of guest memory (the kernel region).
inline std::uint64_t guest_block(std::uint64_t size) {
  const std::uint64_t block = mem::alloc_kernel(size, 0x1000);
  EXPECT_NE(block, 0u);
  return block;
}

inline void* host(std::uint64_t address) { return reinterpret_cast<void*>(address); }

// A name in guest memory, as the game passes it in a send buffer.
inline Call& name_in(Call& c, const std::string& name, std::uint64_t size = 256) {
  const std::uint64_t block = guest_block(size);
  std::memcpy(host(block), name.data(), std::min<std::size_t>(name.size(), size));
  c.request.a_buffers.push_back({block, size});
  return c;
}

inline Call& out_to(Call& c, std::uint64_t address, std::uint64_t size) {
  c.request.b_buffers.push_back({address, size});
  return c;
}

inline std::string text(std::uint64_t address, std::size_t max = 256) {
  return std::string(static_cast<const char*>(host(address)), strnlen(static_cast<const char*>(host(address)), max));
}

}  // namespace vexa::services::test
