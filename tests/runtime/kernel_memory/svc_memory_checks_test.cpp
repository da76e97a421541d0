// Argument checks of the memory SVCs that refuse before any guest memory is
// touched, the QueryMemory record, and the guarded shared-memory access;
// nothing here reserves fixed addresses.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config/settings.h"
#include "kernel/region_map.h"
#include "kernel/shared_memory.h"
#include "../kernel/log_capture.h"
#include "memory_test_support.h"

using memtest::svc;

TEST(MemorySvcChecks, SetHeapSizeRefusesBadSizes) {
  LogCapture log;
  EXPECT_EQ(svc(0x01, {0, 0x10'0000}).x[0], 0xCA01u);
  EXPECT_EQ(svc(0x01, {0, 0x1'0020'0000}).x[0], 0xD001u);
  EXPECT_EQ(svc(0x01, {0, 0x3'0020'0000}).x[0], 0xD001u);
  EXPECT_TRUE(log.has_text("SetHeapSize returned 0xCA01 (args 100000, 0, 0)"));
  vexa::config::set("memory", "app_memory_mb", "100");
  EXPECT_EQ(svc(0x01, {0, 0x800'0000}).x[0], 0xD001u);
  EXPECT_TRUE(log.has_text("SetHeapSize returned 0xD001 (args 8000000, 0, 6400000)"));
}

TEST(MemorySvcChecks, SetMemoryPermissionArguments) {
  struct Case {
    std::uint64_t address, size, permission, result;
  };
  const Case cases[] = {
      {0x7800000000ull, 0x1000, 2, 0xD801},  // write only
      {0x7800000000ull, 0x1000, 5, 0xD801},
      {0x7800000000ull, 0x1000, 4, 0xD801},
      {0x7800000010ull, 0x1000, 1, 0xCC01},
      {0x7800000000ull, 0, 1, 0xCA01},
      {0x7800000000ull, 0x1800, 1, 0xCA01},
      {0x7800000000ull, 0x1000, 1, 0xD401},  // no heap: outside every allowed area
  };
  for (const Case& c : cases)
    EXPECT_EQ(svc(0x02, {c.address, c.size, c.permission}).x[0], c.result)
        << std::hex << c.address << " " << c.size << " " << c.permission;
}

TEST(MemorySvcChecks, SetMemoryAttributeCombinations) {
  struct Case {
    std::uint64_t address, size, mask, value, result;
  };
  const Case cases[] = {
      {0x7100000000ull, 0x1000, 0x10, 0x00, 0xE801},  // lock bit in the mask only
      {0x7100000000ull, 0x1000, 0x00, 0x10, 0xE801},  // value outside the mask
      {0x7100000000ull, 0x1000, 0x20, 0x20, 0xE801},  // unknown bit
      {0x7100000000ull, 0x1000, 0x08, 0x08, 0x0},     // uncached alone changes nothing
      {0x7100000000ull, 0x1000, 0x08, 0x00, 0x0},
      {0x7100000100ull, 0x1000, 0x08, 0x08, 0xCC01},
      {0x7100000000ull, 0x0000, 0x08, 0x08, 0xCA01},
      {0xFFFFFFFFFFFFF000ull, 0x2000, 0x08, 0x08, 0xD401},  // wraps
      {0x7100000000ull, 0x1000, 0x18, 0x18, 0xD401},  // nothing code-data there to lock
  };
  for (const Case& c : cases)
    EXPECT_EQ(svc(0x03, {c.address, c.size, c.mask, c.value}).x[0], c.result)
        << std::hex << c.address << " mask " << c.mask << " value " << c.value;
}

TEST(MemorySvcChecks, NoOpCallsAnswerSuccess) {
  for (std::uint32_t number : {0x80u, 0x2Au, 0x2Bu}) EXPECT_EQ(svc(number, {1, 2, 3, 4}).x[0], 0u) << number;
}

TEST(MemorySvcChecks, SharedMemoryAccessStaysInsideTheBlock) {
  std::vector<std::uint8_t> block(0x2000, 0);
  vexa::kernel::KSharedMemory memory;
  memory.size = block.size();
  memory.address = reinterpret_cast<std::uint64_t>(block.data());
  const std::uint32_t value = 0xA1B2C3D4;
  EXPECT_TRUE(vexa::kernel::write_shared_memory(memory, 0x1FFC, &value, 4));
  EXPECT_FALSE(vexa::kernel::write_shared_memory(memory, 0x1FFD, &value, 4));
  EXPECT_FALSE(vexa::kernel::write_shared_memory(memory, ~std::uint64_t{0}, &value, 4));
  std::uint32_t back = 0;
  EXPECT_TRUE(vexa::kernel::read_shared_memory(memory, 0x1FFC, &back, 4));
  EXPECT_EQ(back, value);
  EXPECT_FALSE(vexa::kernel::read_shared_memory(memory, 0x2000, &back, 1));
}
