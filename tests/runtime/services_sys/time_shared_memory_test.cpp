// The time shared memory, which lives in the guest kernel region.

#include <gtest/gtest.h>

#include <ctime>

#include "kernel/shared_memory.h"
#include "services/time/time_service.h"
#include "services_test_support.h"

namespace vexa::services {
namespace {

using test::Call;

// The current copy of a sequence-counted block.
template <std::size_t N>
std::array<std::uint8_t, N> current(const kernel::KSharedMemory& m, std::uint64_t block, std::uint64_t copies) {
  std::uint32_t counter = 0;
  EXPECT_TRUE(kernel::read_shared_memory(m, block, &counter, 4));
  std::array<std::uint8_t, N> out{};
  EXPECT_TRUE(kernel::read_shared_memory(m, block + copies + (counter & 1) * N, out.data(), N));
  return out;
}

TEST(TimeSharedMemory, PublishesTheClocks) {
  test::use_settings("");
  auto a = make_static("time:a", 11);
  Call handle;
  handle.run(*a, 20);
  ASSERT_NE(handle.response.copy_handles.at(0), 0u);
  auto memory = kernel::get_object_as<kernel::KSharedMemory>(handle.response.copy_handles[0]);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->size, 4096u);

  auto local = current<32>(*memory, 0x38, 0x08);
  std::int64_t offset, point;
  std::memcpy(&offset, local.data(), 8);
  std::memcpy(&point, local.data() + 8, 8);
  EXPECT_LE(std::llabs(offset + point - std::time(nullptr)), 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(local.data() + 16), 16), "vexa-steady-clk1");

  EXPECT_EQ(current<1>(*memory, 0xC8, 0x04)[0], 0);
  Call set;
  set.in_bytes("\x01", 1).run(*a, 101);
  ASSERT_EQ(set.result, 0u);
  EXPECT_EQ(current<1>(*memory, 0xC8, 0x04)[0], 1);

  Call clock;
  clock.run(*a, 0);
  Call time;
  time.in_u64(2000000000).run(*clock.response.objects.at(0), 1);
  local = current<32>(*memory, 0x38, 0x08);
  std::memcpy(&offset, local.data(), 8);
  std::memcpy(&point, local.data() + 8, 8);
  EXPECT_LE(std::llabs(offset + point - 2000000000), 5);

  auto steady = current<24>(*memory, 0x00, 0x08);
  std::int64_t internal;
  std::memcpy(&internal, steady.data(), 8);
  EXPECT_EQ(internal, 3600000000000);
}

}  // namespace
}  // namespace vexa::services
