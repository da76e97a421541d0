#include "kernel/thread_tags.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "diag/immortal.h"
#include "kernel/kthread.h"

namespace vexa::kernel {
namespace {

// Keyed by the thread object's address; the thread id tells a later thread
// at a reused address from the one that set the tag.
struct Entry {
  std::uint64_t thread_id = 0;
  std::string tag;
};

struct TagTable {
  std::mutex mutex;
  std::unordered_map<const KThread*, Entry> tags;
};

// Never destroyed: host threads that end during process exit still drop
// their entries.
TagTable& table() {
  static diag::Immortal<TagTable> t;
  return t.value;
}

// Drops the entry of the guest thread this host thread tagged when the host
// thread ends, so that a tag never outlives its thread.
struct TagOwner {
  const KThread* thread = nullptr;
  std::uint64_t thread_id = 0;

  ~TagOwner() {
    if (!thread) return;
    TagTable& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.tags.find(thread);
    if (it != t.tags.end() && it->second.thread_id == thread_id) t.tags.erase(it);
  }
};
thread_local TagOwner t_owner;
thread_local std::string t_buffer;

}  // namespace

void set_thread_tag(const char* tag) {
  const KThread* thread = current_kthread();
  if (!thread) return;
  TagTable& t = table();
  std::lock_guard lock(t.mutex);
  if (!tag || !*tag) {
    t.tags.erase(thread);
    return;
  }
  Entry& entry = t.tags[thread];
  entry.thread_id = thread->id;
  entry.tag = tag;
  t_owner.thread = thread;
  t_owner.thread_id = thread->id;
}

const char* current_thread_tag() {
  const KThread* thread = current_kthread();
  if (!thread) return "";
  TagTable& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.tags.find(thread);
  if (it == t.tags.end()) {
    t_buffer.clear();
  } else if (it->second.thread_id != thread->id) {
    // Left by an ended thread whose object's address was reused.
    t.tags.erase(it);
    t_buffer.clear();
  } else {
    t_buffer = it->second.tag;
  }
  return t_buffer.c_str();
}

}  // namespace vexa::kernel
