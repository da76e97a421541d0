#pragma once
// Process-wide registry of the runtime's threads (name, host id, the guest
// context they run) and the breadcrumb ring of recent events, read by thread
// dumps and crash, fatal and freeze reports.

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "plexon/ctx.h"

namespace vexa::diag {

struct ThreadEntry {
  std::string name;
  std::uint32_t host_tid = 0;  // 0 marks a free slot
  // The registered thread's pthread_t, so that other threads can signal it;
  // 0 in the thread list.
  std::uint64_t handle = 0;
  GuestContext* context = nullptr;
  std::uint64_t guest_tid = 0;  // 0 for a host thread
};

// Enters the calling thread (name may be null, context null for a host
// thread) and returns its slot; the lowest free slot is reused. A thread that
// registers twice holds two slots; its own slot is the later one.
std::int64_t register_thread(const char* name, GuestContext* context, std::uint64_t guest_tid);
// Frees the calling thread's slot if it still owns it; always forgets the
// thread-local slot and context.
void unregister_thread();

// The guest context that runs on the calling thread now (a fiber's, while a
// fiber runs); also kept in the thread's registry entry.
void set_thread_context(GuestContext* context);
GuestContext* thread_context();

// Copies of the entries in use, in slot order, handles left out.
std::vector<ThreadEntry> thread_list();
// The same with handles, for code that signals the threads; hand it back to
// release_thread_snapshot when done.
std::vector<ThreadEntry> thread_snapshot();
void release_thread_snapshot(std::vector<ThreadEntry>& snapshot);

// The calling thread's host id as the registry and the log show it.
std::uint32_t host_thread_id();

// Breadcrumbs: a ring of the last 32 events ("[tid] kind detail").
void add_breadcrumb(const char* kind, const char* detail);
std::vector<std::string> breadcrumbs();  // oldest first
void clear_breadcrumbs();

// Appends at most 255 formatted characters to out.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vexa::diag
