// The guest exception unwinder: two phases over the lifted modules' unwind
// rows, landing in catch frames or resume entries.
//
// A landing leaves the host frames of this file by a non-local jump, so the
// code on that road (the entries, the walk and land_at_pad) keeps no objects
// with destructors and holds no lock when it jumps.
#include "guest/eh_unwind.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "guest/catch_frames.h"
#include "abi/dispatch.h"
#include "guest/eh_types.h"
#include "guest/module_registry.h"
#include "kernel/region_map.h"
#include "loader/linker.h"
#include "loader/module.h"

namespace vexa::eh {
namespace {

constexpr std::uint64_t kUrcForeignExceptionCaught = 1;
constexpr std::uint64_t kUrcFatalPhase1Error = 3;
constexpr std::uint64_t kUrcEndOfStack = 5;
constexpr std::size_t kMaxFrames = 100000;
constexpr int kMaxActions = 1024;
constexpr std::uint64_t kWhatStackGap = 0x4000;
constexpr std::size_t kWhatMaxBytes = 200;

std::array<std::atomic<std::uint64_t>, 8> g_counters{};

void bump(Counter c) { g_counters[c].fetch_add(1, std::memory_order_relaxed); }

struct LayoutState {
  std::mutex mutex;
  HeaderLayout layout = newer_header_layout();
  bool probed = false;
  bool set_explicitly = false;
};
LayoutState& layout_state() {
  static LayoutState s;
  return s;
}

std::atomic<TerminateHook> g_terminate_hook{nullptr};
std::once_flag g_typeinfo_once;

// Exceptions that host services raised into the guest and nothing caught yet.
std::vector<std::pair<std::uint64_t, std::uint64_t>>& host_raised() {
  thread_local std::vector<std::pair<std::uint64_t, std::uint64_t>> list;
  return list;
}

bool readable(std::uint64_t address, std::uint64_t size) { return address && mem::range_mapped(address, size); }

std::uint64_t load64(std::uint64_t address) {
  std::uint64_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), 8);
  return v;
}

bool read64(std::uint64_t address, std::uint64_t* out) {
  if (!readable(address, 8)) return false;
  *out = load64(address);
  return true;
}

void ensure_typeinfo_vtables() {
  std::call_once(g_typeinfo_once, [] {
    if (!typeinfo_vtables_resolved()) ResolveTypeinfoVtables();
  });
}

struct Cursor {
  std::uint64_t pc;
  std::uint64_t sp;
  std::uint64_t x[31];
  std::uint64_t d[8];
};

void cursor_from(const GuestContext* ctx, Cursor* c) {
  std::memcpy(c->x, ctx->x, sizeof c->x);
  for (int i = 0; i < 8; ++i) c->d[i] = ctx->v[8 + i].d[0];
  c->sp = ctx->sp;
  c->pc = ctx->x[30];
}

enum StepStatus { kStepOk, kStepNoInfo, kStepNoCfi };

// The unwind row of the function holding a guest pc.
bool find_fde(std::uint64_t a, const LiftedModuleDescriptor** module, const FdeRow** row) {
  const LiftedModuleDescriptor* m = core::lifted_module_at(a);
  if (!m || !m->unwind || m->unwind->fde_count <= 0 || !m->unwind->fdes) return false;
  const FdeRow* first = m->unwind->fdes;
  const FdeRow* last = first + m->unwind->fde_count;
  const FdeRow* it = std::upper_bound(first, last, a, [](std::uint64_t v, const FdeRow& r) { return v < r.start; });
  // Rows may share a start: any of them may be the one that holds a.
  while (it != first) {
    --it;
    if (a < it->end) {
      *module = m;
      *row = it;
      return true;
    }
    if (it != first && (it - 1)->start != it->start) break;
  }
  return false;
}

// One frame up. On success the cursor is the caller's: sp the CFA.
StepStatus frame_step(Cursor* c, const LiftedModuleDescriptor** module, const FdeRow** row, bool count) {
  const std::uint64_t a = c->pc - 1;
  if (!find_fde(a, module, row)) return kStepNoInfo;
  if (count) bump(kFramesWalked);
  const FdeRow* f = *row;
  const UnwindTables* u = (*module)->unwind;
  if (f->cfi_count == 0 || !u->cfi) return kStepNoCfi;
  const CfiRow* rows = u->cfi + f->cfi_first;
  if (rows[0].pc > a) return kStepNoCfi;
  const CfiRow* use = &rows[0];
  for (std::uint32_t i = 1; i < f->cfi_count && rows[i].pc <= a; ++i) use = &rows[i];
  if (use->cfa_register > 31) return kStepNoCfi;
  const std::uint64_t cfa =
      (use->cfa_register == 31 ? c->sp : c->x[use->cfa_register]) + static_cast<std::uint64_t>(static_cast<std::int64_t>(use->cfa_offset));
  for (std::uint32_t i = 0; i < use->rule_count && u->rules; ++i) {
    const SavedRegisterRule& r = u->rules[use->rule_first + i];
    const std::uint64_t slot = cfa + static_cast<std::uint64_t>(static_cast<std::int64_t>(r.offset));
    if (r.reg <= 30) {
      c->x[r.reg] = load64(slot);
    } else if (r.reg >= 72 && r.reg <= 79) {
      c->d[r.reg - 72] = load64(slot);
    }
  }
  c->sp = cfa;
  c->pc = c->x[30];
  return kStepOk;
}

bool resolve_type(const LiftedModuleDescriptor* module, const FdeRow* row, std::int32_t index, std::uint64_t* type) {
  return core::resolve_typeinfo(module, row, static_cast<std::uint32_t>(index), type);
}

struct Handler {
  std::uint64_t cfa;
  std::uint64_t pad;
  std::uint64_t adjusted;
  std::int64_t selector;
  const LiftedModuleDescriptor* module;
  const FdeRow* row;
};

void write_header_field(std::uint64_t header, std::int64_t offset, const void* value, std::size_t size) {
  const std::uint64_t at = header + static_cast<std::uint64_t>(offset);
  if (readable(at, size)) std::memcpy(reinterpret_cast<void*>(at), value, size);
}

[[noreturn]] void land_at_pad(GuestContext* ctx, const Cursor& cursor, std::uint64_t cfa, std::uint64_t pad,
                              std::int64_t selector, std::uint64_t exception, bool host_list) {
  for (int r = 19; r <= 30; ++r) ctx->x[r] = cursor.x[r];
  ctx->sp = cursor.sp;
  for (int i = 0; i < 8; ++i) ctx->v[8 + i].d[0] = cursor.d[i];
  ctx->x[0] = exception;
  ctx->x[1] = static_cast<std::uint64_t>(selector);
  if (selector == 0) {
    bump(kCleanupLandings);
  } else {
    bump(kCaught);
    if (host_list) {
      auto& list = host_raised();
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].first == exception) {
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
  }
  auto& frames = catch_frames();
  for (std::size_t i = frames.size(); i-- > 0;) {
    CatchFrame* frame = frames[i];
    if (frame->saved_sp != cfa) continue;
    frames.resize(i + 1);
    frame->landing_pad = pad;
    frame->landed = 1;
    bump(kCatchFrameLandings);
    log::message(log::kDebug, "eh", "landing in catch frame (cfa 0x%llx) at pad 0x%llx selector %lld",
                 static_cast<unsigned long long>(cfa), static_cast<unsigned long long>(pad),
                 static_cast<long long>(selector));
    jump_to_catch_frame(frame);
  }
  if (const LiftedModuleDescriptor* m = core::lifted_module_at(pad); m && m->resume_pads && m->resume_count > 0) {
    const ResumeEntry* first = m->resume_pads;
    const ResumeEntry* last = first + m->resume_count;
    const ResumeEntry* it = std::lower_bound(first, last, pad, [](const ResumeEntry& e, std::uint64_t v) { return e.pad < v; });
    if (it != last && it->pad == pad && it->host) {
      bump(kResumeEntryLandings);
      log::message(log::kDebug, "eh", "landing by resume entry at pad 0x%llx selector %lld",
                   static_cast<unsigned long long>(pad), static_cast<long long>(selector));
      it->host(ctx, pad);
      log::message(log::kError, "eh", "the landing pad at 0x%llx returned (a cleanup pad must end in _Unwind_Resume)",
                   static_cast<unsigned long long>(pad));
      dispatch::raise_guest_trap("landing pad returned", pad);
    }
  }
  log::message(log::kError, "eh", "landing pad 0x%llx has neither a catch frame (cfa 0x%llx) nor a resume entry",
               static_cast<unsigned long long>(pad), static_cast<unsigned long long>(cfa));
  dispatch::raise_guest_trap("landing pad without a landing target", pad);
}

// The what() text of a thrown std::exception; false when there is none to
// be had (not a std::exception, unreadable, not lifted code, switched off).
bool what_text(const GuestContext* ctx, const ExceptionDescriptor& d, std::string* out) {
  const std::uint64_t class_vtable = class_typeinfo_vtable();
  if (!d.thrown_type || !d.thrown_object || !class_vtable) return false;
  if (!config::get_bool("eh", "call_what", true)) return false;
  struct {
    std::uint64_t vptr;
    const char* name;
  } std_exception{class_vtable + 16, "St9exception"};
  std::uint64_t object = d.thrown_object;
  if (!CatchMatches(reinterpret_cast<std::uint64_t>(&std_exception), d.thrown_type, &object)) return false;
  std::uint64_t vptr = 0, what = 0;
  if (!read64(object, &vptr) || !read64(vptr + 16, &what)) return false;
  if (!dispatch::find_host_function(what) && !dispatch::is_hle_thunk(what)) return false;
  GuestContext copy;
  std::memcpy(&copy, ctx, sizeof copy);
  copy.x[0] = object;
  // Below the thrower's frames, which a report may still want to walk.
  copy.sp = (ctx->sp & ~std::uint64_t{15}) - kWhatStackGap;
  dispatch::call(&copy, what);
  const std::uint64_t text = copy.x[0];
  if (!readable(text, 1)) return false;
  for (std::size_t i = 0; i < kWhatMaxBytes; ++i) {
    const std::uint64_t at = text + i;
    if ((at & 0xFFF) == 0 && !readable(at, 1)) break;
    const char ch = *reinterpret_cast<const char*>(at);
    if (!ch) break;
    out->push_back(ch);
  }
  return true;
}

void report_uncaught(GuestContext* ctx, const ExceptionDescriptor& d, const char* reason) {
  std::string type = d.thrown_type ? TypeinfoDescribe(d.thrown_type) : std::string("(foreign exception)");
  std::string what;
  if (what_text(ctx, d, &what)) type += ", what(): \"" + what + "\"";
  log::message(log::kError, "eh", "uncaught C++ exception of type %s (exception 0x%llx): no handler on the guest stack (%s)",
               type.c_str(), static_cast<unsigned long long>(d.exception), reason);
  const std::string trace = format_backtrace(ctx, 64);
  log::message(log::kError, "eh", "guest backtrace of the throw:\n%s", trace.c_str());
}

}  // namespace

HeaderLayout newer_header_layout() { return HeaderLayout{}; }

HeaderLayout older_header_layout() {
  HeaderLayout l;
  l.exception_type = -88;
  l.handler_switch_value = -44;
  l.action_record = -40;
  l.language_specific_data = -32;
  l.catch_temp = -24;
  l.adjusted_ptr = -16;
  l.primary_exception = -96;
  l.thrown_object = 32;
  l.primary_exception_type = -120;
  return l;
}

std::array<std::uint64_t, 8> counters() {
  std::array<std::uint64_t, 8> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = g_counters[i].load(std::memory_order_relaxed);
  return out;
}

void reset_counters() {
  for (auto& c : g_counters) c.store(0, std::memory_order_relaxed);
}

void set_header_layout(const HeaderLayout& layout) {
  auto& s = layout_state();
  std::lock_guard lock(s.mutex);
  s.layout = layout;
  s.set_explicitly = true;
}

void reset_header_layout() {
  auto& s = layout_state();
  std::lock_guard lock(s.mutex);
  s.layout = newer_header_layout();
  s.probed = false;
  s.set_explicitly = false;
}

HeaderLayout header_layout() {
  auto& s = layout_state();
  std::lock_guard lock(s.mutex);
  return s.layout;
}

std::size_t catch_depth() { return catch_frames().size(); }

void set_terminate_hook(TerminateHook hook) { g_terminate_hook.store(hook, std::memory_order_release); }

ExceptionDescriptor probe_exception_header_layout(std::uint64_t exception) {
  ensure_typeinfo_vtables();
  HeaderLayout layout;
  {
    auto& s = layout_state();
    std::lock_guard lock(s.mutex);
    if (!s.probed && !s.set_explicitly) {
      const HeaderLayout candidates[2] = {newer_header_layout(), older_header_layout()};
      for (int i = 0; i < 2; ++i) {
        std::uint64_t t = 0;
        if (!read64(exception + static_cast<std::uint64_t>(candidates[i].exception_type), &t)) continue;
        if (!readable(t, 16)) continue;
        bool pass = TypeinfoKind(t) != kKindUnknown;
        if (!pass && !class_typeinfo_vtable()) {
          std::uint64_t vptr = 0;
          const std::uint64_t name = load64(t + 8) & ~(1ull << 63);
          if (read64(t, &vptr) && readable(name, 2)) {
            const char ch = *reinterpret_cast<const char*>(name);
            pass = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' ||
                   ch == '*';
          }
        }
        if (!pass) continue;
        s.layout = candidates[i];
        s.probed = true;
        log::message(log::kInfo, "eh", "exception header layout: exceptionType at %lld from the _Unwind_Exception (%s libc++abi layout)",
                     static_cast<long long>(candidates[i].exception_type), i == 0 ? "newer" : "older");
        break;
      }
    }
    layout = s.layout;
  }
  ExceptionDescriptor d;
  d.exception = exception;
  d.thrown_object = exception + static_cast<std::uint64_t>(layout.thrown_object);
  std::uint64_t exception_class = 0;
  if (!read64(exception, &exception_class)) return d;
  const std::uint64_t masked = exception_class & static_cast<std::uint64_t>(layout.class_mask);
  if (masked != static_cast<std::uint64_t>(layout.native_class_1) && masked != static_cast<std::uint64_t>(layout.native_class_2))
    return d;
  d.header = exception;
  if ((exception_class & 0xFF) == 1) {
    std::uint64_t primary = 0;
    if (read64(exception + static_cast<std::uint64_t>(layout.primary_exception), &primary)) {
      d.thrown_object = primary;
      read64(primary + static_cast<std::uint64_t>(layout.primary_exception_type), &d.thrown_type);
    }
  } else {
    read64(exception + static_cast<std::uint64_t>(layout.exception_type), &d.thrown_type);
  }
  return d;
}

PersonalityResult find_landing_pad(const LiftedModuleDescriptor* module, const FdeRow* row, std::uint64_t pc,
                                   const ExceptionDescriptor& descriptor, bool cleanups) {
  PersonalityResult r;
  const UnwindTables* u = module ? module->unwind : nullptr;
  if (!u || !row || !u->call_sites) return r;
  const std::uint64_t a = pc - 1;
  const CallSiteRow* site = nullptr;
  for (std::uint32_t i = 0; i < row->call_site_count; ++i) {
    const CallSiteRow& s = u->call_sites[row->call_site_first + i];
    if (s.start <= a && a < s.start + s.length) {
      site = &s;
      break;
    }
  }
  if (!site || site->landing_pad == 0) return r;
  auto cleanup = [&] {
    if (cleanups) {
      r.found = true;
      r.landing_pad = site->landing_pad;
      r.selector = 0;
    }
  };
  if (site->first_action == 0 || !u->actions) {
    cleanup();
    return r;
  }
  std::uint32_t index = site->first_action;
  for (int n = 0; n < kMaxActions && index != 0; ++n) {
    const ActionRow& action = u->actions[index - 1];
    const std::int32_t filter = action.type_filter;
    if (filter == 0) {
      cleanup();
      return r;
    }
    if (filter > 0) {
      std::uint64_t type = 0;
      std::uint64_t adjusted = descriptor.thrown_object;
      if (resolve_type(module, row, filter, &type) && CatchMatches(type, descriptor.thrown_type, &adjusted)) {
        r = PersonalityResult{true, true, site->landing_pad, filter, adjusted};
        return r;
      }
    } else if (u->exception_specs) {
      const std::int32_t* spec = u->exception_specs + (-static_cast<std::int64_t>(filter) - 1);
      bool allowed = false;
      for (; *spec != 0 && !allowed; ++spec) {
        std::uint64_t type = 0;
        std::uint64_t adjusted = descriptor.thrown_object;
        if (resolve_type(module, row, *spec, &type) && CatchMatches(type, descriptor.thrown_type, &adjusted))
          allowed = true;
      }
      if (!allowed) {
        r = PersonalityResult{true, true, site->landing_pad, filter, descriptor.thrown_object};
        return r;
      }
    }
    index = action.next_action;
  }
  return r;
}

void unwind_guest_stack(GuestContext* ctx, const ExceptionDescriptor& descriptor, bool resume, bool host_list) {
  ensure_typeinfo_vtables();
  Cursor start;
  cursor_from(ctx, &start);

  // Phase 1: search.
  Cursor c = start;
  Handler handler{};
  bool found = false;
  char reason[96] = "reached the bottom of the guest stack";
  for (std::size_t n = 0;; ++n) {
    if (n >= kMaxFrames) {
      std::snprintf(reason, sizeof reason, "unwind depth limit");
      break;
    }
    if (c.pc == 0) break;
    const Cursor before = c;
    const LiftedModuleDescriptor* module = nullptr;
    const FdeRow* row = nullptr;
    const StepStatus st = frame_step(&c, &module, &row, true);
    if (st == kStepNoInfo) {
      std::snprintf(reason, sizeof reason, "no unwind information for pc 0x%llx", static_cast<unsigned long long>(before.pc));
      break;
    }
    if (st == kStepNoCfi) {
      std::snprintf(reason, sizeof reason, "no CFI row");
      break;
    }
    if (resume && n == 0) continue;
    const PersonalityResult r = find_landing_pad(module, row, before.pc, descriptor, false);
    if (r.found && r.is_catch) {
      handler = Handler{c.sp, r.landing_pad, r.adjusted, r.selector, module, row};
      found = true;
      break;
    }
  }
  if (!found) {
    bump(kUncaught);
    report_uncaught(ctx, descriptor, reason);
    return;
  }

  if (descriptor.header) {
    const HeaderLayout layout = header_layout();
    const std::int32_t selector32 = static_cast<std::int32_t>(handler.selector);
    const std::uint64_t zero = 0;
    write_header_field(descriptor.header, layout.handler_switch_value, &selector32, 4);
    write_header_field(descriptor.header, layout.action_record, &zero, 8);
    write_header_field(descriptor.header, layout.language_specific_data, &zero, 8);
    write_header_field(descriptor.header, layout.catch_temp, &handler.pad, 8);
    write_header_field(descriptor.header, layout.adjusted_ptr, &handler.adjusted, 8);
  }

  // Phase 2: cleanups up to the handler frame, then the handler.
  c = start;
  for (std::size_t n = 0;; ++n) {
    const Cursor before = c;
    const LiftedModuleDescriptor* module = nullptr;
    const FdeRow* row = nullptr;
    if (n > kMaxFrames || c.pc == 0 || frame_step(&c, &module, &row, false) != kStepOk) {
      log::message(log::kError, "eh", "phase 2 did not reach the handler frame found in phase 1 (cfa 0x%llx)",
                   static_cast<unsigned long long>(handler.cfa));
      dispatch::raise_guest_trap("unwinder lost its handler frame", handler.cfa);
    }
    if (resume && n == 0) continue;
    if (c.sp == handler.cfa && row == handler.row)
      land_at_pad(ctx, before, handler.cfa, handler.pad, handler.selector, descriptor.exception, host_list);
    const PersonalityResult r = find_landing_pad(module, row, before.pc, descriptor, true);
    if (r.found && !r.is_catch) land_at_pad(ctx, before, c.sp, r.landing_pad, 0, descriptor.exception, host_list);
  }
}

std::uint64_t unwind_raise(GuestContext* ctx) {
  const ExceptionDescriptor d = probe_exception_header_layout(ctx->x[0]);
  bump(kRaised);
  unwind_guest_stack(ctx, d, false, d.header == 0);
  ctx->x[0] = kUrcEndOfStack;
  return kUrcEndOfStack;
}

std::uint64_t unwind_raise_again(GuestContext* ctx) { return unwind_raise(ctx); }

std::uint64_t unwind_resume(GuestContext* ctx) {
  const ExceptionDescriptor d = probe_exception_header_layout(ctx->x[0]);
  bump(kResumed);
  unwind_guest_stack(ctx, d, true, d.header == 0);
  ctx->x[0] = kUrcEndOfStack;
  return kUrcEndOfStack;
}

std::uint64_t unwind_delete_exception(GuestContext* ctx) {
  const std::uint64_t header = ctx->x[0];
  std::uint64_t cleanup = 0;
  if (read64(header + 8, &cleanup) && cleanup) {
    ctx->x[0] = kUrcForeignExceptionCaught;
    ctx->x[1] = header;
    dispatch::call(ctx, cleanup);
  }
  return ctx->x[0];
}

std::uint64_t unwind_forced(GuestContext* ctx) {
  static std::once_flag once;
  std::call_once(once, [] {
    log::message(log::kWarn, "eh", "_Unwind_ForcedUnwind is not supported (thread cancellation): returning _URC_FATAL_PHASE1_ERROR");
  });
  ctx->x[0] = kUrcFatalPhase1Error;
  return kUrcFatalPhase1Error;
}

std::uint64_t raise_from_host(GuestContext* ctx, const ExceptionDescriptor& descriptor) {
  bump(kRaised);
  unwind_guest_stack(ctx, descriptor, false, descriptor.header == 0);
  return kUrcEndOfStack;
}

std::uint64_t resume_from_host(GuestContext* ctx, const ExceptionDescriptor& descriptor) {
  bump(kResumed);
  unwind_guest_stack(ctx, descriptor, true, descriptor.header == 0);
  return kUrcEndOfStack;
}

std::uint64_t host_service_raise(GuestContext* ctx) {
  const std::uint64_t object = ctx->x[0], type = ctx->x[1];
  auto& list = host_raised();
  bool known = false;
  for (auto& entry : list) {
    if (entry.first == object) {
      entry.second = type;
      known = true;
    }
  }
  if (!known) list.emplace_back(object, type);
  bump(kRaised);
  unwind_guest_stack(ctx, ExceptionDescriptor{object, type, object, 0}, false, true);
  terminate_with_guest_backtrace(ctx, "uncaught C++ exception (host-service raise)");
}

std::uint64_t host_service_resume(GuestContext* ctx) {
  const std::uint64_t object = ctx->x[0];
  std::uint64_t type = 0;
  for (const auto& entry : host_raised())
    if (entry.first == object) type = entry.second;
  bump(kResumed);
  unwind_guest_stack(ctx, ExceptionDescriptor{object, type, object, 0}, true, true);
  terminate_with_guest_backtrace(ctx, "uncaught C++ exception (host-service resume)");
}

std::string format_backtrace(const GuestContext* ctx, std::size_t limit) {
  std::string out;
  if (!ctx) return out;
  Cursor c;
  cursor_from(ctx, &c);
  char line[512];
  for (std::size_t n = 0; n < limit && c.pc != 0; ++n) {
    const std::uint64_t pc = c.pc;
    std::string what = loader::describe_address(pc - 1);
    const LiftedModuleDescriptor* module = nullptr;
    const FdeRow* row = nullptr;
    if (find_fde(pc - 1, &module, &row)) {
      if (what.rfind("0x", 0) == 0) {
        std::snprintf(line, sizeof line, "%s+0x%llx", module->name, static_cast<unsigned long long>(pc - 1 - module->base));
        what = line;
      }
      if (what.find('(') == std::string::npos) {
        std::snprintf(line, sizeof line, " [function 0x%llx]", static_cast<unsigned long long>(row->start));
        what += line;
      }
    }
    std::snprintf(line, sizeof line, "  #%zu 0x%llx %s\n", n, static_cast<unsigned long long>(pc), what.c_str());
    out += line;
    if (frame_step(&c, &module, &row, false) != kStepOk) {
      std::snprintf(line, sizeof line, "  (end: no unwind information for 0x%llx)\n", static_cast<unsigned long long>(pc));
      out += line;
      break;
    }
  }
  return out;
}

void terminate_with_guest_backtrace(GuestContext* ctx, const char* reason) {
  {
    const std::string trace = format_backtrace(ctx, 64);
    log::message(log::kError, "eh", "std::terminate: %s\nguest backtrace:\n%s", reason, trace.c_str());
  }
  log::flush();
  if (TerminateHook hook = g_terminate_hook.load(std::memory_order_acquire)) hook(ctx, reason);
  std::_Exit(134);
}

void install_eh_replacements() {
  static const struct {
    const char* name;
    dispatch::HostFunction fn;
  } kEntries[] = {
      {"_Unwind_RaiseException", &unwind_raise},
      {"_Unwind_Resume_or_Rethrow", &unwind_raise_again},
      {"_Unwind_Resume", &unwind_resume},
      {"_Unwind_DeleteException", &unwind_delete_exception},
      {"_Unwind_ForcedUnwind", &unwind_forced},
  };
  for (const auto& e : kEntries) {
    dispatch::register_hle(e.name, e.fn);
    loader::add_override(e.name);
  }
  log::message(log::kInfo, "eh", "guest C++ exceptions unwound on the host (%zu entry points)", std::size(kEntries));
}

}  // namespace vexa::eh
