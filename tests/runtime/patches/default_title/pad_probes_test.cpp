// The NS1 pad probes: one pad state followed through the publish, return and
// output sites; they log non-zero states only and change no register.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "patches/guest_probes.h"
#include "abi/hooks.h"
#include "kernel/address_space.h"
#include "runtime/patches/log_capture.h"

using title_test::LogCapture;

namespace {

constexpr std::uint64_t kPublish = 0x750021406cull, kPublishMid = 0x75002140a4ull;
constexpr std::uint64_t kReturnMid = 0x7500203cb0ull, kOutput = 0x7500203a4cull;

void call(std::uint64_t site, GuestContext ctx, bool mid) {
  const GuestContext before = ctx;
  EXPECT_EQ(mid ? nx_site_midhook(&ctx, site) : nx_hook_entry(&ctx, site), 0);
  EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0) << "a probe changes no register";
}

struct Pad {
  std::uint64_t state = vexa::mem::alloc_kernel(40, 16);
  void set(std::uint64_t sampling, std::uint64_t buttons, std::int32_t lx, std::int32_t ly, std::uint32_t attr) {
    std::memcpy(reinterpret_cast<void*>(state), &sampling, 8);
    std::memcpy(reinterpret_cast<void*>(state + 8), &buttons, 8);
    std::memcpy(reinterpret_cast<void*>(state + 16), &lx, 4);
    std::memcpy(reinterpret_cast<void*>(state + 20), &ly, 4);
    std::memcpy(reinterpret_cast<void*>(state + 32), &attr, 4);
  }
};

class PadProbes : public testing::Test {
 protected:
  void SetUp() override {
    vexa::mem::InitOptions o;
    ASSERT_TRUE(vexa::mem::init(o));
    vexa::patches::arm_ns1_pad_probes();
  }
  LogCapture log;
  Pad pad;
};

TEST_F(PadProbes, PublishLogsNonZeroStatesUpToItsLimit) {
  const std::uint64_t id = vexa::mem::alloc_kernel(4, 4);
  *reinterpret_cast<std::uint32_t*>(id) = 3;
  GuestContext entry{};
  entry.x[0] = pad.state;
  entry.x[1] = id;
  entry.x[30] = 0x7100001234ull;
  call(kPublish, entry, false);
  call(kPublishMid, GuestContext{}, true);
  EXPECT_EQ(log.count("npad pub:"), 0u) << "a zero state is not logged";
  pad.set(99, 0, 0, 0, 0);
  call(kPublishMid, GuestContext{}, true);
  EXPECT_EQ(log.count("npad pub:"), 0u) << "only buttons and sticks count";
  pad.set(0, 0x10, -5, 7, 0);
  call(kPublish, entry, false);
  call(kPublishMid, GuestContext{}, true);
  EXPECT_TRUE(log.has("npad pub: buttons=10 lx=-5 ly=7 id=3 calls=2 lr=7100001234")) << log.all();
  for (int i = 0; i < 70; ++i) call(kPublishMid, GuestContext{}, true);
  EXPECT_EQ(log.count("npad pub:"), 60u);

  entry.x[0] = 0x6000000000ull;  // unreadable state: nothing logged
  call(kPublish, entry, false);
  call(kPublishMid, GuestContext{}, true);
  EXPECT_EQ(log.count("npad pub:"), 60u);
}

TEST_F(PadProbes, ReturnAndOutputSites) {
  const std::uint64_t stack = vexa::mem::alloc_kernel(16, 16), id = vexa::mem::alloc_kernel(4, 4);
  std::memcpy(reinterpret_cast<void*>(stack + 8), &pad.state, 8);
  *reinterpret_cast<std::uint32_t*>(id) = 1;
  GuestContext ret{};
  ret.sp = stack;
  call(kReturnMid, ret, true);
  EXPECT_EQ(log.count("npad ret:"), 0u);
  pad.set(42, 0x4, 1, -1, 0x3);
  call(kReturnMid, ret, true);
  EXPECT_TRUE(log.has("npad ret: buttons=4 sampling=42 lx=1 ly=-1 attr=3")) << log.all();

  // The output site logs the state handed to its previous call.
  GuestContext out{};
  out.x[1] = pad.state;
  out.x[2] = 2;
  out.x[3] = id;
  call(kOutput, out, false);
  EXPECT_EQ(log.count("npad out:"), 0u);
  out.x[1] = 0;
  call(kOutput, out, false);
  EXPECT_TRUE(log.has("npad out: buttons=4 sampling=42 lx=1 ly=-1 attr=3 (id 1, count 2, call 2)")) << log.all();
  call(kOutput, out, false);
  EXPECT_EQ(log.count("npad out:"), 1u) << "a null state is not followed";
}

}  // namespace
