#pragma once
// Guest code addresses to host functions: the flat tables, the function hash
// with its per-thread cache, the HLE thunk window, and calls into them.

#include <cstdint>
#include <string>
#include <vector>

#include "plexon/ctx.h"
#include "vexa/export.h"

// Data exports read by the lifted code for its inline lookup: entry i belongs
// to guest address 0x71_0000_0000 + 4*i and holds the host function's address
// minus nx_fn_flat_host (0 = not in the table). All 0 until the first
// registration unless the executable provides them.
VEXA_EXPORT std::uint32_t* nx_fn_flat;
VEXA_EXPORT std::uint64_t nx_fn_flat_n;
VEXA_EXPORT std::uint64_t nx_fn_flat_host;

namespace vexa::dispatch {

// Takes the guest context alone; its result has no meaning for lifted code.
using HostFunction = std::uint64_t (*)(GuestContext* ctx);

inline constexpr std::uint64_t kFlatBase = 0x71'0000'0000ull;
inline constexpr std::uint64_t kFlatEntries = 0x1000000;
inline constexpr std::uint64_t kFlat2Base = 0x75'0000'0000ull;
inline constexpr std::uint64_t kFlat2Entries = 0x800000;
inline constexpr std::uint64_t kThunkBase = 0x74'0000'0000ull;
inline constexpr std::uint64_t kThunkStride = 16;
inline constexpr std::size_t kMaxThunks = 0x100000;

// Runs the code at a guest address; an unknown address is a fatal guest trap.
std::uint64_t call(GuestContext* ctx, std::uint64_t address);

// Enters or replaces one lifted function; ignored when either is 0.
void register_function(std::uint64_t address, HostFunction fn);
std::uint64_t function_count();
// Hash lookup only (no flat tables, no thunks); null when absent.
HostFunction find_host_function(std::uint64_t address);
// Empties the hash and both flat tables; only while no guest thread runs.
void reset_function_tables();
// Which lifted function's host code holds a host address (at most 4 MiB past
// its entry); 0 when none.
std::uint64_t lifted_function_at(std::uint64_t host_address);
// Capacity of the published function hash (0 before the first
// registration); for diagnostics.
std::uint64_t hash_capacity();

// HLE thunks: one guest address per symbol name, bound to a host function or
// to none. A name keeps its thunk for the life of the process.
std::uint64_t register_hle(const char* name, HostFunction fn);  // 0 when the window is full
std::uint64_t thunk_for_name(const char* name);                 // never rebinds
HostFunction hle_function(const char* name);
bool is_hle_thunk(std::uint64_t address);
const char* hle_name(std::uint64_t address);
std::uint64_t hle_count();
std::uint64_t unbound_count();
std::uint64_t thunk_calls(std::uint64_t address);
void clear_hle();

struct HleStat {
  std::string name;
  std::uint64_t calls = 0;
  bool unbound = false;
};
std::vector<HleStat> hle_stats();  // in thunk order

// One host function serving many thunks; it learns which one was called from
// current_hle_name().
void set_shell_stub(HostFunction fn);

// Per thread: the name of the thunk whose host function runs, and the
// host-call flags word (bit 0: a guest callback runs under a host NVN call).
const char* current_hle_name();
void set_current_hle_name(const char* name);
std::uint32_t host_call_flags();
void set_host_call_flags(std::uint32_t flags);

// Logs "GUEST TRAP", flushes the log and ends the process.
[[noreturn]] void raise_guest_trap(const char* message, std::uint64_t value);

}  // namespace vexa::dispatch
