#pragma once
// Guest fibers for the fiber tests: nn::os::FiberType objects, fiber
// functions registered as lifted functions, and the SDK calls made the way
// lifted code makes them (through the HLE thunks of the guest symbols).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "abi/dispatch.h"
#include "guest/fibers.h"

namespace fiber_test {

inline std::uint64_t addr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

inline std::uint64_t sdk(GuestContext* ctx, const char* symbol, std::uint64_t x0) {
  ctx->x[0] = x0;
  vexa::dispatch::call(ctx, vexa::dispatch::thunk_for_name(symbol));
  return ctx->x[0];
}
inline std::uint64_t switch_to(GuestContext* ctx, std::uint64_t fiber) {
  return sdk(ctx, "_ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE", fiber);
}
inline std::uint64_t current_fiber(GuestContext* ctx) { return sdk(ctx, "_ZN2nn2os15GetCurrentFiberEv", 0); }
inline std::uint64_t finalize(GuestContext* ctx, std::uint64_t fiber) {
  return sdk(ctx, "_ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE", fiber);
}

// One guest fiber: its FiberType and its guest stack.
struct GuestFiber {
  alignas(16) std::uint8_t type[0x50] = {};
  alignas(16) std::uint8_t stack[0x4000] = {};
  std::uint64_t id() const { return addr(type); }
  std::uint8_t state() const { return type[0x20]; }

  void init(GuestContext* ctx, std::uint64_t entry, std::uint64_t argument, std::uint64_t stack_size = sizeof stack) {
    ctx->x[0] = id();
    ctx->x[1] = entry;
    ctx->x[2] = argument;
    ctx->x[3] = addr(stack);
    ctx->x[4] = stack_size;
    ctx->x[5] = 0;
    vexa::dispatch::call(ctx, vexa::dispatch::thunk_for_name("_ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi"));
  }
};

}  // namespace fiber_test
