#pragma once
// This title's frame-rate target from `[tsr] fps`: the vsync event's rate,
// the renderer's display period and the game's frame limiter object follow it.

#include <cstdint>
#include <string>

#include "plexon/ctx.h"

namespace vexa {

// 60 until a rate above it (or a lower valid one) is applied.
std::int32_t target_frame_rate();

// Applies `[tsr] fps` when its text differs from the one applied last.
void apply_frame_rate();

// Host replacement of nn::os::SleepThread(nn::TimeSpan): raises the frame
// limiter object at the game's limiter site, then runs the guest function.
std::uint64_t limiter_sleep_hook(GuestContext* ctx);

// Records main's base for the hook's site test and binds the hook by name.
void install_limiter_sleep_hook(std::uint64_t main_base);

// Values other threads read: kept here as well as in the process
// environment, because changing the environment while another thread reads
// it races inside the C library.
//
// VELM_RI2_DISPLAY_HZ as published (0: absent).
std::int32_t display_hz();
// Sets (value non-null) or removes one of the runtime's own variables (see
// runtime_environment.h).
void publish_env(const char* name, const char* value);

}  // namespace vexa
