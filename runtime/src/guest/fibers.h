#pragma once
// The guest SDK's fibers on host fibers: each guest fiber has a host fiber
// (its own host stack) and a GuestContext of its own, and a guest switch is a
// host switch. A fiber may be resumed on another host thread than the one it
// left.

#include <cstddef>
#include <cstdint>

#include "plexon/ctx.h"

namespace vexa::fiber {

struct HostFiber;

struct FiberRecord {
  std::uint64_t marker = 0;
  HostFiber* host_fiber = nullptr;  // owned; freed once the fiber has returned
  std::uint64_t identity = 0;
  std::uint64_t entry = 0;
  std::uint64_t argument = 0;
  std::uint64_t initial_sp = 0;
  GuestContext saved{};  // registers when this fiber last switched away
  GuestContext live{};   // the context the fiber's guest code runs on
  FiberRecord* came_from = nullptr;
  std::uint8_t started = 0;
  std::uint8_t returned = 0;
};
static_assert(offsetof(FiberRecord, live) == offsetof(FiberRecord, saved) + sizeof(GuestContext),
              "the live context follows the saved one");

// The record a context belongs to; makes the thread's own fiber record on
// first use.
FiberRecord* record_of(GuestContext* ctx);

// state: 0 not yet run, 1 started, 2 returned.
using Visitor = void (*)(void* user, std::uint64_t identity, std::uint64_t entry, std::uint64_t saved_x30,
                         std::uint64_t saved_sp, int state);
void for_each(Visitor visitor, void* user);

// Host fibers that exist now (made and not yet freed).
std::uint64_t live_host_fibers();

// The host answers of nn::os's fiber functions.
std::uint64_t InitializeFiber(GuestContext* ctx);
std::uint64_t FinalizeFiber(GuestContext* ctx);
std::uint64_t SwitchToFiber(GuestContext* ctx);
std::uint64_t GetCurrentFiber(GuestContext* ctx);

}  // namespace vexa::fiber

// Binds the four nn::os fiber functions to the host answers.
void install_fiber_replacements();
