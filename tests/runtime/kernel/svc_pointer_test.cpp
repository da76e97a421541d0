// Every supervisor call that takes a guest pointer, with an unmapped address
// and with read-only guest memory (a linked module's read-only segment): the
// call answers its error, or goes on where only a read is made, and the
// process lives. These reserve the guest address space at its fixed
// addresses, so each runs in a process of its own.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "config/settings.h"
#include "ipc/service.h"
#include "ipc/session.h"
#include "ipc/svc_ipc.h"
#include "kernel/address_space.h"
#include "kernel/svc.h"
#include "runtime/kernel/readonly_module.h"

namespace vexa::kernel {
namespace {

// Inside the kernel region but beyond anything handed out.
constexpr std::uint64_t kUnmapped = 0x7E'F000'0000;
constexpr std::uint64_t kReadOnly = ~std::uint64_t{0};  // stands for the module's read-only segment

constexpr std::uint64_t kNotAccessible = 0xE601;
constexpr std::uint64_t kBadState = 0xD401;
constexpr std::uint64_t kUnchanged = 0xFFFF'FFFF'FFFF'FFFEull;  // x0 must keep what it held

struct Case {
  const char* what;
  std::uint32_t number;
  std::vector<std::uint64_t> regs;  // kReadOnly / kUnmapped placeholders are filled in per column
  std::uint64_t tpidrro;            // 0, or a placeholder for the TLS message area
  std::uint64_t unmapped;           // expected x0 with the unmapped address
  std::uint64_t read_only;          // expected x0 with the read-only address
};

class SvcPointers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read once per process: on before the first call.
    config::set("kernel", "pwk_log", "true");
    ASSERT_TRUE(mem::init(mem::InitOptions{}));
    add_svc_registrar(ipc::register_ipc_svcs);
    init_svcs();
    module_ = guest_memory::map_readonly_module();
    ASSERT_NE(module_.rodata, 0u) << module_.error;
    session_ = ipc::open_session(ipc::make_sm());
    ASSERT_NE(session_, 0u);
  }

  std::uint64_t run(const Case& c, std::uint64_t bad) {
    GuestContext ctx{};
    std::size_t i = 0;
    auto fill = [&](std::uint64_t v) { return v == kReadOnly || v == kUnmapped ? bad : v; };
    for (std::uint64_t r : c.regs) ctx.x[i++] = fill(r);
    ctx.tpidrro = c.tpidrro ? fill(c.tpidrro) : 0;
    const std::uint64_t x0 = ctx.x[0];
    svc_dispatch(&ctx, c.number, 0);
    return ctx.x[0] == x0 && c.unmapped == kUnchanged ? kUnchanged : ctx.x[0];
  }

  guest_memory::ReadOnlyModule module_;
  std::uint32_t session_ = 0;
};

TEST_F(SvcPointers, UnmappedAndReadOnlyPointersAreAnsweredWithoutAHostFault) {
  const std::uint64_t p = kUnmapped;  // the column's address goes wherever this stands
  const std::uint64_t handle = session_;
  const Case cases[] = {
      {"QueryMemory record", 0x06, {p, 0, 0x71'0000'0000}, 0, kNotAccessible, kNotAccessible},
      {"WaitSynchronization handles", 0x18, {0, p, 1, 0}, 0, kNotAccessible, 0xE401},
      {"ArbitrateLock word", 0x1A, {1, p, 2}, 0, kNotAccessible, kNotAccessible},
      {"ArbitrateUnlock word", 0x1B, {p}, 0, kNotAccessible, kNotAccessible},
      {"WaitProcessWideKeyAtomic mutex", 0x1C, {p, module_.data, 3, 0}, 0, kNotAccessible, kNotAccessible},
      {"WaitProcessWideKeyAtomic key", 0x1C, {module_.data + 8, p, 3, 0}, 0, kNotAccessible, kNotAccessible},
      {"SignalProcessWideKey key", 0x1D, {p, 1}, 0, kUnchanged, kUnchanged},
      {"ConnectToNamedPort name", 0x1F, {0, p}, 0, kNotAccessible, 0},
      {"SendSyncRequest message", 0x21, {handle}, p, kNotAccessible, kNotAccessible},
      {"SendSyncRequestWithUserBuffer", 0x22, {p, 0x100, handle}, 0, kNotAccessible, kNotAccessible},
      {"Break argument", 0x26, {0x80000000u, p, 4}, 0, 0x80000000u, 0x80000000u},
      {"OutputDebugString text", 0x27, {p, 16}, 0, kNotAccessible, 0},
      {"WaitForAddress, reading", 0x34, {p, 0, 0, 0}, 0, kNotAccessible, 0xFA01},
      {"WaitForAddress, decrementing", 0x34, {p, 1, 0x7FFFFFFF, 0}, 0, kNotAccessible, kNotAccessible},
      {"SignalToAddress, incrementing", 0x35, {p, 1, 0, 1}, 0, kNotAccessible, kNotAccessible},
      {"SignalToAddress, by waiting count", 0x35, {p, 2, 0, 1}, 0, kNotAccessible, kNotAccessible},
      {"SignalToAddress, naming only", 0x35, {p, 0, 0, 1}, 0, 0, 0},
      {"MapMemory source", 0x04, {0x7C'1000'0000, p & ~0xFFFull, 0x1000}, 0, kBadState, kBadState},
      {"SetMemoryPermission range", 0x02, {p & ~0xFFFull, 0x1000, 1}, 0, kBadState, kBadState},
  };
  const std::vector<std::uint8_t> before(reinterpret_cast<const std::uint8_t*>(module_.rodata),
                                         reinterpret_cast<const std::uint8_t*>(module_.rodata) + 0x1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c, kUnmapped), c.unmapped) << "unmapped";
    EXPECT_EQ(run(c, module_.rodata), c.read_only) << "read-only";
  }
  // Nothing was written into the read-only segment (MapMemory copies out of it).
  EXPECT_EQ(std::memcmp(before.data(), reinterpret_cast<const void*>(module_.rodata), before.size()), 0);
}

// A heap page the guest made read-only takes no kernel writes either, and
// becomes usable again once the guest gives it write access back.
TEST_F(SvcPointers, HeapPagesMadeReadOnlyTakeNoKernelWrites) {
  auto call = [](std::uint32_t number, std::initializer_list<std::uint64_t> regs) {
    GuestContext ctx{};
    std::size_t i = 0;
    for (std::uint64_t r : regs) ctx.x[i++] = r;
    svc_dispatch(&ctx, number, 0);
    return ctx.x[0];
  };
  ASSERT_EQ(call(0x01, {0, 2ull << 20}), 0u);
  const std::uint64_t page = mem::kHeapBase + 0x10000;
  ASSERT_EQ(call(0x02, {page, 0x1000, 1}), 0u);
  EXPECT_EQ(call(0x06, {page, 0, page}), kNotAccessible);
  EXPECT_EQ(call(0x1B, {page}), kNotAccessible);
  EXPECT_EQ(call(0x34, {page, 1, 1, 0}), kNotAccessible);
  EXPECT_EQ(call(0x34, {page, 0, 0, 0}), 0xFA01u) << "reading the word is allowed";
  ASSERT_EQ(call(0x02, {page, 0x1000, 3}), 0u);
  EXPECT_EQ(call(0x06, {page, 0, page}), 0u);
  EXPECT_EQ(call(0x1B, {page}), 0u);
}

// Memory that something else in the host process mapped inside the guest's
// addresses (a sanitizer's shadow, say) is no guest memory: refused.
TEST_F(SvcPointers, HostMappingsInsideTheGuestRangeAreNotGuestMemory) {
  constexpr std::uint64_t kForeign = 0x6000'0000;
  void* p = mmap(reinterpret_cast<void*>(kForeign), 0x1000, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(reinterpret_cast<std::uint64_t>(p), kForeign);
  std::memcpy(p, "foreign", 8);
  GuestContext ctx{};
  ctx.x[0] = kForeign;
  ctx.x[1] = 7;
  svc_dispatch(&ctx, 0x27, 0);
  EXPECT_EQ(ctx.x[0], kNotAccessible);
  ctx.x[0] = kForeign;
  ctx.x[2] = 0;
  svc_dispatch(&ctx, 0x06, 0);
  EXPECT_EQ(ctx.x[0], kNotAccessible);
  munmap(p, 0x1000);
}

}  // namespace
}  // namespace vexa::kernel
