#pragma once
// The memory supervisor calls (heap size, permissions, attributes, the stack
// mirror of MapMemory, QueryMemory, shared, transfer and physical memory) and
// the heap operations other code reaches through them.

#include <cstdint>

namespace vexa::kernel {

inline constexpr std::uint32_t kResultBadSize = 0xCA01;
inline constexpr std::uint32_t kResultBadAddress = 0xCC01;
inline constexpr std::uint32_t kResultNoHandle = 0xCE01;
inline constexpr std::uint32_t kResultOutOfMemory = 0xD001;
inline constexpr std::uint32_t kResultBadState = 0xD401;
inline constexpr std::uint32_t kResultBadPermission = 0xD801;
inline constexpr std::uint32_t kResultBadHandle = 0xE401;
inline constexpr std::uint32_t kResultNotAccessible = 0xE601;
inline constexpr std::uint32_t kResultBadCombination = 0xE801;

// Enters the memory handlers in the SVC table; runs first among the registrars.
void register_memory_svcs();

// The heap size the game set (plus extensions); 0 while no heap exists.
std::uint64_t guest_heap_size();
// Commits `bytes` (rounded up to pages) on top of the guest heap and answers
// their guest address, or 0.
std::uint64_t extend_heap(std::uint64_t bytes);
// Records a module segment in the region map and drops the permission locks
// it overlaps.
void mark_module_memory(std::uint64_t address, std::uint64_t size, std::uint32_t permission, std::uint32_t state);

}  // namespace vexa::kernel

namespace vexa::mem {
// The heap extension under the name the guest interface uses.
std::uint64_t heap_grow(std::uint64_t bytes);
}  // namespace vexa::mem
