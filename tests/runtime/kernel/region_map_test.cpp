#include <gtest/gtest.h>

#include "kernel/address_space.h"
#include "kernel/region_map.h"

using namespace vexa::mem;

namespace {

void expect_region(std::uint64_t address, std::uint64_t base, std::uint64_t size, std::uint32_t state,
                   std::uint32_t permission) {
  RegionInfo r = query_region(address);
  SCOPED_TRACE(testing::Message() << std::hex << "query " << address);
  EXPECT_EQ(r.base, base);
  EXPECT_EQ(r.size, size);
  EXPECT_EQ(r.state, state);
  EXPECT_EQ(r.permission, permission);
}

}  // namespace

TEST(RegionMap, MarkSplitsAndQueryReportsGaps) {
  mark_region(0x71'0000'0000, 0x30000, kStateCode, 5);
  mark_region(0x71'0001'0000, 0x10000, kStateCodeData, 3);
  EXPECT_EQ(region_count(), 3u);
  expect_region(0x71'0000'0000, 0x71'0000'0000, 0x10000, kStateCode, 5);
  expect_region(0x71'0001'8000, 0x71'0001'0000, 0x10000, kStateCodeData, 3);
  expect_region(0x71'0002'0000, 0x71'0002'0000, 0x10000, kStateCode, 5);
  // Below the first entry: a gap from 0.
  expect_region(0x1000, 0, 0x71'0000'0000, kStateFree, 0);
  // After the last entry: a gap up to the end of the reported space.
  expect_region(0x72'0000'0000, 0x71'0003'0000, kSpaceEnd - 0x71'0003'0000, kStateFree, 0);

  const std::uint64_t generation = region_generation();
  mark_region(0x71'0001'0000, 0x10000, kStateFree, 0);
  EXPECT_GT(region_generation(), generation);
  expect_region(0x71'0001'0000, 0x71'0001'0000, 0x10000, kStateFree, 0);
  EXPECT_EQ(region_count(), 2u);
}

TEST(RegionMap, MarkAcrossSeveralEntriesAndIgnoredRanges) {
  mark_region(0x1000'0000, 0x1000, kStateCode, 5);
  mark_region(0x1000'1000, 0x1000, kStateCodeData, 3);
  mark_region(0x1000'2000, 0x1000, kStateStack, 3);
  mark_region(0x1000'0800, 0x2000, kStateShared, 3);
  expect_region(0x1000'0000, 0x1000'0000, 0x800, kStateCode, 5);
  expect_region(0x1000'0800, 0x1000'0800, 0x2000, kStateShared, 3);
  expect_region(0x1000'2800, 0x1000'2800, 0x800, kStateStack, 3);

  const std::size_t before = region_count();
  mark_region(0x2000'0000, 0, kStateCode, 5);
  mark_region(~std::uint64_t{0} - 0xFFF, 0x1000, kStateCode, 5);  // end wraps past 2^64
  EXPECT_EQ(region_count(), before);
}

TEST(RegionMap, StateNames) {
  EXPECT_STREQ(state_name(kStateFree), "free");
  EXPECT_STREQ(state_name(kStateCodeData), "code-data");
  EXPECT_STREQ(state_name(kStateThreadLocal), "thread-local");
  EXPECT_STREQ(state_name(7), "?");
  EXPECT_STREQ(state_name(kStateInaccessible), "inaccessible");
  EXPECT_STREQ(state_name(17), "?");
}

TEST(RangeTests, ReadableRegionsAnswerFromTheMap) {
  // Nothing is mapped on the host there: only the map can say yes.
  const std::uint64_t code = 0x71'2000'0000;
  mark_region(code, 0x10000, kStateCode, 5);
  EXPECT_TRUE(range_valid(code + 0x100, 0x100));
  EXPECT_FALSE(range_valid(code + 0xFF00, 0x200));  // runs past the entry
  mark_region(code, 0x10000, kStateCode, 4);         // execute only
  EXPECT_FALSE(range_valid(code, 0x10));
  mark_region(code, 0x10000, kStateHeap, 3);         // heap ranges go to the host test
  EXPECT_FALSE(range_valid(code, 0x10));
}

TEST(RangeTests, MappedAnswersFromTheHost) {
  static int readable = 7;
  static const int kConst = 1;
  auto address = reinterpret_cast<std::uint64_t>(&readable);
  EXPECT_TRUE(range_mapped(address, sizeof readable));
  EXPECT_TRUE(range_mapped(reinterpret_cast<std::uint64_t>(&kConst), sizeof kConst));
  EXPECT_TRUE(range_mapped(0x71'3000'0000, 0));                 // empty page range
  EXPECT_FALSE(range_mapped(0x71'3000'0000, 1));                // nothing there
  EXPECT_FALSE(range_mapped(kUserTop - 0x1000, 0x2000));        // ends above 2^47
  EXPECT_FALSE(range_mapped(0x1000, kUserTop + 1));
  EXPECT_EQ(range_writable(address, 4), 255);                    // not heap: cannot tell
  std::uint64_t end = 0;
  EXPECT_EQ(readable_extent(address, address + 4, &end), 255);
}
