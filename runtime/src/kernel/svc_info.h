#pragma once
// The information supervisor calls (GetInfo, GetSystemInfo, resource limits,
// process and thread ids) and the memory figures they answer.

#include <cstdint>
#include <pthread.h>

namespace vexa::kernel {

void register_info_svcs();

// Total application memory in bytes: `[memory] app_memory_mb`, else the
// console model's default.
std::uint64_t app_memory_size();
// Loaded modules plus the guest heap plus 64 MiB.
std::uint64_t used_memory_size();
// Sum of the image sizes of the loaded guest modules.
std::uint64_t module_bytes();
// The host thread's CPU time in guest counter ticks; 0 when it cannot be read.
std::uint64_t thread_cpu_ticks(pthread_t thread);

}  // namespace vexa::kernel
