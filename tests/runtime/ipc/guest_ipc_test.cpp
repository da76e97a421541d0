// The IPC and process supervisor calls from guest threads, with messages,
// names and buffers in guest memory. These reserve the guest address space
// at its fixed addresses, so each runs in a process of its own.

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "config/log.h"
#include "config/settings.h"
#include "abi/dispatch.h"
#include "ipc/service.h"
#include "ipc/session.h"
#include "ipc/svc_ipc.h"
#include "ipc_test_support.h"
#include "kernel/address_space.h"
#include "kernel/handle_table.h"
#include "kernel/kthread.h"
#include "kernel/svc.h"
#include "runtime/kernel/log_capture.h"

namespace vexa::ipc {
namespace {

constexpr std::uint64_t kEntry = 0x71'0000'2000;
constexpr std::uint64_t kStackTop = 0x7C'0020'0000;
// Inside the kernel region but beyond anything handed out.
constexpr std::uint64_t kUnmapped = 0x7E'F000'0000;

std::uint64_t guest_alloc(std::size_t size) { return mem::alloc_kernel((size + 0xFFF) & ~std::size_t{0xFFF}, 0x1000); }

std::uint64_t guest_text(const char* text, std::size_t n) {
  const std::uint64_t a = guest_alloc(n);
  std::memcpy(reinterpret_cast<void*>(a), text, n);
  return a;
}

std::uint64_t svc(GuestContext* ctx, std::uint32_t number, std::initializer_list<std::uint64_t> regs) {
  std::size_t i = 0;
  for (std::uint64_t r : regs) ctx->x[i++] = r;
  kernel::svc_dispatch(ctx, number, 0);
  return ctx->x[0];
}

void put_message(std::uint64_t address, const HipcMessage& m) {
  std::string error;
  ASSERT_NE(WriteHipcResponse(m, reinterpret_cast<std::uint32_t*>(address), 64, &error), 0u) << error;
}

HipcMessage read_message(std::uint64_t address) {
  HipcMessage m;
  EXPECT_TRUE(ParseHipcRequest(reinterpret_cast<const std::uint32_t*>(address), 64, m, nullptr));
  return m;
}

class GuestIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mem::init(mem::InitOptions{}));
    kernel::add_svc_registrar(ipc::register_ipc_svcs);
    kernel::init_svcs();
  }
  LogCapture log;
};

// What the guest thread of the end-to-end test saw.
struct Trace {
  std::uint64_t connect = 1, sm_handle = 0, get = 1, get_result = 1, request = 1, result = 1, value = 0;
  std::uint32_t service_handle = 0;
  std::uint8_t written[8] = {};
} g_trace;

std::uint64_t g_in_buffer = 0, g_out_buffer = 0;

std::uint64_t guest_client(GuestContext* ctx) {
  auto& t = g_trace;
  const std::uint64_t name = guest_text("sm:\0", 4);
  t.connect = svc(ctx, 0x1F, {0, name});
  t.sm_handle = ctx->x[1];

  std::vector<std::uint8_t> service_name(8, 0);
  std::memcpy(service_name.data(), "fsp-srv", 7);
  put_message(ctx->tpidrro, test::cmif(1, service_name));
  t.get = svc(ctx, 0x21, {t.sm_handle});
  HipcMessage reply = read_message(ctx->tpidrro);
  t.get_result = test::get32(reply.raw, 8);
  if (reply.move_handles.size() == 1) t.service_handle = reply.move_handles[0];

  HipcMessage request = test::cmif(7);
  test::put32(request.raw, 0x11223344);
  request.a_descs = {{g_in_buffer, 8, 0}};
  request.b_descs = {{g_out_buffer, 8, 0}};
  put_message(ctx->tpidrro, request);
  t.request = svc(ctx, 0x21, {t.service_handle});
  reply = read_message(ctx->tpidrro);
  t.result = test::get32(reply.raw, 8);
  std::memcpy(&t.value, reply.raw.data() + 16, 8);
  std::memcpy(t.written, reinterpret_cast<const void*>(g_out_buffer), 8);
  return 0;
}

TEST_F(GuestIpc, GuestThreadConnectsAsksForAServiceAndIsAnsweredInPlace) {
  register_service("fsp-srv", [] {
    return make_service("fsp-srv", [](Service& s) {
      s.add_command(7, "Copy", [](Request& rq, Response& rs) {
        const auto& in = rq.a_buffers.at(0);
        const auto& out = rq.b_buffers.at(0);
        for (std::uint64_t i = 0; i < 8; ++i)
          reinterpret_cast<std::uint8_t*>(out.address)[i] = reinterpret_cast<const std::uint8_t*>(in.address)[7 - i];
        rs.push_u64(0xF00D00000000ull | rq.u32(0));
        return 0u;
      });
    });
  });
  g_in_buffer = guest_text("ABCDEFGH", 8);
  g_out_buffer = guest_alloc(8);
  dispatch::register_function(kEntry, guest_client);
  kernel::ThreadCreateInfo info;
  info.entry = kEntry;
  info.stack_top = kStackTop;
  const std::uint32_t thread = kernel::create_thread(info);
  ASSERT_NE(thread, 0u);
  ASSERT_EQ(kernel::start_host_thread(thread), 0u);
  ASSERT_TRUE(kernel::wait_thread_exit(thread, 60000));

  const auto& t = g_trace;
  EXPECT_EQ(t.connect, 0u);
  EXPECT_NE(t.sm_handle, 0u);
  EXPECT_EQ(t.get, 0u);
  EXPECT_EQ(t.get_result, 0u);
  ASSERT_NE(t.service_handle, 0u);
  EXPECT_EQ(kernel::get_object_as<KSession>(t.service_handle)->service->name(), "fsp-srv");
  EXPECT_EQ(t.request, 0u);
  EXPECT_EQ(t.result, 0u);
  EXPECT_EQ(t.value, 0xF00D11223344ull);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.written), 8), "HGFEDCBA");
  EXPECT_TRUE(log.has_text("sm: GetServiceHandle(fsp-srv)"));
}

TEST_F(GuestIpc, GuestPointersOutsideGuestMemoryAreRefused) {
  GuestContext ctx{};
  std::uint32_t host_handles[2] = {};
  char host_name[] = "sm:";
  struct Case {
    const char* what;
    std::uint32_t number;
    std::vector<std::uint64_t> regs;
    std::uint64_t result;
  };
  const std::uint64_t guest_buffer = guest_alloc(0x100);
  const std::uint64_t session = open_session(make_sm());
  const Case cases[] = {
      {"port name unmapped", 0x1F, {0, kUnmapped}, 0xE601},
      {"port name on the host", 0x1F, {0, reinterpret_cast<std::uint64_t>(host_name)}, 0xE601},
      {"port name null", 0x1F, {0, 0}, 0xCC01},
      {"user buffer on the host", 0x22, {reinterpret_cast<std::uint64_t>(host_handles), 0x100, session}, 0xE601},
      {"user buffer unmapped", 0x22, {kUnmapped, 0x100, session}, 0xE601},
      {"handle array on the host", 0x18, {0, reinterpret_cast<std::uint64_t>(host_handles), 2, 0}, 0xE601},
      {"debug text on the host", 0x27, {reinterpret_cast<std::uint64_t>(host_name), 3}, 0xE601},
      {"debug text unmapped", 0x27, {kUnmapped, 3}, 0xE601},
  };
  for (const auto& c : cases) {
    std::size_t i = 0;
    ctx.x[1] = 0xBAD;
    for (std::uint64_t r : c.regs) ctx.x[i++] = r;
    kernel::svc_dispatch(&ctx, c.number, 0);
    EXPECT_EQ(ctx.x[0], c.result) << c.what;
    if (c.number == 0x1F) {
      EXPECT_EQ(ctx.x[1], 0u) << c.what;
    }
  }

  // The same calls with guest memory succeed.
  EXPECT_EQ(svc(&ctx, 0x1F, {0, guest_text("sm:", 4)}), 0u);
  EXPECT_NE(ctx.x[1], 0u);
  put_message(guest_buffer, test::cmif(4));
  EXPECT_EQ(svc(&ctx, 0x22, {guest_buffer, 0x100, session}), 0u);
  EXPECT_EQ(test::get32(read_message(guest_buffer).raw, 8), 0u);
}

TEST_F(GuestIpc, OutputDebugStringLogsUnderTheGuestTag) {
  GuestContext ctx{};
  EXPECT_EQ(svc(&ctx, 0x27, {guest_text("hello\n\0", 7), 7}), 0u);
  auto lines = log.matching(" guest:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LogCapture::text(lines[0]), "hello");
  EXPECT_EQ(svc(&ctx, 0x27, {0, 0}), 0u);
  lines = log.matching(" guest:");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(LogCapture::text(lines[1]), "");
}

TEST_F(GuestIpc, BreakWithBit31Returns) {
  GuestContext ctx{};
  const std::uint64_t argument = guest_alloc(4);
  const std::uint32_t value = 0x2A | (0x15u << 9);
  std::memcpy(reinterpret_cast<void*>(argument), &value, 4);
  EXPECT_EQ(svc(&ctx, 0x26, {0x80000000u, argument, 4}), 0x80000000u);
  EXPECT_EQ(log.count("svcBreak reason 0x80000000 arg 0x" ), 1u);
  EXPECT_EQ(log.count("(4-byte argument 0x2a2a: as a Result module 42, description 21)"), 1u);
}

TEST(GuestIpcDeath, ExitProcessEndsWithCodeZeroBreakAndReturnFromExceptionAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto start = [] {
    log::Options options;
    options.path = "/dev/null";
    options.echo_all = true;
    log::init(options);
    EXPECT_TRUE(mem::init(mem::InitOptions{}));
    kernel::add_svc_registrar(ipc::register_ipc_svcs);
    kernel::init_svcs();
    EXPECT_NE(kernel::adopt_main_thread(1 << 20, "main"), 0u);
    return kernel::current_context();
  };
  EXPECT_EXIT(svc(start(), 0x07, {}), ::testing::ExitedWithCode(0), "svcExitProcess from thread main");
  EXPECT_DEATH(svc(start(), 0x26, {0, 0, 0}), "state at svcBreak");
  EXPECT_DEATH(svc(start(), 0x28, {0x1234}), "svcReturnFromException\\(0x1234\\): guest exception handlers");
}

TEST_F(GuestIpc, IpcLogRecordsSendAndDone) {
  config::set("kernel", "ipc_log", "true");
  ASSERT_NE(kernel::adopt_main_thread(1 << 20, "main"), 0u);
  GuestContext* ctx = kernel::current_context();
  const std::uint32_t session = open_session(make_sm());
  put_message(ctx->tpidrro, test::cmif(4));
  EXPECT_EQ(svc(ctx, 0x21, {session}), 0u);
  char send_line[96], done_line[96];
  std::snprintf(send_line, sizeof send_line, "send session %x thread 0 type 4 cmd ", session);
  std::snprintf(done_line, sizeof done_line, "done session %x thread 0 type 0 cmd ", session);
  EXPECT_EQ(log.count(send_line), 1u);
  EXPECT_EQ(log.count(done_line), 1u);
  EXPECT_EQ(log.count("rc 0x0 after "), 2u);
}

}  // namespace
}  // namespace vexa::ipc
