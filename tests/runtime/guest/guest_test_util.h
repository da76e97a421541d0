#pragma once
// Host functions with recognisable effects for the dispatcher tests.
#include <cstdint>

#include "plexon/ctx.h"

inline std::uint64_t host_a(GuestContext* ctx) {
  ctx->x[0] = 0xA;
  return 0xA;
}
inline std::uint64_t host_b(GuestContext* ctx) {
  ctx->x[0] = 0xB;
  return 0xB;
}
inline std::uint64_t host_c(GuestContext* ctx) {
  ctx->x[0] = 0xC;
  return 0xC;
}

// Death tests of a process that may have started threads.
#define VEXA_THREADSAFE_DEATH_TESTS() GTEST_FLAG_SET(death_test_style, "threadsafe")
