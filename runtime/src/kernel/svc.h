#pragma once
// The supervisor-call table (256 slots, filled once at start-up) and the
// dispatcher every guest SVC goes through.

#include <cstdint>
#include <string>
#include <vector>

#include "plexon/ctx.h"

namespace vexa::kernel {

inline constexpr std::uint64_t kResultUnknownSvc = 0x4201;

using SvcHandler = void (*)(GuestContext* ctx);
using PreSvcHook = void (*)();

struct UnknownSvcRecord {
  std::uint32_t number = 0;
  std::uint64_t count = 0;
  std::uint64_t x[8] = {};        // x0-x7 of the first call
  std::uint64_t x30 = 0;          // of the first call
  std::uint64_t function = 0;     // current guest function of the first call
  std::uint64_t call_site = 0;    // of the first call
};

void svc_dispatch(GuestContext* ctx, std::uint64_t number, std::uint64_t call_site);
void register_svc(std::uint32_t number, SvcHandler handler);
SvcHandler svc_handler(std::uint32_t number);
void init_svcs();
// Areas above the kernel add the registrars of their supervisor calls
// before init_svcs runs them.
void add_svc_registrar(void (*registrar)());
void set_pre_svc_hook(PreSvcHook hook);
const char* svc_name(std::uint32_t number);

std::uint64_t svc_call_count(std::uint32_t number);
std::uint64_t svc_unknown_total();
std::vector<UnknownSvcRecord> svc_unknown_records();
void svc_reset_stats();

// The runtime's state summary that ExitProcess and Break log; start-up
// installs it, and without it those lines carry no summary.
void set_state_report(std::string (*report)());

// One line of SVC statistics for the end-of-run summary, without a line break.
std::string svc_stats_report();

}  // namespace vexa::kernel
