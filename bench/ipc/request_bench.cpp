// One SendSyncRequest round trip on a guest thread to a command that does
// nothing: the request is copied into the thread's TLS message area, the
// supervisor call decodes it, runs the command and writes the reply in place.
// Beside it, the same handler called directly: the ratio is what the IPC path
// adds.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../common/ratio_report.h"
#include "config/log.h"
#include "ipc/hipc.h"
#include "ipc/service.h"
#include "ipc/session.h"
#include "ipc/svc_ipc.h"
#include "kernel/address_space.h"
#include "kernel/kthread.h"
#include "kernel/svc.h"

namespace {

std::uint32_t nothing(vexa::ipc::Request&, vexa::ipc::Response&) { return 0u; }

struct Setup {
  GuestContext* ctx = nullptr;
  std::uint32_t session = 0;
  std::uint32_t request[64] = {};
};

Setup& setup() {
  static Setup s = [] {
    Setup out;
    vexa::log::Options options;
    options.path = "/dev/null";
    options.level = vexa::log::kWarn;
    options.echo_stderr = false;
    vexa::log::init(options);
    if (!vexa::mem::init(vexa::mem::InitOptions{}) || !vexa::kernel::adopt_main_thread(1 << 20, "main")) {
      std::fprintf(stderr, "guest address space unavailable\n");
      std::exit(1);
    }
    // The IPC calls enter the table through their registrar, as at start-up.
    vexa::kernel::add_svc_registrar(vexa::ipc::register_ipc_svcs);
    vexa::kernel::init_svcs();
    out.ctx = vexa::kernel::current_context();
    out.session = vexa::ipc::open_session(vexa::ipc::make_service("bench", [](vexa::ipc::Service& s) {
      s.add_command(0, "Nothing", nothing);
    }));
    vexa::ipc::HipcMessage m;
    m.type = 4;
    const std::uint32_t header[4] = {vexa::ipc::kMagicSfci, 0, 0, 0};
    m.raw.assign(reinterpret_cast<const std::uint8_t*>(header), reinterpret_cast<const std::uint8_t*>(header) + 16);
    vexa::ipc::WriteHipcResponse(m, out.request, 64, nullptr);
    return out;
  }();
  return s;
}

void BM_SendSyncRequestRoundTrip(benchmark::State& state) {
  Setup& s = setup();
  auto* tls = reinterpret_cast<std::uint32_t*>(s.ctx->tpidrro);
  for (auto _ : state) {
    std::memcpy(tls, s.request, 0x100);
    s.ctx->x[0] = s.session;
    vexa::kernel::svc_dispatch(s.ctx, 0x21, 0);
    benchmark::DoNotOptimize(s.ctx->x[0]);
  }
  if (s.ctx->x[0] != 0 || tls[6] != 0) {
    std::fprintf(stderr, "x0=0x%llx tls6=0x%x\n", (unsigned long long)s.ctx->x[0], tls[6]);
    state.SkipWithError("the request was not answered with success");
  }
}
BENCHMARK(BM_SendSyncRequestRoundTrip)->Repetitions(9)->ReportAggregatesOnly(true);

// The same handler as the service holds it, called without the IPC path.
void BM_HandlerDirect(benchmark::State& state) {
  vexa::ipc::Handler handler = nothing;
  vexa::ipc::Request request;
  vexa::ipc::Response response;
  for (auto _ : state) {
    benchmark::DoNotOptimize(handler);
    benchmark::DoNotOptimize(handler(request, response));
  }
}
BENCHMARK(BM_HandlerDirect)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) { return vexa::bench::run_with_ratios(argc, argv, "BM_HandlerDirect", 0); }
