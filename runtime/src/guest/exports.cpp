// The guest interface exports: calls, imports, supervisor calls, system
// registers, fatal reports and catch frames.
#include "guest/exports.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "config/log.h"
#include "diag/immortal.h"
#include "guest/catch_frames.h"
#include "abi/dispatch.h"
#include "guest/module_registry.h"
#include "diag/host_exception.h"
#include "kernel/guest_clock.h"
#include "kernel/svc.h"

namespace {

constexpr std::uint32_t kCntfrq = 0xDF00;
constexpr std::uint32_t kCntpct = 0xDF01;
constexpr std::uint32_t kCntvct = 0xDF02;
constexpr std::uint32_t kWriteKey = 0x10000;

struct RegisterNotes {
  std::mutex mutex;
  std::set<std::uint32_t> keys;  // reads by number, writes by number | 0x10000
};

RegisterNotes& notes() {
  static vexa::diag::Immortal<RegisterNotes> n;
  return n.value;
}

// True the first time a key is noted in the whole process.
bool first_note(std::uint32_t key) {
  auto& n = notes();
  std::lock_guard lock(n.mutex);
  return n.keys.insert(key).second;
}

unsigned long long current_function(const GuestContext* ctx) {
  return ctx ? static_cast<unsigned long long>(ctx->current_function) : 0ull;
}

}  // namespace

VEXA_EXPORT std::uint64_t call_indirect(GuestContext* ctx, std::uint64_t target) {
  return vexa::dispatch::call(ctx, target);
}

VEXA_EXPORT void host_import(GuestContext* ctx, std::uint32_t import_id) {
  const std::uint64_t target = vexa::core::resolve_import(import_id);
  if (target == 0) {
    char message[96];
    std::snprintf(message, sizeof message, "host_import with an unknown import id (module %u, symbol %u)",
                  import_id >> 20, import_id & 0xFFFFFu);
    vexa::dispatch::raise_guest_trap(message, import_id);
  }
  vexa::core::count_import_call();
  const std::uint64_t saved_name = ctx->import_name;
  const std::uint64_t saved_site = ctx->import_site;
  ctx->import_name = reinterpret_cast<std::uint64_t>(vexa::core::import_descriptor(import_id));
  ctx->import_site = ctx->x[30] - 4;
  vexa::dispatch::call(ctx, target);
  ctx->import_name = saved_name;
  ctx->import_site = saved_site;
}

VEXA_EXPORT void guest_svc(GuestContext* ctx, std::uint64_t number) {
  vexa::kernel::svc_dispatch(ctx, number, ctx->x[30]);
}

VEXA_EXPORT std::uint64_t guest_mrs(GuestContext* ctx, std::uint32_t reg) {
  // Games read the counter in tight loops: no lock before these.
  if (reg == kCntpct || reg == kCntvct) return vexa::clock::counter_ticks();
  if (reg == kCntfrq) return vexa::clock::counter_frequency();
  if (first_note(reg)) {
    vexa::log::message(vexa::log::kWarn, "guest", "MRS of system register 0x%04x (not modelled): returns 0 (in f_%llx)",
                       reg, current_function(ctx));
  }
  return 0;
}

VEXA_EXPORT void guest_msr(GuestContext* ctx, std::uint32_t reg, std::uint64_t value) {
  if (first_note(reg | kWriteKey)) {
    vexa::log::message(vexa::log::kWarn, "guest", "MSR to system register 0x%04x = 0x%llx (not modelled): ignored (in f_%llx)",
                       reg, static_cast<unsigned long long>(value), current_function(ctx));
  }
}

VEXA_EXPORT void guest_trap(const char* message, std::uint64_t value) {
  vexa::dispatch::raise_guest_trap(message, value);
}

VEXA_EXPORT void guest_unimpl(std::uint64_t address, std::uint32_t instruction, const char* description) {
  vexa::log::message(vexa::log::kError, "guest", "UNTRANSLATED INSTRUCTION at 0x%llx: %08x (%s)",
                     static_cast<unsigned long long>(address), instruction, description ? description : "");
  vexa::log::flush();
  vexa::diag::raise_host_exception(vexa::diag::kUntranslatedInstruction);
  std::_Exit(3);
}

VEXA_EXPORT void stx_diag(GuestContext* ctx, std::uint64_t address, std::uint64_t expected, std::uint64_t seen,
                          std::uint64_t desired, std::int32_t status) {
  const std::uint64_t n = ctx->stx_fail_count++;
  if (n != 999 && n != 99999) return;
  const long long magnitude = status < 0 ? -static_cast<long long>(status) : status;
  vexa::log::message(vexa::log::kWarn, "guest", "STXR failing %llu times in f_%llx: addr=%llx expected=%llx seen=%llx new=%llx (%s%lld)",
                     static_cast<unsigned long long>(n + 1), current_function(ctx),
                     static_cast<unsigned long long>(address), static_cast<unsigned long long>(expected),
                     static_cast<unsigned long long>(seen), static_cast<unsigned long long>(desired),
                     status < 0 ? "monitor lost, " : "", magnitude);
}

namespace vexa::eh {

std::vector<CatchFrame*>& catch_frames() {
  thread_local std::vector<CatchFrame*> frames;
  return frames;
}

void jump_to_catch_frame(CatchFrame* frame) { std::longjmp(frame->jump, 1); }

}  // namespace vexa::eh

VEXA_EXPORT void nx_catch_call(GuestContext* ctx, NxCatchBody body) {
  vexa::eh::CatchFrame frame;
  frame.saved_sp = ctx->sp;
  vexa::eh::catch_frames().push_back(&frame);

  const char* const saved_hle_name = vexa::dispatch::current_hle_name();
  const std::uint64_t saved_import_name = ctx->import_name;
  const std::uint64_t saved_import_site = ctx->import_site;
  const std::uint32_t saved_flags = vexa::dispatch::host_call_flags();

  // A landing returns here; the jump buffer stays valid for further landings
  // as long as this call has not returned.
  volatile std::uint64_t argument = 0;
  if (setjmp(frame.jump) != 0) {
    argument = frame.landing_pad;
    vexa::dispatch::set_current_hle_name(saved_hle_name);
    ctx->import_name = saved_import_name;
    ctx->import_site = saved_import_site;
    vexa::dispatch::set_host_call_flags(saved_flags);
  }
  body(ctx, argument);

  auto& frames = vexa::eh::catch_frames();
  for (std::size_t i = frames.size(); i-- > 0;) {
    if (frames[i] == &frame) {
      frames.resize(i);
      break;
    }
  }
}
