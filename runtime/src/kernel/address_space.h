#pragma once
// The fixed layout of the guest address space inside the host process, and
// the operations that reserve, commit and re-protect guest pages.

#include <cstdint>

namespace vexa::mem {

inline constexpr std::uint64_t kPage = 0x1000;
inline constexpr std::uint64_t kBlock64K = 0x10000;
inline constexpr std::uint64_t kUserTop = 0x8000'0000'0000ull;  // end of host user space
inline constexpr std::uint64_t kSpaceBase = 0x800'0000;
inline constexpr std::uint64_t kSpaceEnd = 0x80'0000'0000;
inline constexpr std::uint64_t kMapAreaEnd = 0x75'0000'0000;
inline constexpr std::uint64_t kThunkWindowBase = 0x74'0000'0000;
inline constexpr std::uint64_t kThunkWindowSize = 0x100'0000;
inline constexpr std::uint64_t kAliasDefaultBase = 0x20'0000'0000;
inline constexpr std::uint64_t kAliasSize = 0x20'0000'0000;
inline constexpr std::uint64_t kHeapBase = 0x78'0000'0000;
inline constexpr std::uint64_t kHeapLimit = 0x3'0000'0000;
inline constexpr std::uint64_t kStackBase = 0x7C'0000'0000;
inline constexpr std::uint64_t kStackSize = 0x1'0000'0000;
inline constexpr std::uint64_t kKernelBase = 0x7E'0000'0000;
inline constexpr std::uint64_t kKernelSize = 0x1'0000'0000;

// Host protection index of commit and protect (not the guest permission).
enum : int { kProtNone = 0, kProtRead = 1, kProtReadWrite = 2, kProtReadExec = 3, kProtReadWriteExec = 4 };

struct InitOptions {
  std::uint64_t heap_bytes = 0;  // 0: `[memory] heap_gb`
  bool reserve_regions = true;
};

// Runs once per process; later calls answer true at once.
bool init(const InitOptions& options);
bool initialised();
void shutdown();

bool reserve_region(std::uint64_t base, std::uint64_t size, const char* name);
bool release_region(std::uint64_t base);

std::uint64_t place_alias_region();
std::uint64_t alias_base();
void release_alias_guard();

bool guest_commit(std::uint64_t address, std::uint64_t size, int protection);
bool guest_decommit(std::uint64_t address, std::uint64_t size);
bool protect(std::uint64_t address, std::uint64_t size, int protection);

// Zeroed read-write block of the kernel region, never freed; 0 on failure.
std::uint64_t alloc_kernel(std::uint64_t size, std::uint64_t alignment);
// End of what alloc_kernel has handed out.
std::uint64_t kernel_bump();

std::uint64_t protection_generation();
// The heap size used when the heap is created without one (0 before init).
std::uint64_t default_heap_size();

}  // namespace vexa::mem
