#pragma once
// The four waiter lists behind the kernel lock, shared by the waiting and the
// arbitration code. Everything here is used with g_k held.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernel/kthread.h"

namespace vexa::kernel::detail {

struct WaiterLists {
  std::vector<KThread*> sync;   // inside WaitSynchronization
  std::vector<KThread*> mutex;  // waiting to be handed a guest mutex
  std::vector<KThread*> cv;     // waiting on a process-wide key
  std::vector<KThread*> addr;   // inside WaitForAddress
};

WaiterLists& lists();

inline void list_remove(std::vector<KThread*>& list, const KThread* thread) {
  auto it = std::find(list.begin(), list.end(), thread);
  if (it != list.end()) list.erase(it);
}

// The waiter of `list` whose field equals `value` that is most urgent:
// smallest priority, the earliest entered among equals.
template <class Field>
KThread* most_urgent(const std::vector<KThread*>& list, Field field, std::uint64_t value) {
  KThread* best = nullptr;
  for (KThread* t : list) {
    if (t->*field != value) continue;
    if (!best || t->priority < best->priority) best = t;
  }
  return best;
}

template <class Field>
std::size_t count_waiting(const std::vector<KThread*>& list, Field field, std::uint64_t value) {
  return static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [&](const KThread* t) { return t->*field == value; }));
}

// Marks the thread woken with result 0 and signals it; the caller has taken
// it off its list.
void wake_thread(KThread& thread);

// Rouses a thread sleeping in the kernel to look at its wait again. The
// host wake-up itself happens when the caller releases g_k.
void post_wake(KThread& thread);

}  // namespace vexa::kernel::detail
