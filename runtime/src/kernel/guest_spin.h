#pragma once
// Host-side measures against guest spinning: the WFE/YIELD hint handler, the
// host version of nn::os::LockBusyMutex, and the starvation guard that boosts
// guest threads the host leaves ready without running. Also the identity of
// the context header shared with the recompiled executable.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plexon/ctx.h"

namespace vexa::kernel {
class KThread;
}

namespace vexa {
const char* context_header_id();
std::uint32_t context_abi_version();
}  // namespace vexa

namespace vexa::kernel {
// The same text as context_header_id.
const char* context_abi_text();
}  // namespace vexa::kernel

namespace vexa::sched {

// The process-wide slot for the lifted code's WFE and YIELD hints; empty
// unless install_spin_yield filled it. Kind 1 yields at once.
using SpinHintHandler = void (*)(std::uint32_t kind);
SpinHintHandler spin_hint_handler();

void install_spin_yield();
void spin_yield_hook(std::uint32_t kind);

// nn::os::LockBusyMutex on the host: x0 is the guest BusyMutexType.
void lock_busy_mutex(GuestContext* ctx);

// Host thread states as the guard reads them.
enum HostThreadState : int {
  kThreadReady = 1,
  kThreadRunning = 2,
  kThreadStandby = 3,
  kThreadTerminated = 4,
  kThreadWaiting = 5,
};

struct ThreadSample {
  std::uint32_t tid = 0;
  std::uint64_t cpu_time = 0;  // 100-ns units
  std::uint32_t switches = 0;  // context switches so far
  int state = 0;
};
struct ProcessSample {
  std::uint32_t pid = 0;
  std::uint64_t cpu_time = 0;  // 100-ns units
  std::string name;
};
struct SystemSnapshot {
  std::vector<ThreadSample> threads;      // of this process
  std::vector<ProcessSample> processes;   // every other process
};

// Where the guard's view of the system comes from (/proc on this host).
class SystemSampler {
 public:
  virtual ~SystemSampler() = default;
  virtual bool available() = 0;
  // This process's threads; `processes` left empty.
  virtual bool sample(SystemSnapshot& out) = 0;
  // Every other process. Costly, so the guard asks only while some thread
  // is in a ready streak that its report may need.
  virtual void sample_processes(std::vector<ProcessSample>& out) { out.clear(); }
};
// Null puts the host's sampler back.
void set_system_sampler(std::shared_ptr<SystemSampler> sampler);
// A new sampler of this host (/proc).
std::shared_ptr<SystemSampler> make_host_sampler();

namespace detail {

// The primitive steps of the busy-mutex wait, replaceable for tests.
struct SpinOps {
  void (*pause)() = nullptr;
  void (*yield)() = nullptr;
  void (*sleep_1ms)() = nullptr;
};
void lock_busy_word(std::uint32_t* word, std::uint16_t* counter, const SpinOps& ops);
// One guest hint of `kind` on `thread` (may be null) with the host thread's
// hint counter: the hint handler's choice between a pause and a host yield.
void spin_hint(std::uint32_t kind, std::uint32_t& counter, const kernel::KThread* thread, const SpinOps& ops);
// The host yield: a boosted thread only pauses, so it keeps its processor.
void host_yield(const kernel::KThread* thread, const SpinOps& ops);

struct GuardConfig {
  std::int32_t period_ms = 50;   // P
  std::int32_t polls = 2;        // D; a thread is starved after D + 1 ready polls
  std::int32_t boost_polls = 9;  // 450 ms in whole polls
};
GuardConfig guard_config(std::int64_t starvation_ms, std::int64_t poll_ms);

// One poll of the guard over a snapshot; the guard thread runs it every
// period. `now_ms` is a steady millisecond count.
class GuardCore {
 public:
  explicit GuardCore(const GuardConfig& config);
  ~GuardCore();
  void poll(const SystemSnapshot& snapshot, const std::vector<std::shared_ptr<kernel::KThread>>& threads,
            std::uint64_t now_ms, SystemSampler* processes = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace detail
}  // namespace vexa::sched

// Start-up and end of run.
void start_starvation_guard();
void stop_starvation_guard();
std::uint64_t starvation_boost_count();

using vexa::sched::install_spin_yield;
