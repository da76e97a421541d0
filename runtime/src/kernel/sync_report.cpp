// The text report of the waiter lists for freeze reports, and the waiter
// gauges. Both only try the kernel lock: a report must never wait on it.

#include <cstdio>
#include <mutex>
#include <string>

#include <sys/uio.h>
#include <unistd.h>

#include "diag/gauges.h"
#include "kernel/kernel_diag.h"
#include "kernel/ksync.h"
#include "kernel/kthread.h"
#include "kernel/waiter_lists.h"

namespace vexa::kernel {
namespace {

// A freeze report must survive a waiter whose address is no longer mapped.
bool read_guest(std::uint64_t address, void* out, std::size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

std::uint32_t word_at(std::uint64_t address) {
  std::uint32_t v = 0;
  if (address == 0 || !read_guest(address, &v, sizeof v)) return 0;
  return v;
}

void dump(std::string& out, std::uint64_t address) {
  for (unsigned line = 0; line < 4; ++line) {
    const std::uint64_t from = address - 0x20 + line * 16;
    std::uint8_t bytes[16];
    bool readable[16];
    for (int i = 0; i < 16; ++i) readable[i] = read_guest(from + i, &bytes[i], 1);
    std::string hex, text;
    for (int i = 0; i < 16; ++i) {
      char h[4];
      if (readable[i])
        std::snprintf(h, sizeof h, "%02x ", bytes[i]);
      else
        std::snprintf(h, sizeof h, "?? ");
      hex += h;
      text += readable[i] && bytes[i] >= 32 && bytes[i] <= 126 ? static_cast<char>(bytes[i]) : '.';
    }
    char row[160];
    std::snprintf(row, sizeof row, "      %llx-20+%02x  %s %s\n", static_cast<unsigned long long>(address), line * 16,
                  hex.c_str(), text.c_str());
    out += row;
  }
}

template <class Field>
void list_entries(std::string& out, const char* label, const std::vector<KThread*>& list, Field field) {
  int dumps = 0;
  for (const KThread* t : list) {
    const std::uint64_t address = t->*field;
    char line[512];
    std::snprintf(line, sizeof line, "  %-18s %s (guest %llu) address 0x%llx value 0x%08x tag 0x%x wake %d mutex 0x%llx = 0x%08x\n",
                  label, t->name.c_str(), static_cast<unsigned long long>(t->id), static_cast<unsigned long long>(address),
                  word_at(address), t->wait_tag, static_cast<int>(t->woken.load()),
                  static_cast<unsigned long long>(t->mutex_address), word_at(t->mutex_address));
    out += line;
    if (dumps < 4 && address != 0 && (address & 3) == 0) {
      dump(out, address);
      ++dumps;
    }
  }
}

struct Gauges {
  Gauges() {
    diag::register_gauge("kernel.waiters_sync", [] { return count(&WaiterCounts::sync); });
    diag::register_gauge("kernel.waiters_mutex", [] { return count(&WaiterCounts::mutex); });
    diag::register_gauge("kernel.waiters_cv", [] { return count(&WaiterCounts::cv); });
    diag::register_gauge("kernel.waiters_addr", [] { return count(&WaiterCounts::addr); });
  }
  ~Gauges() {
    for (const char* name : {"kernel.waiters_sync", "kernel.waiters_mutex", "kernel.waiters_cv", "kernel.waiters_addr"})
      diag::unregister_gauge(name);
  }
  static std::int64_t count(std::int64_t WaiterCounts::*field) {
    WaiterCounts c;
    return try_waiter_counts(&c) ? c.*field : -1;
  }
};
const Gauges g_gauges;

}  // namespace

std::string sync_report() {
  std::unique_lock lock(kernel_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return "kernel sync report: the kernel lock is held (a thread is inside a sync call)\n";
  const detail::WaiterLists& l = detail::lists();
  std::string out = "kernel sync waiters:\n";
  list_entries(out, "WaitForAddress", l.addr, &KThread::wait_address);
  list_entries(out, "process-wide key", l.cv, &KThread::key_address);
  list_entries(out, "mutex hand-over", l.mutex, &KThread::mutex_address);
  char tail[64];
  std::snprintf(tail, sizeof tail, "  WaitSynchronization waiters: %zu\n", l.sync.size());
  out += tail;
  return out;
}

}  // namespace vexa::kernel
