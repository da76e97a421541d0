// The real host behind HostCpu: sysfs topology, sched_{get,set}affinity and
// per-thread nice values.

#include "kernel/cpu_topology.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "config/log.h"
#include "diag/immortal.h"

namespace vexa::sched {
namespace {

// "0-3,8,10-11" -> mask of the processors below 64.
std::uint64_t parse_cpu_list(const std::string& text) {
  std::uint64_t mask = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty() || !std::isdigit(static_cast<unsigned char>(item[0]))) continue;
    char* rest = nullptr;
    const long first = std::strtol(item.c_str(), &rest, 10);
    long last = first;
    if (rest && *rest == '-') last = std::strtol(rest + 1, nullptr, 10);
    for (long p = first; p <= last && p < 64; ++p)
      if (p >= 0) mask |= std::uint64_t{1} << p;
  }
  return mask;
}

bool read_line(const std::string& path, std::string* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::getline(in, *out);
  return true;
}

class LinuxHostCpu final : public HostCpu {
 public:
  std::optional<std::vector<CoreRecord>> cores() override {
    std::vector<CoreRecord> records;
    std::uint64_t seen = 0;
    // Hybrid Intel parts list their performance cores here.
    std::string big_text;
    const std::uint64_t big = read_line("/sys/devices/cpu_core/cpus", &big_text) ? parse_cpu_list(big_text) : 0;
    std::map<int, long> capacity;
    long max_capacity = 0;
    for (int p = 0; p < 64; ++p) {
      const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(p);
      std::string text;
      if (read_line(base + "/cpu_capacity", &text)) {
        capacity[p] = std::strtol(text.c_str(), nullptr, 10);
        max_capacity = std::max(max_capacity, capacity[p]);
      }
    }
    for (int p = 0; p < 64; ++p) {
      if (seen & bit(p)) continue;
      const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(p) + "/topology/";
      std::string text;
      if (!read_line(base + "core_cpus_list", &text) && !read_line(base + "thread_siblings_list", &text)) continue;
      std::uint64_t mask = parse_cpu_list(text) | bit(p);
      seen |= mask;
      CoreRecord r;
      r.mask = mask;
      if (big)
        r.efficiency_class = (mask & big) ? 1 : 0;
      else if (max_capacity > 0 && capacity.count(p))
        r.efficiency_class = capacity[p] == max_capacity ? 1 : 0;
      records.push_back(r);
    }
    if (records.empty()) return std::nullopt;
    return records;
  }

  std::uint64_t process_mask() override {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(getpid(), sizeof set, &set) != 0) return 1;
    std::uint64_t mask = 0;
    for (int p = 0; p < 64; ++p)
      if (CPU_ISSET(p, &set)) mask |= std::uint64_t{1} << p;
    return mask;
  }

  int current_processor() override { return sched_getcpu(); }

  int open_thread(std::uint32_t tid) override {
    const std::string path = "/proc/self/task/" + std::to_string(tid);
    return access(path.c_str(), F_OK) == 0 ? 0 : ESRCH;
  }

  bool set_affinity(std::uint32_t tid, std::uint64_t mask) override {
    if (mask == 0) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int p = 0; p < 64; ++p)
      if (mask & bit(p)) CPU_SET(p, &set);
    return sched_setaffinity(static_cast<pid_t>(tid), sizeof set, &set) == 0;
  }

  bool set_ideal_processor(std::uint32_t tid, int processor) override {
    std::lock_guard lock(mutex_);
    ideal_[tid] = processor;
    return true;
  }

  int ideal_processor(std::uint32_t tid) override {
    std::lock_guard lock(mutex_);
    auto it = ideal_.find(tid);
    return it == ideal_.end() ? -1 : it->second;
  }

  bool set_priority(std::uint32_t tid, int level) override {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_for_level(level)) == 0) return true;
    const int error = errno;
    // Raising a priority needs a privilege most players lack: say so once.
    if ((error == EACCES || error == EPERM) && !refused_.exchange(true))
      log::message(log::kWarn, "sched", "the host refused a higher thread priority (%s): threads keep the priority they have",
                   std::strerror(error));
    return false;
  }

  std::optional<int> priority(std::uint32_t tid) override {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice == -1 && errno != 0) return std::nullopt;
    return level_for_nice(nice);
  }

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, int> ideal_;
  std::atomic<bool> refused_{false};
};

struct Holder {
  std::mutex mutex;
  std::shared_ptr<HostCpu> real = std::make_shared<LinuxHostCpu>();
  std::shared_ptr<HostCpu> current = real;
};

Holder& holder() {
  static diag::Immortal<Holder> h;
  return h.value;
}

}  // namespace

std::shared_ptr<HostCpu> host_cpu() {
  Holder& h = holder();
  std::lock_guard lock(h.mutex);
  return h.current;
}

void set_host_cpu(std::shared_ptr<HostCpu> cpu) {
  Holder& h = holder();
  std::lock_guard lock(h.mutex);
  h.current = cpu ? std::move(cpu) : h.real;
}

int nice_for_level(int level) {
  switch (level) {
    case kPriorityTimeCritical: return -20;
    case kPriorityHighest: return -10;
    case kPriorityAboveNormal: return -5;
    case kPriorityNormal: return 0;
    case kPriorityBelowNormal: return 5;
    case kPriorityLowest: return 10;
    default: return 0;
  }
}

int level_for_nice(int nice) {
  if (nice <= -20) return kPriorityTimeCritical;
  if (nice <= -10) return kPriorityHighest;
  if (nice < 0) return kPriorityAboveNormal;
  if (nice == 0) return kPriorityNormal;
  if (nice <= 5) return kPriorityBelowNormal;
  return kPriorityLowest;
}

std::uint32_t current_tid() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

}  // namespace vexa::sched
