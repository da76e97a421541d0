#pragma once
// Catch frames of nx_catch_call: where the guest exception unwinder lands.

#include <csetjmp>
#include <cstdint>
#include <vector>

namespace vexa::eh {

struct CatchFrame {
  std::jmp_buf jump;
  std::uint64_t saved_sp = 0;     // the context's sp on entry
  std::uint64_t landing_pad = 0;  // set by the unwinder before it jumps here
  std::uint8_t landed = 0;
};

// The calling thread's active frames, innermost last; released when the
// thread exits.
std::vector<CatchFrame*>& catch_frames();

// The unwinder's landing: the frame's pad and landed flag are set and the
// frames above it removed by the caller; this re-enters the frame's body.
[[noreturn]] void jump_to_catch_frame(CatchFrame* frame);

}  // namespace vexa::eh
