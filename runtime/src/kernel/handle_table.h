#pragma once
// Kernel objects and the process-wide handle table. The guest only ever holds
// 32-bit handles; every object is shared-owned, the table holding one
// reference per handle.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

namespace vexa::kernel {

enum ObjectKind : std::uint32_t {
  kKindObject = 0,
  kKindThread = 1,
  kKindEvent = 2,
  kKindSession = 3,
  kKindSharedMemory = 4,
  kKindTransferMemory = 5,
  kKindProcess = 6,
  kKindPort = 7,
};

inline constexpr std::uint32_t kFirstHandle = 0x10000;
inline constexpr std::uint32_t kLastHandle = 0x3FFFFFFF;
inline constexpr std::size_t kHandleCapacity = 0x3000;
inline constexpr std::uint32_t kPseudoCurrentThread = 0xFFFF8000;
inline constexpr std::uint32_t kPseudoCurrentProcess = 0xFFFF8001;

class KObject {
 public:
  virtual ~KObject() = default;
  virtual std::uint32_t kind() const { return kKindObject; }
  // Whether a wait on the object is satisfied now.
  virtual bool is_signalled() const { return false; }
  virtual void hook() {}
};

// The flag that a service (or CreateEvent) and every KEvent over it share.
// One byte, read and written without a lock; waking waiters after a change is
// the waiting code's job.
struct EventState {
  std::atomic<std::uint8_t> signalled{0};
};

class KEvent final : public KObject {
 public:
  KEvent(std::shared_ptr<EventState> s, std::uint8_t w) : state(std::move(s)), writable(w) {}
  std::uint32_t kind() const override { return kKindEvent; }
  bool is_signalled() const override { return state && state->signalled.load(std::memory_order_relaxed) != 0; }

  std::shared_ptr<EventState> state;
  std::uint8_t writable = 0;  // 1 for the write end made by CreateEvent
};

// A block of the guest kernel region that services share with the guest.
// The block itself is never given back (the kernel region only grows).
class KSharedMemory final : public KObject {
 public:
  std::uint32_t kind() const override { return kKindSharedMemory; }

  std::uint64_t size = 0;     // multiple of 4096
  std::uint64_t address = 0;  // 4096-aligned guest address
  std::string name;
  // Held shared while a service reads or writes the block through `address`
  // (see SharedMemoryAccess); mapping and unmapping hold it exclusively while
  // they move the block, so no write lands in a released window.
  mutable std::shared_mutex access;
};

// 0 when the table is full; the reference is then dropped.
std::uint32_t add_handle(std::shared_ptr<KObject> object);
// 0 and 0xFFFF8000 name the calling thread's own KThread.
std::shared_ptr<KObject> get_object(std::uint32_t handle);
void remove_handle(std::uint32_t handle);
std::uint64_t handle_count();
void reset_handles();
std::uint32_t share_handle(const std::shared_ptr<KObject>& object);

// get_object with the class checked; a handle of another class is as unknown.
template <class T>
std::shared_ptr<T> get_object_as(std::uint32_t handle) {
  return std::dynamic_pointer_cast<T>(get_object(handle));
}

std::shared_ptr<EventState> make_event_state(bool signalled);
std::uint32_t make_event(std::shared_ptr<EventState> state);
void signal_event(EventState& state);
void clear_event(EventState& state);
bool event_signalled(const EventState& state);

std::shared_ptr<KSharedMemory> make_shared_memory(std::uint64_t size, const char* name);

namespace testing {
// Sets the value the next insertion starts from (wrap-around tests).
void set_next_handle(std::uint32_t value);
}  // namespace testing

}  // namespace vexa::kernel
