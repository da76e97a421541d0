#pragma once
// Guest threads: each runs on a host thread of its own, with a TLS page and a
// static TLS block in the guest kernel region, and is reached by the guest
// only through its handle.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>

#include "kernel/handle_table.h"
#include "plexon/ctx.h"

namespace vexa::kernel {

// The host side of a guest thread: the pthread and whether it has ended.
// Shared between the KThread and the thread-local state of the host thread,
// so that either may go first.
struct HostThread {
  pthread_t thread{};
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;

  void mark_ended();
  // True when the host thread ended within the time.
  bool wait_ended(std::uint64_t ms);
};

class KThread final : public KObject {
 public:
  KThread() = default;
  ~KThread() override;
  std::uint32_t kind() const override { return kKindThread; }
  bool is_signalled() const override { return exited.load(std::memory_order_acquire) != 0; }

  std::uint64_t id = 0;
  std::uint32_t handle = 0;
  std::string name;
  GuestContext context{};
  std::uint64_t tls_page = 0;
  std::uint64_t tls_block = 0;
  std::uint64_t entry = 0;
  std::uint64_t argument = 0;
  std::uint64_t stack_top = 0;
  std::int32_t priority = 44;
  std::int32_t ideal_core = 0;
  std::uint64_t core_mask = 1;
  std::shared_ptr<HostThread> host_thread;
  std::uint32_t host_thread_id = 0;
  std::atomic<std::uint8_t> started{0};
  std::atomic<std::uint8_t> exited{0};
  std::atomic<std::int32_t> last_processor{-1};
  std::int32_t occupancy_class = 0;
  std::weak_ptr<KThread> self;

  // Waiter block: written under the kernel lock g_k (ksync.h). `woken` is
  // also read without it while a waiter spins.
  std::uint8_t cancel_pending = 0;
  std::atomic<std::uint8_t> boosted{0};
  std::atomic<std::uint8_t> woken{0};
  std::uint32_t wake_result = 0;
  std::uint64_t mutex_address = 0;
  std::uint64_t key_address = 0;
  std::uint64_t wait_address = 0;
  std::uint32_t wait_tag = 0;
  // The futex the thread sleeps on in the kernel: bumped under g_k by every
  // wake-up, so one posted after the sleeper read it is never lost.
  std::atomic<std::uint32_t> wake_seq{0};
  // Wake-ups posted but not yet delivered; the record outlives them.
  std::atomic<std::uint32_t> wakes_in_flight{0};

  // Host placement last applied to the host thread.
  std::uint64_t host_affinity = 0;
};

struct ThreadCreateInfo {
  std::uint64_t entry = 0;
  std::uint64_t argument = 0;
  std::uint64_t stack_top = 0;
  std::int32_t priority = 44;
  std::int32_t core = -2;  // an ideal core, or -2 for the default core
  std::string name;        // empty: "guest-<id>"
};

inline constexpr std::uint64_t kTlsPageSize = 0x1000;
inline constexpr std::uint64_t kTlsHandleOffset = 0x110;
inline constexpr std::uint64_t kTlsBlockWord0 = 0x1F0;
inline constexpr std::uint64_t kTlsBlockWord1 = 0x1F8;

// 0 when no thread could be made. The thread does not run until
// start_host_thread.
std::uint32_t create_thread(const ThreadCreateInfo& info);
// The handle the calling host thread's last CreateThread supervisor call
// made; the SDK's thread-creation hook clears it with 0 before its call.
void note_created_thread(std::uint32_t handle);
std::uint32_t last_created_thread();
// 0, 0xE401 (not a thread), 0xFA01 (already started) or 0xCE01.
std::uint32_t start_host_thread(std::uint32_t handle);
// Ends the calling guest thread and its host thread.
[[noreturn]] void thread_exit();

// Makes the calling host thread the guest main thread; 0 on failure.
std::uint32_t adopt_main_thread(std::uint64_t stack_bytes, const char* name);
// The handle of the thread adopt_main_thread made last (0 before).
std::uint32_t main_thread_handle();
// The runtime entry's end step after the guest entry returned.
void end_main_thread();
// end_main_thread when the calling host thread is a guest thread.
void release_main_thread();

KThread* current_kthread();
// The running fiber's context, else the thread's own, else null.
GuestContext* current_context();
// The KThread's own context, ignoring fibers.
GuestContext* thread_context();
void set_fiber_context(GuestContext* context);

std::vector<std::shared_ptr<KThread>> thread_list();
std::uint64_t live_thread_count();
bool wait_thread_exit(std::uint32_t handle, std::uint64_t ms);
bool set_priority(KThread& thread, std::int32_t priority);
std::int32_t app_core_count();
bool set_core_mask(KThread& thread, std::int32_t ideal_core, std::uint64_t mask);
void kernel_reset();

// Enters the thread and synchronisation supervisor calls in the SVC table.
void register_thread_svcs();

// The size of a thread's static TLS block for a template.
std::uint64_t tls_block_size(std::uint64_t total_size, std::uint64_t image_offset);

}  // namespace vexa::kernel
