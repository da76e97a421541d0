#pragma once
// Helpers of the memory and information SVC tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <thread>

#include "kernel/svc.h"
#include "plexon/ctx.h"

namespace memtest {

// Runs SVC `number` through the dispatcher with x0.. set from `args`.
inline GuestContext svc(std::uint32_t number, std::initializer_list<std::uint64_t> args) {
  vexa::kernel::init_svcs();
  GuestContext ctx{};
  int i = 0;
  for (std::uint64_t a : args) ctx.x[i++] = a;
  vexa::kernel::svc_dispatch(&ctx, number, 0);
  return ctx;
}

inline bool eventually(const std::function<bool()>& condition, int ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

inline std::uint8_t read_byte(std::uint64_t address) { return *reinterpret_cast<volatile std::uint8_t*>(address); }
inline void write_byte(std::uint64_t address, std::uint8_t value) {
  *reinterpret_cast<volatile std::uint8_t*>(address) = value;
}

}  // namespace memtest
