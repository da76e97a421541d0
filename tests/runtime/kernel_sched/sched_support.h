#pragma once
// A fake host for the scheduling tests: a processor topology given as core
// records, and a record of every placement the code makes.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../kernel/log_capture.h"
#include "config/settings.h"
#include "kernel/cpu_topology.h"
#include "kernel/host_sched.h"
#include "kernel/kthread.h"

namespace sched_test {

using vexa::sched::CoreRecord;

class FakeHostCpu final : public vexa::sched::HostCpu {
 public:
  std::optional<std::vector<CoreRecord>> topology;
  std::uint64_t process = 0;
  int processor = 0;
  std::set<std::uint32_t> missing;  // tids that cannot be opened

  std::map<std::uint32_t, std::uint64_t> affinity;
  std::map<std::uint32_t, int> ideal;
  std::map<std::uint32_t, int> prio;

  std::optional<std::vector<CoreRecord>> cores() override { return topology; }
  std::uint64_t process_mask() override { return process; }
  int current_processor() override { return processor; }
  int open_thread(std::uint32_t tid) override { return missing.count(tid) ? ESRCH : 0; }
  bool set_affinity(std::uint32_t tid, std::uint64_t mask) override {
    std::lock_guard lock(mutex);
    affinity[tid] = mask;
    return true;
  }
  bool set_ideal_processor(std::uint32_t tid, int p) override {
    std::lock_guard lock(mutex);
    ideal[tid] = p;
    return true;
  }
  int ideal_processor(std::uint32_t tid) override {
    std::lock_guard lock(mutex);
    auto it = ideal.find(tid);
    return it == ideal.end() ? -1 : it->second;
  }
  bool set_priority(std::uint32_t tid, int level) override {
    std::lock_guard lock(mutex);
    prio[tid] = level;
    return true;
  }
  std::optional<int> priority(std::uint32_t tid) override {
    std::lock_guard lock(mutex);
    auto it = prio.find(tid);
    if (it == prio.end()) return 0;
    return it->second;
  }
  std::mutex mutex;
};

// `cores` physical cores of `threads` processors each, numbered in order,
// all of efficiency class `efficiency`, starting at processor `first`.
inline std::vector<CoreRecord> cores(int count, int threads, std::uint8_t efficiency = 0, int first = 0) {
  std::vector<CoreRecord> out;
  for (int c = 0; c < count; ++c) {
    CoreRecord r;
    r.efficiency_class = efficiency;
    for (int t = 0; t < threads; ++t) r.mask |= std::uint64_t{1} << (first + c * threads + t);
    out.push_back(r);
  }
  return out;
}

// Puts a fake host in place, a private runtime folder for the slot locks,
// and captures the log.
class SchedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sched-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    runtime_dir = pattern;
    chmod(runtime_dir.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    fake = std::make_shared<FakeHostCpu>();
    vexa::sched::set_host_cpu(fake);
    vexa::sched::reset_core_model();
  }
  void TearDown() override {
    vexa::sched::reset_core_model();
    vexa::sched::set_host_cpu(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(runtime_dir, ec);
  }

  std::shared_ptr<vexa::kernel::KThread> make_thread(std::uint32_t tid, std::int32_t priority = 44,
                                                     std::int32_t ideal = 0, std::uint64_t mask = 1) {
    auto t = std::make_shared<vexa::kernel::KThread>();
    t->host_thread = std::make_shared<vexa::kernel::HostThread>();
    t->host_thread_id = tid;
    t->priority = priority;
    t->ideal_core = ideal;
    t->core_mask = mask;
    t->started = 1;
    t->name = "guest-" + std::to_string(tid);
    return t;
  }

  LogCapture log;
  std::shared_ptr<FakeHostCpu> fake;
  std::string runtime_dir;
};

}  // namespace sched_test
