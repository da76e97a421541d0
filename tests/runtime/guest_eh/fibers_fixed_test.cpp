// Fibers between real guest threads: the guest address space is reserved at
// its fixed addresses, so this runs outside the sanitizer build.
#include <gtest/gtest.h>

#include "fiber_program.h"
#include "kernel/address_space.h"
#include "kernel/kthread.h"

using namespace fiber_test;

namespace {

constexpr std::uint64_t kFiberEntry = 0x72200000, kOtherThreadEntry = 0x72200010;

GuestFiber g_fiber;
std::uint64_t g_tpidr_at_start = 0, g_tpidrro_at_start = 0, g_tpidr_resumed = 0, g_tpidrro_resumed = 0;
std::uint64_t g_other_tpidr = 0, g_other_tpidrro = 0;
bool g_other_back = false;

std::uint64_t fiber_entry(GuestContext* ctx) {
  g_tpidr_at_start = ctx->tpidr;
  g_tpidrro_at_start = ctx->tpidrro;
  switch_to(ctx, 0);
  g_tpidr_resumed = ctx->tpidr;
  g_tpidrro_resumed = ctx->tpidrro;
  ctx->x[0] = 0;
  return 0;
}

std::uint64_t other_thread(GuestContext* ctx) {
  g_other_tpidr = ctx->tpidr;
  g_other_tpidrro = ctx->tpidrro;
  switch_to(ctx, g_fiber.id());
  g_other_back = true;
  return 0;
}

}  // namespace

TEST(FibersOnGuestThreads, FiberResumedOnAnotherThreadTakesItsThreadPointers) {
  ASSERT_TRUE(vexa::mem::init(vexa::mem::InitOptions{}));
  install_fiber_replacements();
  vexa::dispatch::register_function(kFiberEntry, &fiber_entry);
  vexa::dispatch::register_function(kOtherThreadEntry, &other_thread);
  ASSERT_NE(vexa::kernel::adopt_main_thread(0x100000, "main"), 0u);
  GuestContext* main_ctx = vexa::kernel::thread_context();
  ASSERT_NE(main_ctx, nullptr);

  g_fiber.init(main_ctx, kFiberEntry, 0);
  switch_to(main_ctx, g_fiber.id());
  EXPECT_EQ(g_tpidr_at_start, main_ctx->tpidr);
  EXPECT_EQ(g_tpidrro_at_start, main_ctx->tpidrro);
  EXPECT_EQ(vexa::kernel::current_context(), main_ctx) << "back on the thread's own context";

  vexa::kernel::ThreadCreateInfo info;
  info.entry = kOtherThreadEntry;
  info.stack_top = vexa::mem::alloc_kernel(0x10000, 0x10000) + 0x10000;
  const std::uint32_t handle = vexa::kernel::create_thread(info);
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(vexa::kernel::start_host_thread(handle), 0u);
  ASSERT_TRUE(vexa::kernel::wait_thread_exit(handle, 60000));

  EXPECT_TRUE(g_other_back);
  EXPECT_NE(g_other_tpidr, main_ctx->tpidr);
  EXPECT_EQ(g_tpidr_resumed, g_other_tpidr);
  EXPECT_EQ(g_tpidrro_resumed, g_other_tpidrro);
}
