#include <gtest/gtest.h>

#include <cerrno>
#include <sys/mman.h>

#include "platform/vm.h"

using namespace vexa::platform;

namespace {

constexpr std::uint64_t kSize = 0x40000;

// A free range: the host picks one, then gives it back.
std::uint64_t free_range(std::uint64_t size) {
  void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  munmap(p, size);
  return reinterpret_cast<std::uint64_t>(p);
}

Block query_at(std::uint64_t address) {
  Block b;
  EXPECT_TRUE(query(address, &b));
  return b;
}

}  // namespace

TEST(HostMemory, ReserveCommitProtectDecommitRelease) {
  const std::uint64_t base = free_range(kSize);
  std::uint64_t landed = 1;
  int error = 0;
  ASSERT_EQ(reserve_fixed(base, kSize, &landed, &error), ReserveStatus::kOk);
  EXPECT_EQ(landed, 0u);
  EXPECT_EQ(reserve_fixed(base, 0x1000, &landed, &error), ReserveStatus::kFailed);
  EXPECT_EQ(error, EEXIST);

  Block b = query_at(base + 0x10);
  EXPECT_EQ(b.base, base);
  EXPECT_EQ(b.size, kSize);
  EXPECT_EQ(b.state, BlockState::kReserved);

  ASSERT_TRUE(commit(base + 0x1000, 0x2000, Access::kReadWrite, &error));
  auto* bytes = reinterpret_cast<volatile std::uint8_t*>(base);
  EXPECT_EQ(bytes[0x1000], 0);
  bytes[0x2FFF] = 5;
  b = query_at(base);
  EXPECT_EQ(b.state, BlockState::kReserved);
  EXPECT_EQ(b.size, 0x1000u);
  b = query_at(base + 0x1000);
  EXPECT_EQ(b.state, BlockState::kCommitted);
  EXPECT_EQ(b.access, Access::kReadWrite);
  EXPECT_EQ(b.size, 0x2000u);

  // Committed without access is still committed, unlike a reserved page.
  ASSERT_TRUE(protect(base + 0x2000, 0x1000, Access::kNone, &error));
  b = query_at(base + 0x2000);
  EXPECT_EQ(b.state, BlockState::kCommitted);
  EXPECT_EQ(b.access, Access::kNone);
  ASSERT_TRUE(protect(base + 0x2000, 0x1000, Access::kReadWrite, &error));
  EXPECT_EQ(bytes[0x2FFF], 5);  // protection changes keep contents
  b = query_at(base + 0x1000);
  EXPECT_EQ(b.size, 0x2000u);   // equal neighbours read as one block again

  ASSERT_TRUE(decommit(base + 0x2000, 0x1000, &error));
  EXPECT_EQ(query_at(base + 0x2000).state, BlockState::kReserved);
  ASSERT_TRUE(commit(base + 0x2000, 0x1000, Access::kRead, &error));
  EXPECT_EQ(bytes[0x2FFF], 0);  // decommitted contents are gone

  ASSERT_TRUE(release(base, kSize, &error));
  b = query_at(base);
  EXPECT_EQ(b.state, BlockState::kFree);
  EXPECT_TRUE(range_free(base, kSize, nullptr));
}

TEST(HostMemory, ForeignMappingsAndFreeRanges) {
  const std::uint64_t base = free_range(0x10000);
  void* p = mmap(reinterpret_cast<void*>(base + 0x4000), 0x2000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                 -1, 0);
  ASSERT_EQ(p, reinterpret_cast<void*>(base + 0x4000));
  Block blocker;
  EXPECT_FALSE(range_free(base, 0x10000, &blocker));
  EXPECT_EQ(blocker.base, base + 0x4000);
  EXPECT_EQ(blocker.size, 0x2000u);
  EXPECT_EQ(blocker.state_code, kStateCommit);
  EXPECT_EQ(blocker.type_code, kTypePrivate);
  EXPECT_TRUE(range_free(base, 0x4000, nullptr));

  Block b = query_at(base + 0x4800);
  EXPECT_EQ(b.state, BlockState::kCommitted);
  EXPECT_EQ(b.access, Access::kRead);
  EXPECT_EQ(b.base, base + 0x4000);
  b = query_at(base + 0x1000);
  EXPECT_EQ(b.state, BlockState::kFree);
  EXPECT_EQ(b.base + b.size, base + 0x4000);
  munmap(p, 0x2000);
}

TEST(HostMemory, SectionViewsShareTheirPages) {
  int error = 0;
  Section section = Section::create(0x20000, "test", &error);
  ASSERT_TRUE(section.valid()) << error;
  auto* a = static_cast<volatile std::uint8_t*>(map_view(section, 0, 0x20000, Access::kReadWrite, &error));
  auto* b = static_cast<volatile std::uint8_t*>(map_view(section, 0x10000, 0x10000, Access::kRead, &error));
  ASSERT_TRUE(a && b);
  a[0x10007] = 0x42;
  EXPECT_EQ(b[7], 0x42);

  const std::uint64_t target = free_range(0x10000);
  std::uint64_t landed = 0;
  ASSERT_EQ(map_view_fixed(section, 0, 0x10000, target, Access::kReadWrite, &landed, &error), ReserveStatus::kOk);
  a[3] = 9;
  EXPECT_EQ(reinterpret_cast<volatile std::uint8_t*>(target)[3], 9);
  // An occupied address is refused, never replaced.
  EXPECT_EQ(map_view_fixed(section, 0, 0x10000, target, Access::kReadWrite, &landed, &error), ReserveStatus::kFailed);
  EXPECT_EQ(error, EEXIST);
  EXPECT_EQ(reinterpret_cast<volatile std::uint8_t*>(target)[3], 9);

  Block q = query_at(target);
  EXPECT_EQ(q.type_code, kTypeMapped);
  EXPECT_TRUE(unmap_view(target, 0x10000, &error));
  EXPECT_TRUE(unmap_view(reinterpret_cast<std::uint64_t>(a), 0x20000, &error));
  EXPECT_TRUE(unmap_view(reinterpret_cast<std::uint64_t>(b), 0x10000, &error));

  Section moved = std::move(section);
  EXPECT_FALSE(section.valid());
  EXPECT_TRUE(moved.valid());
  EXPECT_EQ(moved.size(), 0x20000u);
}
