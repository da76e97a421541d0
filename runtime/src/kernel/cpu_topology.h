#pragma once
// What the host scheduling code reads and changes of the host's processors:
// the physical cores (with SMT siblings and efficiency classes), the process
// affinity mask, and per-thread affinity, ideal processor and priority.
// Replaceable, so that SMT and hybrid layouts are exercised on fakes.
//
// Processor numbers 0-63 (one 64-bit mask) take part; higher ones are left
// to the host. Threads are named by their host thread id (tid).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vexa::sched {

// Host priority levels, in the scale the scheduling model speaks.
inline constexpr int kPriorityTimeCritical = 15;
inline constexpr int kPriorityHighest = 2;
inline constexpr int kPriorityAboveNormal = 1;
inline constexpr int kPriorityNormal = 0;
inline constexpr int kPriorityBelowNormal = -1;
inline constexpr int kPriorityLowest = -2;

struct CoreRecord {
  std::uint8_t efficiency_class = 0;  // higher: a performance core
  std::uint64_t mask = 0;             // the core's processors
};

class HostCpu {
 public:
  virtual ~HostCpu() = default;
  // Every physical core that has a processor below 64; nullopt when the
  // host cannot tell.
  virtual std::optional<std::vector<CoreRecord>> cores() = 0;
  virtual std::uint64_t process_mask() = 0;
  // The processor the calling thread runs on, -1 when unknown.
  virtual int current_processor() = 0;
  // 0 when the thread belongs to this process and can be changed, else the
  // host error.
  virtual int open_thread(std::uint32_t tid) = 0;
  virtual bool set_affinity(std::uint32_t tid, std::uint64_t mask) = 0;
  // Linux has no ideal processor: it is kept beside the thread so that it
  // can be read back and shown.
  virtual bool set_ideal_processor(std::uint32_t tid, int processor) = 0;
  virtual int ideal_processor(std::uint32_t tid) = 0;  // -1 when unknown
  virtual bool set_priority(std::uint32_t tid, int level) = 0;
  virtual std::optional<int> priority(std::uint32_t tid) = 0;
};

// The host in force: the real one unless a test put another in place.
std::shared_ptr<HostCpu> host_cpu();
// Null puts the real host back.
void set_host_cpu(std::shared_ptr<HostCpu> cpu);

// The real host's nice value for a priority level, and back.
int nice_for_level(int level);
int level_for_nice(int nice);

// Helpers over masks.
inline int lowest_processor(std::uint64_t mask) { return mask ? __builtin_ctzll(mask) : -1; }
inline int processor_count(std::uint64_t mask) { return __builtin_popcountll(mask); }
inline std::uint64_t bit(int processor) {
  return processor >= 0 && processor < 64 ? std::uint64_t{1} << processor : 0;
}

// Host thread id of the calling thread.
std::uint32_t current_tid();

}  // namespace vexa::sched
