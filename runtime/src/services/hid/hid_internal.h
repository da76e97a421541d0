#pragma once
// Pieces the hid service's files share: the LIFO ring writer, guest-memory
// checks, and the per-theme command sets.

#include <atomic>
#include <cstdint>
#include <cstring>

#include "services/hid/hid.h"

namespace vexa::services::hid_detail {

inline constexpr std::uint64_t kLifoCapacity = 17;
inline constexpr std::uint64_t kLifoHeader = 0x20;

inline std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The game reads the rings without locks; the sequence, tail and count words
// are published with release stores (plain stores plus a fence where a block
// the guest handed over is not 8-byte aligned).
inline void store_u64_release(std::uint8_t* p, std::uint64_t v) {
  if ((reinterpret_cast<std::uintptr_t>(p) & 7) == 0) {
    std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(p)).store(v, std::memory_order_release);
  } else {
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(p, &v, 8);
  }
}

inline void put_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline void put_u64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

inline void init_lifo(std::uint8_t* ring) { put_u64(ring + 0x08, kLifoCapacity); }

// Pushes one entry: odd sequence, the state (fill(entry, sampling)), even
// sequence, then tail and count. A tail the guest overwrote with an index
// beyond the ring is taken modulo its capacity.
template <class Fill>
void lifo_push(std::uint8_t* ring, std::size_t entry_size, Fill&& fill) {
  const std::uint64_t tail = load_u64(ring + 0x10) % kLifoCapacity;
  const std::uint64_t k = load_u64(ring + kLifoHeader + tail * entry_size) / 2;
  const std::uint64_t next = (tail + 1) % kLifoCapacity;
  std::uint8_t* entry = ring + kLifoHeader + next * entry_size;
  store_u64_release(entry, 2 * k + 1);
  std::atomic_thread_fence(std::memory_order_release);
  fill(entry, k + 1);
  store_u64_release(entry, 2 * k + 2);
  store_u64_release(ring + 0x10, next);
  const std::uint64_t count = load_u64(ring + 0x18);
  if (count <= 15) store_u64_release(ring + 0x18, count + 1);
}

// The shared memory's block is where the writer expects it, whole.
bool block_mapped(const kernel::KSharedMemory& memory);

// True when the host may write [address, address + size) of guest memory.
bool guest_writable(std::uint64_t address, std::uint64_t size);
// True when the host may read it.
bool guest_readable(std::uint64_t address, std::uint64_t size);

void add_npad_commands(ipc::Service& service);
void add_vibration_commands(ipc::Service& service);
void add_mouse_commands(ipc::Service& service);
std::shared_ptr<ipc::Service> make_vibration_list();

// The Joy-Con 2 mouse step of a writer tick; lock held.
void jc2_mouse_step(HidState& state, const hid::InputFrame& frame);
// The mouse block lists the two mouse sources.
bool mouse_listed();
// Clears the process-wide mouse-listed and mouse-on flags.
void reset_mouse_flags();

// Writes the assignment mode into an npad entry's header; lock held.
void write_assignment_mode(HidState& state, std::uint32_t npad_id, bool has_id, std::uint32_t mode);

}  // namespace vexa::services::hid_detail
