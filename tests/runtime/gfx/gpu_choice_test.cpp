#include "gfx/gpu_choice.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vexa::gfx::choose_gpu;
using vexa::gfx::GpuChoiceEntry;

constexpr auto kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr auto kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr auto kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
constexpr std::uint64_t kGiB = 1ull << 30;

TEST(ChooseGpu, DefaultRuleAndOverrides) {
  struct Case {
    const char* what;
    std::vector<GpuChoiceEntry> entries;
    const char* override_text;
    std::size_t position;
    bool matched;
  };
  const std::vector<GpuChoiceEntry> mixed = {{"Intel UHD 770", kIntegrated, 16 * kGiB},
                                             {"NVIDIA GeForce RTX 3060", kDiscrete, 12 * kGiB},
                                             {"llvmpipe", kCpu, 32 * kGiB}};
  const Case cases[] = {
      {"integrated + discrete: discrete whatever the memory", {{"igpu", kIntegrated, 64 * kGiB}, {"dgpu", kDiscrete, kGiB}}, nullptr, 1, true},
      {"two discrete: the larger heap", {{"a", kDiscrete, 8 * kGiB}, {"b", kDiscrete, 12 * kGiB}}, "", 1, true},
      {"two discrete, equal heaps: the first", {{"a", kDiscrete, 8 * kGiB}, {"b", kDiscrete, 8 * kGiB}}, nullptr, 0, true},
      {"a cpu ranks below everything", {{"cpu", kCpu, 64 * kGiB}, {"other", VK_PHYSICAL_DEVICE_TYPE_OTHER, 0}}, nullptr, 1, true},
      {"rtx by name in any case (caller lower-cases)", mixed, "rtx", 1, true},
      {"3060 is a name fragment, not an index", mixed, "3060", 1, true},
      {"integrated", mixed, "integrated", 0, true},
      {"discrete", mixed, "discrete", 1, true},
      {"discrete with only an integrated GPU", {{"igpu", kIntegrated, kGiB}}, "discrete", 0, false},
      {"a position", mixed, "2", 2, true},
      {"a two-digit position", mixed, "02", 2, true},
      {"a position past the list", mixed, "3", 1, false},
      {"digits then a letter", mixed, "1x", 1, false},
      {"no name contains it", mixed, "radeon", 1, false},
      {"longer than every name", {{"gpu", kDiscrete, 0}}, "gpu but longer", 0, false},
      {"the marker of an unusable index", mixed, "\x01no-such-gpu", 1, false},
  };
  for (const Case& c : cases) {
    bool matched = !c.matched;
    EXPECT_EQ(choose_gpu(c.entries, c.override_text, &matched), c.position) << c.what;
    EXPECT_EQ(matched, c.matched) << c.what;
  }
  EXPECT_EQ(choose_gpu(mixed, "rtx", nullptr), 1u);
}

TEST(ChooseGpu, TypeNames) {
  EXPECT_STREQ(vexa::gfx::device_type_name(VK_PHYSICAL_DEVICE_TYPE_OTHER), "other");
  EXPECT_STREQ(vexa::gfx::device_type_name(kIntegrated), "integrated");
  EXPECT_STREQ(vexa::gfx::device_type_name(kDiscrete), "discrete");
  EXPECT_STREQ(vexa::gfx::device_type_name(VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU), "virtual");
  EXPECT_STREQ(vexa::gfx::device_type_name(kCpu), "cpu");
  EXPECT_STREQ(vexa::gfx::device_type_name(static_cast<VkPhysicalDeviceType>(9)), "?");
}

}  // namespace
