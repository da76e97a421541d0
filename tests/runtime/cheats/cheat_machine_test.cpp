#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../kernel/log_capture.h"
#include "kernel/address_space.h"
#include "kernel/region_map.h"
#include "kernel/svc_memory.h"
#include "services/cheats/cheats.h"

using namespace vexa::cheats;

namespace {

constexpr std::uint64_t kBase = 0x71'0000'0000ull;
constexpr std::uint64_t kSize = 0x10000;
constexpr std::uint64_t kReadOnly = kBase + 0x8000;  // one read-only page
constexpr std::uint64_t kStack = kBase + 0x9000;

// A runtime global: never guest memory, whatever its protection.
volatile std::uint8_t g_runtime_global = 0x11;

class CheatMachine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(vexa::mem::reserve_region(kBase, kSize, "module"));
    ASSERT_TRUE(vexa::mem::guest_commit(kBase, kSize, vexa::mem::kProtReadWrite));
    ASSERT_TRUE(vexa::mem::protect(kReadOnly, 0x1000, vexa::mem::kProtRead));
    vexa::kernel::mark_module_memory(kBase, 0x8000, vexa::mem::kPermRead | vexa::mem::kPermWrite, vexa::mem::kStateCodeData);
    vexa::kernel::mark_module_memory(kReadOnly, 0x1000, vexa::mem::kPermRead, vexa::mem::kStateCode);
    // Writable guest memory that is no module, heap or alias: a stack.
    vexa::mem::mark_region(kStack, 0x1000, vexa::mem::kStateStack, vexa::mem::kPermRead | vexa::mem::kPermWrite);
  }
  void SetUp() override {
    std::memset(reinterpret_cast<void*>(kBase), 0, 0x8000);
    ctx.main_base = kBase;
  }
  static std::uint8_t byte(std::uint64_t off) { return *reinterpret_cast<volatile std::uint8_t*>(kBase + off); }
  static void put32(std::uint64_t off, std::uint32_t v) { std::memcpy(reinterpret_cast<void*>(kBase + off), &v, 4); }
  void run(std::vector<std::uint32_t> words, std::uint64_t keys = 0) {
    run_cheat(CheatEntry{"m", "c", std::move(words)}, ctx, keys);
  }
  CheatContext ctx;
};

TEST_F(CheatMachine, StaticWriteAndWidths) {
  run({0x01000000, 0x00001000, 0x00000063});
  EXPECT_EQ(byte(0x1000), 0x63);
  EXPECT_EQ(byte(0x1001), 0);
  run({0x08000000, 0x00001010, 0x11223344, 0x55667788});
  std::uint64_t v = 0;
  std::memcpy(&v, reinterpret_cast<void*>(kBase + 0x1010), 8);
  EXPECT_EQ(v, 0x1122334455667788ull);
  // Width 3 is invalid: nothing written.
  run({0x03000000, 0x00001020, 0xFFFFFFFF});
  EXPECT_EQ(byte(0x1020), 0);
}

TEST_F(CheatMachine, MemoryConditionalGatesItsBlock) {
  const std::vector<std::uint32_t> prog = {0x14050000, 0x00002000, 0x00000001,
                                           0x04000000, 0x00001000, 0x00000005, 0x20000000};
  run(prog);
  EXPECT_EQ(byte(0x1000), 0);
  put32(0x2000, 1);
  run(prog);
  EXPECT_EQ(byte(0x1000), 5);
  put32(0x2000, 2);
  put32(0x1000, 0);
  run(prog);
  EXPECT_EQ(byte(0x1000), 0);
}

TEST_F(CheatMachine, KeyConditionalAndElse) {
  // if key bit 0 { [0x1000] = 1 } else { [0x1001] = 2 }
  const std::vector<std::uint32_t> prog = {0x80000001, 0x01000000, 0x00001000, 1, 0x21000000,
                                           0x01000000, 0x00001001, 2, 0x20000000};
  run(prog, 0);
  EXPECT_EQ(byte(0x1000), 0);
  EXPECT_EQ(byte(0x1001), 2);
  put32(0x1000, 0);
  run(prog, 1 | (1ull << 40));
  EXPECT_EQ(byte(0x1000), 1);
  EXPECT_EQ(byte(0x1001), 0);
}

TEST_F(CheatMachine, NestedElseInsideASkippedBlockDoesNotEndTheSkip) {
  // if key 2 { if key 1 { a } else { b } ; c } ; d  -- without key 2 only d runs.
  run({0x80000002, 0x80000001, 0x01000000, 0x00001000, 0xA, 0x21000000, 0x01000000, 0x00001001, 0xB,
       0x20000000, 0x01000000, 0x00001002, 0xC, 0x20000000, 0x01000000, 0x00001003, 0xD},
      0);
  EXPECT_EQ(byte(0x1000), 0);
  EXPECT_EQ(byte(0x1001), 0) << "skipped else branch ran";
  EXPECT_EQ(byte(0x1002), 0) << "outer skip ended early";
  EXPECT_EQ(byte(0x1003), 0xD);
}

TEST_F(CheatMachine, LoopsCountAndAreBounded) {
  struct Case {
    std::uint32_t count;
    std::uint64_t r0;  // R0 after the loop, seen as the offset of the marker write
  } cases[] = {{3, 3}, {0, 0}, {20000, 10000}};
  for (const Case& c : cases) {
    std::memset(reinterpret_cast<void*>(kBase), 0, 0x8000);
    // loop R0 count { R0 += 1 } ; [0x1000 + R0] = 0xAA  (R0 < 0x7000)
    run({0x30000000, c.count, 0x94000100, 0x00000001, 0x31000000, 0x01000000, 0x00001000, 0xAA});
    EXPECT_EQ(byte(0x1000 + c.r0), 0xAA) << c.count;
  }
  // A zero count skips the body to its end marker.
  run({0x30000000, 0, 0x01000000, 0x00001100, 0x77, 0x31000000, 0x01000000, 0x00001101, 0x88});
  EXPECT_EQ(byte(0x1100), 0);
  EXPECT_EQ(byte(0x1101), 0x88);
}

TEST_F(CheatMachine, RegistersLoadStoreAndArithmetic) {
  put32(0x3000, 0x40);
  // R1 = [main+0x3000]; R1 = R1 * 2 (7-type); [R2 = main+0x1000] + R1 = 0x5A, R2 += 1
  run({0x54010000, 0x00003000,                       // R1 = u32 at main+0x3000
       0x74012000, 0x00000002,                       // R1 *= 2
       0x40020000, static_cast<std::uint32_t>(kBase >> 32), static_cast<std::uint32_t>(kBase + 0x1000),
       0x61021110, 0x00000000, 0x0000005A,           // [R2 + R1] = 0x5A, R2 += 1
       0x61020000, 0x00000000, 0x0000005B});         // [R2] = 0x5B
  EXPECT_EQ(byte(0x1080), 0x5A);
  EXPECT_EQ(byte(0x1001), 0x5B);
}

TEST_F(CheatMachine, StepLimitAndCutOffInstruction) {
  std::vector<std::uint32_t> nops(70000, 0xB0000000);
  nops.insert(nops.end(), {0x01000000, 0x00001000, 0x42});
  run(nops);
  EXPECT_EQ(byte(0x1000), 0) << "ran past the step limit";
  nops.erase(nops.begin(), nops.begin() + 69000);
  run(nops);
  EXPECT_EQ(byte(0x1000), 0x42);
  put32(0x1000, 0);
  run({0x01000000, 0x00001000});  // operand missing
  run({0x08000000, 0x00001000, 0x42});
  EXPECT_EQ(byte(0x1000), 0);
}

TEST_F(CheatMachine, RefusedWritesLogOnceAndNeverReachTheRuntime) {
  LogCapture log;
  run({0x01000000, 0x00008000, 0x99});
  EXPECT_EQ(byte(0x8000), 0);
  ASSERT_EQ(log.count("cheat write skipped read-only/oob address 0x7100008000"), 1u);
  run({0x01000000, 0x00008010, 0x99});
  EXPECT_EQ(log.count("cheat write skipped"), 1u);
  // A write aimed at a runtime global through a register and through the
  // checked write itself.
  const auto global = reinterpret_cast<std::uint64_t>(&g_runtime_global);
  run({0x40000000, static_cast<std::uint32_t>(global >> 32), static_cast<std::uint32_t>(global),
       0x61000000, 0x00000000, 0x000000EE});
  guest_write(global, 1, 0xEE);
  guest_write(kStack, 1, 0xEE);
  EXPECT_EQ(*reinterpret_cast<volatile std::uint8_t*>(kStack), 0);
  EXPECT_EQ(g_runtime_global, 0x11);
  std::uint64_t v = 7;
  EXPECT_FALSE(guest_read(global, 1, &v));
  EXPECT_EQ(v, 0u);
  // The read-only page still reads; low addresses, bad widths and wrapping ranges do not.
  EXPECT_TRUE(guest_read(kReadOnly, 4, &v));
  EXPECT_FALSE(guest_read(0x1000, 4, &v));
  EXPECT_FALSE(guest_read(kBase, 3, &v));
  EXPECT_FALSE(guest_read(~0ull - 2, 8, &v));
}

}  // namespace
