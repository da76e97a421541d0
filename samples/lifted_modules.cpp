// The sample title's lifted code, written by hand the way the recompiler
// writes it: each function records itself as the current function, offers
// its entry to hooks, keeps its frame on the guest stack and reaches other
// code by direct calls, call_indirect, host_import and guest_svc.
#include "lifted_modules.h"

#include <cstring>

#include "eh_fiber_lifted.h"
#include "guest/exports.h"
#include "abi/hooks.h"

namespace tsr_sample {
namespace {

// Guest addresses the lifted code uses, known once the module specs are laid
// out (the recompiler bakes them in as constants).
struct Addresses {
  std::uint64_t main = 0, sdk = 0, rtld = 0;
  std::uint64_t helper_pointer = 0, scale_slot = 0, value_slot = 0, missing_slot = 0, weak_slot = 0;
  std::uint64_t sm_name = 0, service_name = 0;
  std::uint32_t sdk_add_import = 0;
} g;

std::uint64_t read64(std::uint64_t address) {
  std::uint64_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), 8);
  return v;
}
std::uint32_t read32(std::uint64_t address) {
  std::uint32_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), 4);
  return v;
}
void write64(std::uint64_t address, std::uint64_t v) { std::memcpy(reinterpret_cast<void*>(address), &v, 8); }

// Function entry: the current function and the entry hook; true when a hook
// handled the call.
bool enter(GuestContext* ctx, std::uint64_t function) {
  ctx->current_function = function;
  return nx_hook_entry(ctx, function) != 0;
}
// stp x29, x30, [sp, #-16]! ; mov x29, sp
void push_frame(GuestContext* ctx) {
  ctx->sp -= 16;
  write64(ctx->sp, ctx->x[29]);
  write64(ctx->sp + 8, ctx->x[30]);
  ctx->x[29] = ctx->sp;
}
// ldp x29, x30, [sp], #16
void pop_frame(GuestContext* ctx) {
  ctx->x[29] = read64(ctx->sp);
  ctx->x[30] = read64(ctx->sp + 8);
  ctx->sp += 16;
}

void expect(bool ok, const char* what, std::uint64_t value) {
  if (!ok) guest_trap(what, value);
}

// --- sdk ---
std::uint64_t f_sdk_add(GuestContext* ctx) {
  if (enter(ctx, g.sdk + sdk_fn::kAdd)) return 0;
  ctx->x[0] = ctx->x[0] + ctx->x[1];
  return 0;
}
std::uint64_t f_sdk_scale(GuestContext* ctx) {
  if (enter(ctx, g.sdk + sdk_fn::kScale)) return 0;
  ctx->x[0] *= 3;
  return 0;
}

// --- rtld ---
std::uint64_t f_rtld_start(GuestContext* ctx) {
  if (enter(ctx, g.rtld + rtld_fn::kStart)) return 0;
  ctx->x[0] = 0;
  return 0;
}

// --- main ---
std::uint64_t f_main_helper(GuestContext* ctx) {
  if (enter(ctx, g.main + main_fn::kHelper)) return 0;
  ctx->x[0] += 10;
  return 0;
}

// A CMIF request "GetServiceHandle(fsp-srv)" to sm: in the thread's message
// buffer, as the SDK writes it, and the handle of the reply.
void sm_talk(GuestContext* ctx) {
  ctx->x[1] = g.sm_name;
  guest_svc(ctx, 0x1F);  // ConnectToNamedPort
  expect(ctx->x[0] == 0, "sample: ConnectToNamedPort(sm:) failed", ctx->x[0]);
  const std::uint32_t sm = static_cast<std::uint32_t>(ctx->x[1]);

  const std::uint64_t m = ctx->tpidrro;
  const std::uint32_t request[12] = {4, 10, 0, 0, 0x49434653 /* SFCI */, 0, 1, 0, 0, 0, 0, 0};
  std::memcpy(reinterpret_cast<void*>(m), request, sizeof request);
  std::memcpy(reinterpret_cast<void*>(m + 32), reinterpret_cast<const void*>(g.service_name), 8);
  ctx->x[0] = sm;
  guest_svc(ctx, 0x21);  // SendSyncRequest
  expect(ctx->x[0] == 0, "sample: SendSyncRequest to sm: failed", ctx->x[0]);

  std::uint64_t at = 8, handle = 0;
  if (read32(m + 4) & 0x80000000u) {
    const std::uint32_t special = read32(m + 8);
    const std::uint32_t handles = ((special >> 1) & 0xF) + ((special >> 5) & 0xF);
    at = 12 + ((special & 1) ? 8 : 0);
    if (handles) handle = read32(m + at);
    at += 4 * handles;
  }
  at = (at + 15) & ~std::uint64_t{15};
  expect(read32(m + at) == 0x4F434653 /* SFCO */, "sample: sm: reply without its magic", read32(m + at));
  expect(read32(m + at + 8) == 0, "sample: sm: GetServiceHandle answered an error", read32(m + at + 8));
  expect(handle != 0, "sample: sm: GetServiceHandle gave no handle", 0);

  ctx->x[0] = handle;
  guest_svc(ctx, 0x16);  // CloseHandle
  expect(ctx->x[0] == 0, "sample: CloseHandle of the service failed", ctx->x[0]);
  ctx->x[0] = sm;
  guest_svc(ctx, 0x16);
  expect(ctx->x[0] == 0, "sample: CloseHandle of sm: failed", ctx->x[0]);
}

std::uint64_t f_main_entry(GuestContext* ctx) {
  const std::uint64_t self = g.main + main_fn::kEntry;
  if (enter(ctx, self)) return 0;
  push_frame(ctx);

  const std::uint64_t hz = guest_mrs(ctx, 0xDF00);  // mrs x19, cntfrq_el0
  expect(hz != 0, "sample: the counter frequency reads 0", hz);

  ctx->x[0] = 2;
  ctx->x[1] = 3;
  ctx->x[30] = self + 0x14;
  host_import(ctx, VEXA_IMPORT_ID(kModules[kMain].index, g.sdk_add_import));  // bl sdk_add
  ctx->current_function = self;
  expect(ctx->x[0] == 5, "sample: sdk_add answered wrong", ctx->x[0]);

  ctx->x[30] = self + 0x18;
  f_main_helper(ctx);  // bl main_helper
  ctx->current_function = self;
  expect(ctx->x[0] == 15, "sample: main_helper answered wrong", ctx->x[0]);

  ctx->x[30] = self + 0x20;
  call_indirect(ctx, read64(g.helper_pointer));  // ldr x8, [helper pointer]; blr x8
  ctx->current_function = self;
  expect(ctx->x[0] == 25, "sample: the relocated helper pointer answered wrong", ctx->x[0]);

  ctx->x[30] = self + 0x28;
  call_indirect(ctx, read64(g.scale_slot));  // through the GOT into sdk
  ctx->current_function = self;
  expect(ctx->x[0] == 75, "sample: sdk_scale answered wrong", ctx->x[0]);
  expect(read64(read64(g.value_slot)) == kSdkValue, "sample: sdk_value reads wrong", read64(g.value_slot));

  const std::uint64_t weak = read64(g.weak_slot);  // cbz: an absent weak hook is skipped
  expect(weak == 0, "sample: the weak hook's slot is not 0", weak);

  ctx->x[30] = self + 0x3c;
  call_indirect(ctx, read64(g.missing_slot));  // an import nothing provides
  ctx->current_function = self;

  nx_site_inline(ctx, g.main + main_fn::kSite);
  sm_talk(ctx);

  ctx->x[30] = self + 0x60;
  eh_fiber::f_main_catcher(ctx);  // bl catcher
  ctx->current_function = self;
  expect(ctx->x[0] == 17, "sample: the catcher answered wrong", ctx->x[0]);
  ctx->x[30] = self + 0x68;
  eh_fiber::f_main_fiber_user(ctx);  // bl fiber_user
  ctx->current_function = self;
  expect(ctx->x[0] == 0x5A, "sample: the fiber user answered wrong", ctx->x[0]);

  pop_frame(ctx);
  ctx->x[0] = 42;
  return 0;
}

std::uint64_t f_main_trap(GuestContext* ctx) {
  if (enter(ctx, g.main + main_fn::kTrap)) return 0;
  guest_trap("sample trap", 0x1234);
}

std::uint64_t f_main_untranslated(GuestContext* ctx) {
  if (enter(ctx, g.main + main_fn::kUntranslated)) return 0;
  guest_unimpl(g.main + main_fn::kUntranslated, kBrk0, "brk #0");
}

std::uint64_t f_main_exit_1ff(GuestContext* ctx) {
  if (enter(ctx, g.main + main_fn::kExit1ff)) return 0;
  ctx->x[0] = 0x1FF;
  return 0;
}

const std::uint32_t kAbiVersion = PLEXON_CTX_ABI_VERSION;

struct Tables {
  ModuleFacts facts[kModuleCount];
  std::vector<LiftedSymbol> symbols[kModuleCount];
  std::vector<LiftedFunctionEntry> functions[kModuleCount];
  LiftedModuleDescriptor descriptors[kModuleCount] = {};
  std::vector<LiftedModuleEntry> table;
};

Tables build() {
  Tables t;
  for (int id = 0; id < kModuleCount; ++id) {
    t.facts[id] = module_facts(static_cast<ModuleId>(id));
    const ModuleFacts& f = t.facts[id];
    std::vector<LiftedSymbol>& rows = t.symbols[id];
    rows.push_back(LiftedSymbol{nullptr, 0, 0, 0});
    for (const exefs::SymbolSpec& s : f.symbols) {
      const bool defined = s.section != exefs::Section::kUndefined;
      rows.push_back(LiftedSymbol{s.name.c_str(), defined ? f.guest(s.section, s.offset) : 0, defined ? 1u : 0u, 0});
    }
  }
  g.main = t.facts[kMain].base;
  g.sdk = t.facts[kSdk].base;
  g.rtld = t.facts[kRtld].base;
  const ModuleFacts& main = t.facts[kMain];
  g.helper_pointer = main.guest(exefs::Section::kData, main_data::kHelperPointer);
  g.scale_slot = main.guest(exefs::Section::kData, main_data::kScaleSlot);
  g.value_slot = main.guest(exefs::Section::kData, main_data::kValueSlot);
  g.missing_slot = main.guest(exefs::Section::kData, main_data::kMissingSlot);
  g.weak_slot = main.guest(exefs::Section::kData, main_data::kWeakSlot);
  g.sm_name = main.guest(exefs::Section::kRo, main_ro::kSmName);
  g.service_name = main.guest(exefs::Section::kRo, main_ro::kServiceName);
  g.sdk_add_import = main.row_of("sdk_add");

  t.functions[kMain] = {{g.main + main_fn::kEntry, f_main_entry},
                        {g.main + main_fn::kHelper, f_main_helper},
                        {g.main + main_fn::kTrap, f_main_trap},
                        {g.main + main_fn::kUntranslated, f_main_untranslated},
                        {g.main + main_fn::kExit1ff, f_main_exit_1ff}};
  eh_fiber::Setup eh;
  eh.main_base = g.main;
  eh.main_index = kModules[kMain].index;
  eh.int_typeinfo = main.guest(exefs::Section::kData, main_data::kIntTypeinfo);
  eh.exception = main.guest(exefs::Section::kData, main_data::kException);
  eh.thread_record = main.guest(exefs::Section::kData, main_data::kThreadRecord);
  eh.fiber_log = main.guest(exefs::Section::kData, main_data::kFiberLog);
  eh.raise_row = main.row_of("_Unwind_RaiseException");
  eh.initialize_row = main.row_of("_ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi");
  eh.switch_row = main.row_of("_ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE");
  eh.finalize_row = main.row_of("_ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE");
  eh.current_row = main.row_of("_ZN2nn2os15GetCurrentFiberEv");
  eh_fiber::setup(eh);
  for (const LiftedFunctionEntry& e : eh_fiber::functions()) t.functions[kMain].push_back(e);
  t.functions[kSdk] = {{g.sdk + sdk_fn::kAdd, f_sdk_add}, {g.sdk + sdk_fn::kScale, f_sdk_scale}};
  t.functions[kRtld] = {{g.rtld + rtld_fn::kStart, f_rtld_start}};

  for (int id = 0; id < kModuleCount; ++id) {
    LiftedModuleDescriptor& d = t.descriptors[id];
    d.name = kModules[id].file;
    d.index = kModules[id].index;
    d.base = t.facts[id].base;
    d.text_end = t.facts[id].text_end;
    d.functions = t.functions[id].data();
    d.function_count = static_cast<std::int32_t>(t.functions[id].size());
    d.symbols = t.symbols[id].data();
    d.symbol_count = static_cast<std::int32_t>(t.symbols[id].size());
    if (id == kMain) d.unwind = eh_fiber::unwind_tables();
    t.table.push_back(LiftedModuleEntry{kModules[id].file, &d, &kAbiVersion});
  }
  return t;
}

Tables& tables() {
  static Tables t = build();
  return t;
}

}  // namespace

std::vector<LiftedModuleEntry>& module_table() { return tables().table; }
LiftedModuleDescriptor& descriptor(ModuleId id) { return tables().descriptors[id]; }

}  // namespace tsr_sample
