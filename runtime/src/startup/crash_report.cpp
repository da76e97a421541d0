// The text of a crash report.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "diag/thread_registry.h"
#include "abi/dispatch.h"
#include "startup/crash_handler.h"
#include "startup/crash_internal.h"
#include "diag/host_memory.h"
#include "diag/frame_profiler.h"
#include "diag/monitors.h"
#include "diag/symbol_maps.h"

namespace vexa::diag {
namespace crash_detail {
namespace {

using u64 = unsigned long long;

const char* runtime_exception_name(std::uint32_t code) {
  switch (code) {
    case kGuestTrap: return "GUEST TRAP";
    case kUntranslatedInstruction: return "UNTRANSLATED INSTRUCTION";
    case kGuestBreak: return "GUEST BREAK (svcBreak)";
    default: return nullptr;
  }
}

const char* access_kind(std::uint64_t parameter) {
  switch (parameter) {
    case 0: return "reading";
    case 1: return "writing";
    case 8: return "executing";
    default: return "accessing";
  }
}

bool context_readable(const GuestContext* ctx) {
  return ctx && memory_readable(reinterpret_cast<std::uint64_t>(ctx), sizeof(GuestContext));
}

struct ThreadFacts {
  bool ok = false;
  std::vector<ThreadEntry> entries;
};

struct DumpSettings {
  std::int64_t dump_ptrs = 0;
  std::string dump_at;
};

void append_dump(std::string& out, std::uint64_t address, std::int64_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(address);
  for (std::int64_t off = 0; off + 16 <= size; off += 16) {
    append_format(out, "  %04llx:", static_cast<u64>(off));
    for (int i = 0; i < 16; ++i) append_format(out, " %02x", bytes[off + i]);
    out += "\n";
  }
}

void append_dumps(std::string& out, const GuestContext& ctx, const DumpSettings& settings) {
  if (settings.dump_ptrs < 16) return;
  const std::int64_t size = settings.dump_ptrs < 1024 ? settings.dump_ptrs : 1024;
  const auto usize = static_cast<std::uint64_t>(size);

  const std::string& list = settings.dump_at;
  std::size_t pos = 0;
  while (pos <= list.size() && !list.empty()) {
    std::size_t comma = list.find(',', pos);
    std::string entry = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? list.size() + 1 : comma + 1;

    std::uint64_t address = std::strtoull(entry.c_str(), nullptr, 0);
    long long follow = 0;
    if (std::size_t gt = entry.find('>'); gt != std::string::npos) follow = std::strtoll(entry.c_str() + gt + 1, nullptr, 10);
    bool dropped = false;
    for (long long i = 0; i < follow && address != 0; ++i) {
      std::uint64_t next = 0;
      if (!read_u64(address, &next)) {
        dropped = true;
        break;
      }
      address = next;
    }
    if (dropped || address == 0 || !memory_readable(address, usize)) continue;
    append_format(out, "mem[at 0x%llx%s] (%lld bytes):\n", static_cast<u64>(address), follow != 0 ? " (followed)" : "",
                  static_cast<long long>(size));
    append_dump(out, address, size);
  }

  for (int r = 0; r < 31; ++r) {
    std::uint64_t v = ctx.x[r];
    if (v < 0x10000 || (v & 15) != 0 || !memory_readable(v, usize)) continue;
    append_format(out, "mem[x%d] at 0x%llx (%lld bytes):\n", r, static_cast<u64>(v), static_cast<long long>(size));
    append_dump(out, v, size);
  }
}

void append_frame_chain(std::string& out, const GuestContext* ctx) {
  if (!ctx) {
    out += "guest frame chain (x29): (none)\n";
    return;
  }
  append_format(out, "guest frame chain (x29): lr=0x%llx", static_cast<u64>(ctx->x[30]));
  std::uint64_t fp = ctx->x[29];
  for (int i = 0; i < 24; ++i) {
    if (fp == 0 || !memory_readable(fp, 16)) break;
    std::uint64_t record[2];
    std::memcpy(record, reinterpret_cast<const void*>(fp), sizeof(record));
    if (record[1] != 0) append_format(out, " <- 0x%llx", static_cast<u64>(record[1]));
    if (record[0] <= fp) break;
    fp = record[0];
  }
  out += "\n";
}

// Sections that ask the symbol tables and the function tables.
struct CodeFacts {
  std::string where;
  std::uint64_t guest_function = 0;
  std::string host_stack;
  std::string guest_stack;
};

CodeFacts code_facts(std::uint64_t address, std::vector<std::uint64_t> frames) {
  CodeFacts f;
  f.where = describe_host_address(address);
  f.guest_function = vexa::dispatch::lifted_function_at(address);
  if (frames.empty()) f.host_stack = "  (none)\n";
  for (std::uint64_t frame : frames) append_format(f.host_stack, "  %s\n", describe_host_address(frame).c_str());
  std::uint64_t last = 0;
  bool any = false;
  for (std::uint64_t frame : frames) {
    std::uint64_t g = vexa::dispatch::lifted_function_at(frame);
    if (g == 0 || g == last) continue;
    f.guest_stack += " " + describe_guest_function(g);
    last = g;
    any = true;
  }
  if (!any) f.guest_stack = " (none)";
  return f;
}

}  // namespace

std::string build_report(const ExceptionRecord& record, const ThreadContext& context, std::uint32_t thread_id,
                         bool own_context, GuestContext* guest_context) {
  std::string out;

  // 1. The thread and its guest context.
  ThreadFacts threads = bounded(
      [] {
        ThreadFacts t;
        t.entries = thread_list();
        t.ok = true;
        return t;
      },
      ThreadFacts{});
  std::string name = threads.ok ? "unregistered" : "(registry busy)";
  for (const ThreadEntry& e : threads.entries) {
    if (e.host_tid != thread_id) continue;
    name = e.name.empty() ? "(unnamed)" : e.name;
    break;
  }
  GuestContext* ctx = own_context ? guest_context : nullptr;
  if (!own_context) {
    for (const ThreadEntry& e : threads.entries) {
      if (e.host_tid == thread_id && e.context) {
        ctx = e.context;
        break;
      }
    }
  }
  if (!context_readable(ctx)) ctx = nullptr;

  // 2. Header.
  if (const char* rt = runtime_exception_name(record.code)) {
    append_format(out, "HOST EXCEPTION 0x%08lX (%s) at host address 0x%llx on thread %s (tid %lu)\n",
                  static_cast<unsigned long>(record.code), rt, static_cast<u64>(record.address), name.c_str(),
                  static_cast<unsigned long>(thread_id));
  } else {
    append_format(out, "HOST EXCEPTION 0x%08lX at host address 0x%llx on thread %s (tid %lu)\n",
                  static_cast<unsigned long>(record.code), static_cast<u64>(record.address), name.c_str(),
                  static_cast<unsigned long>(thread_id));
  }

  std::vector<std::uint64_t> frames(32);
  frames.resize(walk_host_stack(&context, frames.data(), frames.size()));
  const std::uint64_t address = record.address;
  CodeFacts code = bounded([address, frames] { return code_facts(address, frames); },
                           CodeFacts{"(symbols busy)", 0, "  (symbols busy)\n", " (symbols busy)"});

  // 3. Where.
  append_format(out, "  in %s\n", code.where.c_str());
  // 4. The access of an access violation.
  if (record.code == kAccessViolation && record.parameter_count >= 2) {
    append_format(out, "  %s address 0x%llx\n", access_kind(record.parameters[0]), static_cast<u64>(record.parameters[1]));
  }
  // 5. The lifted function that holds the fault.
  if (code.guest_function) {
    append_format(out, "last guest function entered: f_%llx\n", static_cast<u64>(code.guest_function));
  } else {
    out += "last guest function entered: (unknown: fault address is not inside lifted code)\n";
  }

  // 6. Guest registers.
  if (ctx) {
    out += "guest registers:\n";
    for (int r = 0; r < 31; ++r) {
      out += r == 0 ? "  " : (r % 3 == 0 ? "\n  " : "   ");
      append_format(out, "x%-2d %016llx", r, static_cast<u64>(ctx->x[r]));
    }
    out += "\n";
    append_format(out, "  sp %016llx   tpidr %016llx   tpidrro %016llx\n", static_cast<u64>(ctx->sp),
                  static_cast<u64>(ctx->tpidr), static_cast<u64>(ctx->tpidrro));
    // 7. Memory dumps.
    DumpSettings settings = bounded(
        [] {
          DumpSettings s;
          s.dump_ptrs = vexa::config::get_int("debug", "dump_ptrs", 0);
          if (s.dump_ptrs >= 16) s.dump_at = vexa::config::get_string("debug", "dump_at", "");
          return s;
        },
        DumpSettings{});
    append_dumps(out, *ctx, settings);
  } else {
    out += "guest registers: (no guest context on this thread)\n";
  }

  // 8. Guest frame chain.
  append_frame_chain(out, ctx);

  // 9, 10. Host and guest call stacks.
  out += "host call stack (innermost first):\n";
  out += code.host_stack;
  out += "guest call stack (innermost first):";
  out += code.guest_stack;
  out += "\n";

  // 11. Threads.
  out += "threads:\n";
  if (!threads.ok) out += "  (registry busy)\n";
  else if (threads.entries.empty()) out += "  (none)\n";
  for (const ThreadEntry& e : threads.entries) {
    char lr[32] = "-";
    if (context_readable(e.context)) std::snprintf(lr, sizeof(lr), "0x%llx", static_cast<u64>(e.context->x[30]));
    append_format(out, "  %s tid=%lu guest_tid=%llu lr=%s\n", e.name.empty() ? "(unnamed)" : e.name.c_str(),
                  static_cast<unsigned long>(e.host_tid), static_cast<u64>(e.guest_tid), lr);
  }

  // 12. Breadcrumbs.
  out += "last files opened (oldest first):\n";
  struct Crumbs {
    bool ok = false;
    std::vector<std::string> lines;
  };
  Crumbs crumbs = bounded(
      [] {
        Crumbs c;
        c.lines = vexa::diag::breadcrumbs();
        c.ok = true;
        return c;
      },
      Crumbs{});
  if (!crumbs.ok) out += "  (busy)\n";
  else if (crumbs.lines.empty()) out += "  (none)\n";
  for (const std::string& line : crumbs.lines) append_format(out, "  %s\n", line.c_str());

  // 13, 14. Frame times and the registered report sections.
  out += bounded([] { return frame_times_report(30.0); }, std::string("frame times: (busy)\n"));
  out += bounded([] { return collect_report_sections(); }, std::string());
  return out;
}

}  // namespace crash_detail

std::string write_crash_report(const ExceptionRecord& record, const ThreadContext& context, std::uint32_t thread_id) {
  crash_detail::count_report();
  const bool own = thread_id == host_thread_id();
  return crash_detail::build_report(record, context, thread_id, own, own ? thread_context() : nullptr);
}

std::string format_crash_report(const ExceptionPointers* pointers) {
  if (!pointers || !pointers->record || !pointers->context) return "HOST EXCEPTION: no exception information\n";
  return write_crash_report(*pointers->record, *pointers->context, host_thread_id());
}

void append_format(std::string& out, const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<std::size_t>(n) < sizeof(small)) {
    out.append(small, static_cast<std::size_t>(n));
  } else {
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    int m = std::vsnprintf(big.data(), big.size(), format, again);
    if (m >= 0) out.append(big.data(), static_cast<std::size_t>(m));
  }
  va_end(again);
}

}  // namespace vexa::diag
