#include "abi/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "guest/exports.h"
#include "guest_test_util.h"

namespace {

using namespace vexa::dispatch;

std::uint64_t offset_of(HostFunction fn) { return reinterpret_cast<std::uint64_t>(fn) - nx_fn_flat_host; }

TEST(Dispatch, RegisteredLiftedFunctionRunsThroughTheFlatTable) {
  EXPECT_EQ(nx_fn_flat, nullptr);
  register_function(0x7100001000, host_a);
  ASSERT_NE(nx_fn_flat, nullptr);
  EXPECT_EQ(nx_fn_flat_n, 0x1000000u);
  EXPECT_NE(nx_fn_flat_host, 0u);
  EXPECT_EQ(nx_fn_flat[0x400], offset_of(host_a));

  GuestContext ctx{};
  EXPECT_EQ(call_indirect(&ctx, 0x7100001000), 0xAu);
  EXPECT_EQ(ctx.x[0], 0xAu);
  EXPECT_EQ(function_count(), 1u);
  EXPECT_EQ(find_host_function(0x7100001000), host_a);
}

TEST(Dispatch, MisalignedAddressNeverTakesTheFlatTable) {
  VEXA_THREADSAFE_DEATH_TESTS();
  register_function(0x7100001000, host_a);
  GuestContext ctx{};
  EXPECT_DEATH(call_indirect(&ctx, 0x7100001002),
               "GUEST TRAP: indirect call to an address that is not a known function \\(0x7100001002\\)");
  // Only an entry of its own makes the misaligned address callable.
  register_function(0x7100001002, host_b);
  EXPECT_EQ(call_indirect(&ctx, 0x7100001002), 0xBu);
  EXPECT_EQ(call_indirect(&ctx, 0x7100001000), 0xAu);
}

TEST(Dispatch, AddressesOutsideTheFlatRangesGoThroughTheHash) {
  VEXA_THREADSAFE_DEATH_TESTS();
  struct Case {
    std::uint64_t address;
    HostFunction fn;
  };
  const Case cases[] = {
      {0x7500000100, host_a},   // second table
      {0x75001FFFFFC, host_b},  // beyond the second table's 32 MiB
      {0x7101000000, host_c},   // just past the first table
      {0x7200000040, host_a},
      {0x80, host_b},
  };
  for (const auto& c : cases) register_function(c.address, c.fn);
  register_function(0, host_a);         // ignored
  register_function(0x7300000000, nullptr);  // ignored
  EXPECT_EQ(function_count(), std::size(cases));
  GuestContext ctx{};
  for (const auto& c : cases) {
    EXPECT_EQ(call_indirect(&ctx, c.address), c.fn(&ctx)) << std::hex << c.address;
    EXPECT_EQ(find_host_function(c.address), c.fn);
  }
  EXPECT_EQ(find_host_function(0x7300000000), nullptr);
  EXPECT_DEATH(call_indirect(&ctx, 0x7300000000),
               "GUEST TRAP: indirect call to an address that is not a known function \\(0x7300000000\\)");
}

TEST(Dispatch, HashDoublesBeforeItIsMoreThanHalfFull) {
  EXPECT_EQ(hash_capacity(), 0u);
  for (std::uint64_t i = 0; i < 2048; ++i) register_function(0x7200000000 + 16 * i, host_a);
  EXPECT_EQ(hash_capacity(), 4096u);
  register_function(0x7200000000 + 16 * 2048, host_b);  // 2 * 2048 + 2 > 4096
  EXPECT_EQ(hash_capacity(), 8192u);

  for (std::uint64_t i = 2049; i < 20000; ++i) register_function(0x7200000000 + 16 * i, i % 2 ? host_b : host_a);
  EXPECT_EQ(hash_capacity(), 65536u);
  EXPECT_EQ(function_count(), 20000u);
  GuestContext ctx{};
  for (std::uint64_t i = 0; i < 20000; i += 7) {
    const std::uint64_t expected = i == 2048 || (i > 2048 && i % 2) ? 0xB : 0xA;
    ASSERT_EQ(call_indirect(&ctx, 0x7200000000 + 16 * i), expected) << i;
  }
}

TEST(Dispatch, ReRegistrationReachesFlatEntryAndOtherThreadsCache) {
  const std::uint64_t hashed = 0x7300000040;
  const std::uint64_t flat = 0x7100002000;
  register_function(hashed, host_a);
  register_function(flat, host_a);

  std::promise<void> replaced;
  std::promise<std::uint64_t> first;
  std::thread other([&] {
    GuestContext ctx{};
    call_indirect(&ctx, hashed);  // fills this thread's cache
    first.set_value(call_indirect(&ctx, hashed));
    replaced.get_future().wait();
    EXPECT_EQ(call_indirect(&ctx, hashed), 0xBu);
    EXPECT_EQ(call_indirect(&ctx, flat), 0xBu);
  });
  EXPECT_EQ(first.get_future().get(), 0xAu);
  register_function(hashed, host_b);
  register_function(flat, host_b);
  replaced.set_value();
  other.join();

  EXPECT_EQ(function_count(), 2u);  // replacements do not count
  EXPECT_EQ(nx_fn_flat[(flat - kFlatBase) / 4], offset_of(host_b));
  EXPECT_EQ(find_host_function(hashed), host_b);
}

TEST(Dispatch, ExecutableProvidedTableKeepsItsLengthAndBase) {
  static std::uint32_t table[64];
  HostFunction low = host_a, high = host_b;
  if (reinterpret_cast<std::uint64_t>(low) > reinterpret_cast<std::uint64_t>(high)) std::swap(low, high);
  // A base at `low` puts `low` outside what an entry can hold.
  nx_fn_flat_host = reinterpret_cast<std::uint64_t>(low);
  nx_fn_flat = table;
  nx_fn_flat_n = 64;

  register_function(0x7100000010, low);
  register_function(0x7100000020, high);
  register_function(0x7100000400, high);  // beyond this table's length
  EXPECT_EQ(nx_fn_flat, table);
  EXPECT_EQ(nx_fn_flat_n, 64u);
  EXPECT_EQ(table[4], 0u);
  EXPECT_EQ(table[8], reinterpret_cast<std::uint64_t>(high) - reinterpret_cast<std::uint64_t>(low));

  GuestContext ctx{};
  EXPECT_EQ(call_indirect(&ctx, 0x7100000010), low(&ctx));
  EXPECT_EQ(call_indirect(&ctx, 0x7100000020), high(&ctx));
  EXPECT_EQ(call_indirect(&ctx, 0x7100000400), high(&ctx));

  // A replacement that no entry can hold clears the entry: the hash serves.
  register_function(0x7100000020, low);
  EXPECT_EQ(table[8], 0u);
  EXPECT_EQ(call_indirect(&ctx, 0x7100000020), low(&ctx));
}

// Host addresses that are only looked up, never called.
HostFunction fake_host(std::uint64_t address) { return reinterpret_cast<HostFunction>(address); }

TEST(Dispatch, LiftedFunctionAtAnswersWithin4MiBOfTheNearestEntry) {
  register_function(0x7300000000, fake_host(0x10000000));
  register_function(0x7300000100, fake_host(0x10000000));  // same host entry, higher guest address
  EXPECT_EQ(lifted_function_at(0x10000000), 0x7300000100u);
  EXPECT_EQ(lifted_function_at(0x10000000 + 0x400000), 0x7300000100u);
  EXPECT_EQ(lifted_function_at(0x10000000 + 0x400001), 0u);
  EXPECT_EQ(lifted_function_at(0x0FFFFFFF), 0u);

  register_function(0x7300000010, fake_host(0x20000000));
  EXPECT_EQ(lifted_function_at(0x20000010), 0x7300000010u);
  // A replacement leaves the count unchanged and still shows at once.
  register_function(0x7300000010, fake_host(0x30000000));
  EXPECT_EQ(lifted_function_at(0x30000010), 0x7300000010u);
  EXPECT_EQ(lifted_function_at(0x20000010), 0u);
}

TEST(Dispatch, ResetEmptiesEveryTable) {
  VEXA_THREADSAFE_DEATH_TESTS();
  register_function(0x7100000100, host_a);
  register_function(0x7500000100, host_a);
  register_function(0x7300000100, host_a);
  GuestContext ctx{};
  for (std::uint64_t a : {0x7100000100ull, 0x7500000100ull, 0x7300000100ull}) call_indirect(&ctx, a);

  reset_function_tables();
  EXPECT_EQ(function_count(), 0u);
  EXPECT_EQ(hash_capacity(), 0u);
  EXPECT_EQ(lifted_function_at(reinterpret_cast<std::uint64_t>(host_a)), 0u);
  for (std::uint64_t a : {0x7100000100ull, 0x7500000100ull, 0x7300000100ull}) {
    EXPECT_DEATH(call_indirect(&ctx, a), "not a known function");
  }
  register_function(0x7100000100, host_b);
  EXPECT_EQ(call_indirect(&ctx, 0x7100000100), 0xBu);
  EXPECT_EQ(function_count(), 1u);
}

TEST(Dispatch, GuestTrapLogsAndEndsTheProcess) {
  EXPECT_DEATH(guest_trap("stack canary overwritten", 0x2a), "GUEST TRAP: stack canary overwritten \\(0x2a\\)");
  EXPECT_DEATH(guest_unimpl(0x7100000040, 0xd503201f, "hint #0"),
               "UNTRANSLATED INSTRUCTION at 0x7100000040: d503201f \\(hint #0\\)");
}

}  // namespace
