// Buffers that a service writes (B, W, C) and the reply area of
// SendSyncRequestWithUserBuffer must take writes: read-only guest memory (a
// linked module's read-only segment) is refused with 0xE601 before any host
// write. These reserve the guest address space at its fixed addresses.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ipc/hipc.h"
#include "ipc/service.h"
#include "ipc/session.h"
#include "ipc/svc_ipc.h"
#include "ipc_test_support.h"
#include "kernel/address_space.h"
#include "kernel/svc.h"
#include "runtime/kernel/readonly_module.h"
#include "services/account/account_service.h"
#include "services/service_list.h"

namespace vexa::ipc {
namespace {

constexpr std::uint64_t kNotAccessible = 0xE601;

std::uint64_t guest_alloc(std::size_t size) { return mem::alloc_kernel((size + 0xFFF) & ~std::size_t{0xFFF}, 0x1000); }

std::vector<std::uint8_t> bytes_at(std::uint64_t address, std::size_t n) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(address);
  return {p, p + n};
}

class GuestBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mem::init(mem::InitOptions{}));
    kernel::add_svc_registrar(ipc::register_ipc_svcs);
    kernel::init_svcs();
    module_ = guest_memory::map_readonly_module();
    ASSERT_NE(module_.rodata, 0u) << module_.error;
    services::register_acc();
    session_ = open_session(create_service("acc:u0"));
    ASSERT_NE(session_, 0u);
    message_ = guest_alloc(0x100);
  }

  // Sends `m` from the calling "thread" whose TLS message area is message_.
  std::uint64_t send(const HipcMessage& m) {
    std::string error;
    EXPECT_NE(WriteHipcResponse(m, reinterpret_cast<std::uint32_t*>(message_), 64, &error), 0u) << error;
    GuestContext ctx{};
    ctx.tpidrro = message_;
    ctx.x[0] = session_;
    kernel::svc_dispatch(&ctx, 0x21, 0);
    return ctx.x[0];
  }

  std::uint32_t reply_result() {
    HipcMessage reply;
    EXPECT_TRUE(ParseHipcRequest(reinterpret_cast<const std::uint32_t*>(message_), 64, reply, nullptr));
    return test::get32(reply.raw, 8);
  }

  guest_memory::ReadOnlyModule module_;
  std::uint32_t session_ = 0;
  std::uint64_t message_ = 0;
};

TEST_F(GuestBuffers, WrittenBuffersInReadOnlyMemoryAreRefusedWithoutAHostWrite) {
  const std::vector<std::uint8_t> before = bytes_at(module_.rodata, 0x200);
  struct Case {
    const char* what;
    HipcMessage message;
  };
  HipcMessage b = test::cmif(2);  // ListAllUsers writes its B (else C) buffer
  b.b_descs = {{module_.rodata, 0x80, 0}};
  HipcMessage c = test::cmif(2);
  c.c_descs = {{module_.rodata, 0x80}};
  c.recv_list_flags = 2;
  HipcMessage w = test::cmif(2);
  w.w_descs = {{module_.rodata + 0x100, 0x10, 0}};
  HipcMessage straddling = test::cmif(2);  // writable data, then the read-only segment
  straddling.b_descs = {{module_.rodata - 0x10, 0x80, 0}};
  for (const Case& k : {Case{"B", b}, Case{"C", c}, Case{"W", w}, Case{"B across the segment start", straddling}}) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(send(k.message), kNotAccessible);
  }
  EXPECT_EQ(bytes_at(module_.rodata, 0x200), before);

  // Reading from the same segment is what A and X buffers do: accepted.
  HipcMessage a = test::cmif(1);
  a.a_descs = {{module_.rodata, 0x10, 0}};
  EXPECT_EQ(send(a), 0u);
  EXPECT_EQ(reply_result(), 0u);

  // The same request with a writable B buffer is answered in place.
  const std::uint64_t out = guest_alloc(0x80);
  std::memset(reinterpret_cast<void*>(out), 0xEE, 0x80);
  b.b_descs = {{out, 0x80, 0}};
  EXPECT_EQ(send(b), 0u);
  EXPECT_EQ(reply_result(), 0u);
  std::uint64_t first = 0;
  std::memcpy(&first, reinterpret_cast<const void*>(out), 8);
  EXPECT_EQ(first, services::host_user().first);
}

TEST_F(GuestBuffers, UserBufferInReadOnlyMemoryIsRefused) {
  // The request itself is readable there; the reply could not be written.
  const std::uint64_t user = module_.rodata + 0x1000;
  const std::vector<std::uint8_t> before = bytes_at(user, 0x100);
  GuestContext ctx{};
  ctx.x[0] = user;
  ctx.x[1] = 0x100;
  ctx.x[2] = session_;
  kernel::svc_dispatch(&ctx, 0x22, 0);
  EXPECT_EQ(ctx.x[0], kNotAccessible);
  EXPECT_EQ(bytes_at(user, 0x100), before);

  // The module's writable data serves as a user buffer.
  std::string error;
  ASSERT_NE(WriteHipcResponse(test::cmif(0), reinterpret_cast<std::uint32_t*>(module_.data), 64, &error), 0u) << error;
  ctx.x[0] = module_.data;
  ctx.x[1] = 0x100;
  ctx.x[2] = session_;
  kernel::svc_dispatch(&ctx, 0x22, 0);
  EXPECT_EQ(ctx.x[0], 0u);
}

}  // namespace
}  // namespace vexa::ipc
