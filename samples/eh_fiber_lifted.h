#pragma once
// The sample title's C++ exception and fiber users: a catcher, a thrower and
// a fiber user in main, with the unwind rows that describe their frames.

#include <cstdint>
#include <vector>

#include "plexon/ctx.h"
#include "vexa/modules.h"

namespace tsr_sample::eh_fiber {

struct Setup {
  std::uint64_t main_base = 0;
  std::uint32_t main_index = 0;
  std::uint64_t int_typeinfo = 0, exception = 0, thread_record = 0, fiber_log = 0;
  std::uint32_t raise_row = 0, initialize_row = 0, switch_row = 0, finalize_row = 0, current_row = 0;
};
void setup(const Setup& setup);

std::vector<LiftedFunctionEntry> functions();
const UnwindTables* unwind_tables();

// bl catcher: answers the int its callee threw (17).
std::uint64_t f_main_catcher(GuestContext* ctx);
// bl fiber_user: runs a fiber to its first switch and back, then to its end;
// answers 0x5A when the fiber saw what it should.
std::uint64_t f_main_fiber_user(GuestContext* ctx);

}  // namespace tsr_sample::eh_fiber
