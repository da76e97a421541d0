// The console core model and guest thread placement on the host.

#include "kernel/host_sched.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/log.h"
#include "config/settings.h"
#include "kernel/cpu_topology.h"
#include "kernel/guest_spin.h"
#include "kernel/kthread.h"
#include "title/game_profile.h"

namespace vexa::sched {
namespace {

std::mutex g_model_mutex;
bool g_computed = false;
CoreModel g_model;
int g_slot_fd = -1;  // the held slot's lock file, open for the life of the process

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

std::vector<int> processors_descending(std::uint64_t mask) {
  std::vector<int> out;
  for (int p = 63; p >= 0; --p)
    if (mask & bit(p)) out.push_back(p);
  return out;
}

enum class SlotTry { kTaken, kExists, kFailed };

// A slot is a lock file in the per-user folder: whoever holds the lock owns
// the slot; the lock goes with the process, so a crashed runtime frees it.
SlotTry try_slot(const std::string& name, int* fd_out) {
  const std::string folder = slot_lock_folder();
  if (folder.empty()) return SlotTry::kFailed;
  const std::string path = folder + "/" + name + ".lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SlotTry::kFailed;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    *fd_out = fd;
    return SlotTry::kTaken;
  }
  const int error = errno;
  close(fd);
  return error == EWOULDBLOCK ? SlotTry::kExists : SlotTry::kFailed;
}

void hold_slot(int fd) {
  if (g_slot_fd >= 0) close(g_slot_fd);
  g_slot_fd = fd;
}

void log_model(const CoreModel& m) {
  std::string masks;
  for (int i = 0; i < m.cores && i < 16; ++i) {
    char item[24];
    std::snprintf(item, sizeof item, " %llx", ull(m.core_masks[i]));
    masks += item;
  }
  if (m.soft)
    log::message(log::kInfo, "sched",
                 "console core model ON, affinity soft: ideal processors (as masks)%s for cores 0..%d, every guest "
                 "thread may run on processors %llx (%d of them)",
                 masks.c_str(), m.cores - 1, ull(m.pool), processor_count(m.pool));
  else
    log::message(log::kInfo, "sched", "console core model ON, affinity strict: host masks%s for cores 0..%d",
                 masks.c_str(), m.cores - 1);
}

// One processor of each pair of neighbours from the top, else every one.
void cores_from_top(CoreModel& m, std::uint64_t mask) {
  std::uint64_t masks[16] = {};
  int n = 0;
  for (int p = 63; p >= 0 && n < m.cores; --p) {
    if (!(mask & bit(p))) continue;
    masks[n++] = bit(p);
    --p;
  }
  if (n < m.cores) {
    n = 0;
    for (int p = 63; p >= 0 && n < m.cores; --p)
      if (mask & bit(p)) masks[n++] = bit(p);
  }
  if (n < m.cores) {
    m.on = false;
    log::message(log::kWarn, "sched", "console core model NOT possible: fewer than %d usable host processors", m.cores);
    return;
  }
  std::copy(masks, masks + 16, m.core_masks);
  m.on = true;
  log_model(m);
}

void processor_slots(CoreModel& m) {
  const std::vector<int> list = processors_descending(m.pool);
  const GameProfile* profile = active_profile();
  const std::size_t size = profile && profile->console_model == 1 ? 12 : 6;
  const std::size_t count = list.size() / size;
  bool failed = false;
  for (std::size_t s = 0; s < count; ++s) {
    char name[48];
    std::snprintf(name, sizeof name, "vexa_console_cores_%d", static_cast<int>(s));
    int fd = -1;
    const SlotTry r = try_slot(name, &fd);
    if (r == SlotTry::kFailed) {
      failed = true;
      break;
    }
    if (r == SlotTry::kExists) continue;
    hold_slot(fd);
    std::uint64_t slot_mask = 0;
    for (std::size_t i = s * size; i < s * size + size; ++i) slot_mask |= bit(list[i]);
    log::message(log::kInfo, "sched",
                 "console cores in processor slot %d of %d (mask %llx); other vexa processes take other slots",
                 static_cast<int>(s), static_cast<int>(count), ull(slot_mask));
    m.slot = static_cast<std::int32_t>(s);
    cores_from_top(m, slot_mask);
    return;
  }
  if (count == 0)
    log::message(log::kWarn, "sched",
                 "no processor slot: %zu processors, fewer than the %zu of one slot; sharing the top of the affinity "
                 "mask",
                 list.size(), size);
  else if (failed)
    log::message(log::kWarn, "sched",
                 "processor slots unavailable: their lock files cannot be made in a private folder; sharing the "
                 "top of the affinity mask");
  else
    log::message(log::kWarn, "sched",
                 "every processor slot is held by other processes: sharing the top of the affinity mask");
  m.slot = -1;
  cores_from_top(m, m.pool);
}

// True when a physical-core slot was taken and the model is complete.
bool physical_core_slots(CoreModel& m, const std::vector<std::uint64_t>& fastest) {
  const std::size_t k = static_cast<std::size_t>(m.cores);
  for (std::size_t s = 0; (s + 1) * k <= fastest.size(); ++s) {
    char name[48];
    if (k == 3)
      std::snprintf(name, sizeof name, "vexa_core_slot_%zu", s);
    else
      std::snprintf(name, sizeof name, "vexa_core_slot%zu_%zu", k, s);
    int fd = -1;
    const SlotTry r = try_slot(name, &fd);
    if (r == SlotTry::kFailed) return false;
    if (r == SlotTry::kExists) continue;
    hold_slot(fd);
    std::uint64_t group = 0;
    for (std::size_t i = s * k; i < s * k + k; ++i) group |= fastest[i];
    log::message(log::kInfo, "sched",
                 "console cores: slot %zu of %zu, the %zu-th to %zu-th fastest physical cores (mask %llx); other vexa "
                 "processes take other slots",
                 s, fastest.size() / k, s * k + 1, s * k + k, ull(group));
    const std::vector<int> procs = processors_descending(group);
    int n = 0;
    for (int p : procs)
      if (n < m.cores && n < 16) m.core_masks[n++] = bit(p);
    m.slot = static_cast<std::int32_t>(s);
    m.on = n == m.cores;
    if (m.on) log_model(m);
    return true;
  }
  return false;
}

bool smt_siblings(CoreModel& m, const std::vector<std::uint64_t>& fastest) {
  const int n = static_cast<int>(fastest.size());
  const int k = m.cores;
  if (!(n < k && 2 * n >= k && n >= 2 && m.soft)) return false;
  const std::vector<std::uint64_t> with = physical_cores_fastest_first(m.pool, true);
  std::uint64_t l_union = 0;
  for (std::uint64_t e : fastest) l_union |= e;
  int i = 0;
  for (int p : processors_descending(l_union)) m.core_masks[i++] = bit(p);
  for (int j = n; j < k && j < 16; ++j) {
    const std::uint64_t g = m.core_masks[n - 1 - ((j - n) % n)];
    std::uint64_t pick = g;
    for (std::uint64_t core : with) {
      if (!(core & g)) continue;
      const std::uint64_t others = core & ~g;
      if (others) pick = bit(lowest_processor(others));
      break;
    }
    m.core_masks[j] = pick;
  }
  m.on = true;
  m.slot = -1;
  log::message(log::kInfo, "sched", "[sched] app_cores = %d on %d physical cores: cores %d..%d have SMT siblings as ideal processors",
               k, n, n, k - 1);
  log_model(m);
  return true;
}

CoreModel compute_model() {
  CoreModel m;
  m.cores = kernel::app_core_count();
  if (!config::get_bool("sched", "console_cores", true)) {
    log::message(log::kInfo, "sched", "console core model off ([sched] console_cores = 0)");
    return m;
  }
  const std::string affinity = config::get_string("sched", "affinity", "soft");
  const std::string aff = lower(affinity);
  if (aff == "soft") {
    m.soft = true;
  } else if (aff == "strict") {
    m.soft = false;
  } else {
    log::message(log::kWarn, "sched", "[sched] affinity = %s is not soft or strict: soft", affinity.c_str());
    m.soft = true;
  }
  const std::shared_ptr<HostCpu> cpu = host_cpu();
  const std::uint64_t process = cpu->process_mask();

  const std::string host_cpus = config::get_string("sched", "host_cpus", "");
  if (!host_cpus.empty()) {
    const char* text = host_cpus.c_str();
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    const std::uint64_t wanted = std::strtoull(text, nullptr, 16);
    m.pool = (process & wanted) ? (process & wanted) : process;
    log::message(log::kInfo, "sched", "host_cpus %s: using processors %llx of %llx", host_cpus.c_str(), ull(m.pool),
                 ull(process));
    cores_from_top(m, m.pool);
    return m;
  }

  if (!m.soft) {
    m.pool = process;
  } else {
    const std::optional<std::vector<CoreRecord>> records = cpu->cores();
    std::uint64_t first = bit(0);
    if (records)
      for (const CoreRecord& r : *records)
        if (r.mask & 1) {
          first = r.mask;
          break;
        }
    const std::uint64_t without_first = process & ~first;
    std::uint64_t candidate = process;
    if (static_cast<std::int32_t>(physical_cores_fastest_first(without_first, false).size()) >= m.cores)
      candidate = without_first;
    m.pool = candidate;
    if (records) {
      int hi = -1, lo = 256;
      for (const CoreRecord& r : *records) {
        if (!(r.mask & candidate)) continue;
        hi = std::max<int>(hi, r.efficiency_class);
        lo = std::min<int>(lo, r.efficiency_class);
      }
      if (hi >= 0 && hi != lo) {
        std::size_t n = 0;
        std::uint64_t u = 0;
        for (const CoreRecord& r : *records) {
          if (!(r.mask & candidate) || r.efficiency_class != hi) continue;
          ++n;
          u |= r.mask & candidate;
        }
        if (u != 0 && n >= static_cast<std::size_t>(m.cores)) {
          log::message(log::kInfo, "sched",
                       "hybrid CPU: restricting guest pool to %zu performance cores (mask %llx, excluding efficiency cores)",
                       n, ull(u));
          m.pool = u;
        }
      }
    }
  }

  if (config::get_string("sched", "pick", "auto") != "top") {
    const std::vector<std::uint64_t> fastest = physical_cores_fastest_first(m.pool, false);
    if (fastest.size() >= static_cast<std::size_t>(m.cores)) {
      if (physical_core_slots(m, fastest)) return m;
    } else if (smt_siblings(m, fastest)) {
      return m;
    }
  }
  processor_slots(m);
  return m;
}

// The console core a thread counts as running on under soft affinity.
std::int32_t soft_ideal_core(const kernel::KThread& t) {
  if (t.ideal_core >= 0 && t.ideal_core < 64 && (t.core_mask & bit(t.ideal_core))) return t.ideal_core;
  if (t.core_mask) return lowest_processor(t.core_mask);
  return 0;
}

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

namespace {

// A folder of this user's that nobody else may write into, made 0700 when
// missing; empty when the path is taken by anything else (a link, another
// user's folder, one open to others).
std::string private_folder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 022))
    return {};
  return path;
}

}  // namespace

std::string slot_lock_folder() {
  // The session's runtime folder when it is this user's alone.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (runtime && runtime[0] == '/' && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
      !(st.st_mode & 022)) {
    const std::string folder = private_folder(std::string(runtime) + "/vexa");
    if (!folder.empty()) return folder;
  }
  // Containers and CI have none: a per-user folder in the temporary folder,
  // whose sticky bit keeps others from replacing it once it is ours.
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp && tmp[0] == '/' ? tmp : "/tmp";
  return private_folder(base + "/vexa-" + std::to_string(getuid()));
}

std::vector<std::uint64_t> physical_cores_fastest_first(std::uint64_t mask, bool with_siblings) {
  const std::optional<std::vector<CoreRecord>> records = host_cpu()->cores();
  if (!records) return {};
  struct Entry {
    std::uint8_t efficiency;
    std::uint64_t mask;
  };
  std::vector<Entry> entries;
  for (const CoreRecord& r : *records) {
    std::uint64_t c = r.mask & mask;
    if (!c) continue;
    if (!with_siblings) c = bit(lowest_processor(c));
    entries.push_back({r.efficiency_class, c});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.efficiency != b.efficiency) return a.efficiency > b.efficiency;
    return lowest_processor(a.mask) < lowest_processor(b.mask);
  });
  std::vector<std::uint64_t> out;
  for (const Entry& e : entries) out.push_back(e.mask);
  return out;
}

std::uint64_t physical_core_of(std::uint32_t processor) {
  const std::optional<std::vector<CoreRecord>> records = host_cpu()->cores();
  if (records)
    for (const CoreRecord& r : *records)
      if (r.mask & bit(static_cast<int>(processor))) return r.mask;
  return bit(static_cast<int>(processor));
}

CoreModel sched_apply() {
  std::lock_guard lock(g_model_mutex);
  if (!g_computed) {
    g_model = compute_model();
    g_computed = true;
  }
  return g_model;
}

void reset_core_model() {
  std::lock_guard lock(g_model_mutex);
  g_model = CoreModel{};
  g_computed = false;
  hold_slot(-1);
}

void log_core_model() { log_model(sched_apply()); }

std::int32_t host_priority(std::int32_t p) {
  const bool on = sched_apply().on;
  if (p <= 32) return on ? kPriorityTimeCritical : kPriorityHighest;
  if (p <= 36) return on ? kPriorityHighest : kPriorityAboveNormal;
  if (p <= 43) return kPriorityAboveNormal;
  if (p == 44) return kPriorityNormal;
  if (p == 45) return kPriorityBelowNormal;
  if (p <= 55) return on ? kPriorityLowest : kPriorityBelowNormal;
  return kPriorityLowest;
}

void apply_to_thread(kernel::KThread& thread) {
  if (!thread.host_thread || thread.host_thread_id == 0) return;
  const CoreModel m = sched_apply();
  const std::shared_ptr<HostCpu> cpu = host_cpu();
  const std::uint32_t tid = thread.host_thread_id;
  if (m.on && m.soft) {
    const std::int32_t core = soft_ideal_core(thread);
    const std::uint64_t ideal_mask = m.core_masks[core % m.cores];
    cpu->set_affinity(tid, m.pool);
    cpu->set_ideal_processor(tid, ideal_mask ? lowest_processor(ideal_mask) : 0);
    thread.host_affinity = m.pool;
  } else if (m.on) {
    std::uint64_t mask = 0;
    for (int i = 0; i < 16; ++i)
      if (thread.core_mask & bit(i)) mask |= m.core_masks[i % m.cores];
    if (!mask) mask = m.core_masks[0];
    cpu->set_affinity(tid, mask);
    thread.host_affinity = mask;
  }
  cpu->set_priority(tid, host_priority(thread.priority));
}

std::int32_t current_core() {
  const CoreModel m = sched_apply();
  const kernel::KThread* t = kernel::current_kthread();
  if (m.on && m.soft) return t ? soft_ideal_core(*t) : 0;
  if (m.on) {
    const int p = host_cpu()->current_processor();
    if (p >= 0 && p < 64)
      for (int i = 0; i < m.cores; ++i)
        if (m.core_masks[i] & bit(p)) return i;
  }
  return t && t->ideal_core >= 0 ? t->ideal_core : 0;
}

void yield_now() {
  static constexpr detail::SpinOps kOps{&cpu_pause, [] { sched_yield(); }, nullptr};
  detail::host_yield(kernel::current_kthread(), kOps);
}

void timer_resolution(bool playing_with_window) {
  static std::once_flag once;
  std::call_once(once, [] {
    // Linux timers are already fine-grained: nothing to raise.
    log::message(log::kInfo, "sched", "timer resolution: the host's timers need no raising");
  });
  const std::string text = config::get_string("sched", "priority_class", "auto");
  const std::string value = lower(text);
  int nice = 0;
  const char* label = nullptr;
  if (value == "auto") {
    if (!playing_with_window) return;
    nice = nice_for_level(kPriorityHighest);
    label = "high";
  } else if (value == "high") {
    nice = nice_for_level(kPriorityHighest);
    label = "high";
  } else if (value == "above" || value == "above_normal") {
    nice = nice_for_level(kPriorityAboveNormal);
    label = "above normal";
  } else if (value == "normal") {
    // The host's default: nothing to lower or raise.
    log::message(log::kInfo, "sched", "process priority class: %s", "normal");
    return;
  } else {
    log::message(log::kWarn, "sched", "[sched] priority_class = %s is not auto, high, above_normal or normal: left alone",
                 text.c_str());
    return;
  }
  // Linux keeps priorities per thread: the class is the floor for every
  // thread of the process; threads the model placed higher keep theirs.
  int error = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const id_t tid = static_cast<id_t>(std::strtoul(e->d_name, nullptr, 10));
      errno = 0;
      const int now = getpriority(PRIO_PROCESS, tid);
      if (errno == 0 && now <= nice) continue;
      if (setpriority(PRIO_PROCESS, tid, nice) != 0 && error == 0) error = errno;
    }
    closedir(dir);
  } else {
    error = errno;
  }
  if (error == 0)
    log::message(log::kInfo, "sched", "process priority class: %s", label);
  else
    log::message(log::kWarn, "sched", "SetPriorityClass failed, error %lu", static_cast<unsigned long>(error));
}

}  // namespace vexa::sched
