// Images, buffers, one-shot work, counters and teardown of the runtime's
// device on lavapipe with validation on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "diag/gauges.h"
#include "gfx/device.h"
#include "gfx/vk_counters.h"
#include "runtime/gfx/device_fixture.h"
#include "runtime/kernel/log_capture.h"
#include "standins/standin_controls.h"

namespace {

using namespace vexa::gfx;

std::optional<std::int64_t> gauge(const std::string& name) {
  for (const auto& [n, v] : vexa::diag::snapshot_gauges())
    if (n == name) return v;
  return std::nullopt;
}


ImageDesc desc(VkFormat format, std::uint32_t w, std::uint32_t h, std::uint32_t levels = 1,
               VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT) {
  ImageDesc d;
  d.format = format;
  d.width = w;
  d.height = h;
  d.mip_levels = levels;
  d.usage = usage;
  return d;
}

TEST(DeviceImages, CheckRefusesWithReadableReasons) {
  LogCapture log;
  auto device = lavapipe_device();
  ASSERT_TRUE(device);
  const std::string gpu = device->properties.deviceName;
  struct Case {
    ImageDesc d;
    std::string reason;  // empty: accepted
  };
  ImageDesc zero = desc(VK_FORMAT_R8G8B8A8_UNORM, 16, 0);
  ImageDesc astc = desc(static_cast<VkFormat>(157), 16, 16);
  ImageDesc too_many = desc(VK_FORMAT_R8G8B8A8_UNORM, 256, 256, 10);
  ImageDesc most = desc(VK_FORMAT_R8G8B8A8_UNORM, 256, 256, 9);
  ImageDesc one = desc(VK_FORMAT_R8G8B8A8_UNORM, 1, 1, 1);
  ImageDesc flat = desc(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, 4);
  ImageDesc deep3d = flat;  // depth counts only for 3D images
  deep3d.type = VK_IMAGE_TYPE_3D;
  deep3d.depth = 16;
  deep3d.mip_levels = 5;
  const std::vector<Case> cases = {
      {desc(VK_FORMAT_UNDEFINED, 4, 4), "VK_FORMAT_UNDEFINED"},
      {zero, "a zero image dimension"},
      {astc, "format 157: ASTC, textureCompressionASTC_LDR is not available on " + gpu},
      {desc(static_cast<VkFormat>(1000066000), 4, 4),
       "format 1000066000: ASTC, textureCompressionASTC_LDR is not available on " + gpu},
      {too_many, "format 37: more mip levels than the image has"},
      {most, ""},
      {one, ""},
      {flat, "format 37: more mip levels than the image has"},
      {deep3d, ""},
      {desc(VK_FORMAT_R8G8B8A8_UNORM, 1u << 20, 4), "format 37: extent exceeds the device maximum"},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_EQ(device->check_image_desc(c.d, &reason), c.reason.empty()) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
  expect_no_validation_errors(*device);
}

TEST(DeviceImages, FormatAnswersAreCachedPerQuery) {
  auto device = lavapipe_device();
  ASSERT_TRUE(device);
  auto& s = *device->side_state;
  const auto queries = s.format_queries.load(), hits = s.format_hits.load();
  const ImageDesc d = desc(VK_FORMAT_R16G16B16A16_SFLOAT, 8, 8, 1, VK_IMAGE_USAGE_STORAGE_BIT);
  EXPECT_TRUE(device->check_image_desc(d, nullptr));
  EXPECT_TRUE(device->check_image_desc(d, nullptr));
  EXPECT_EQ(s.format_queries.load() - queries, 1u);
  EXPECT_EQ(s.format_hits.load() - hits, 1u);
}

TEST(DeviceImages, WithoutBcTheDeviceRefusesBc7) {
  LogCapture log;
  auto device = lavapipe_device();
  ASSERT_TRUE(device);
  device->texture_bc = 0;  // a GPU without BC compression
  ImageDesc d = desc(static_cast<VkFormat>(146), 16, 16);
  d.name = "bc7";
  Image image;
  std::string reason;
  const auto refused = device->side_state->images_refused.load();
  EXPECT_EQ(device->create_image(d, image, &reason), VK_ERROR_FORMAT_NOT_SUPPORTED);
  const std::string expected =
      std::string("format 146: BC, textureCompressionBC is not available on ") + device->properties.deviceName;
  EXPECT_EQ(reason, expected);
  EXPECT_EQ(device->side_state->images_refused.load(), refused + 1);
  EXPECT_TRUE(log.has_text("image 'bc7' refused before creation: " + expected));
  EXPECT_EQ(image.image, VK_NULL_HANDLE);
}

TEST(DeviceImages, ViewsCountsAndTheAppImageTable) {
  LogCapture log;
  auto device = lavapipe_device();
  ASSERT_TRUE(device);
  const auto images = vk_counter_images().value.load(), views = vk_counter_image_views().value.load();
  struct Case {
    VkFormat format;
    std::uint32_t layers;
    bool cube;
    VkImageUsageFlags usage;
  };
  for (const Case c : {Case{VK_FORMAT_R8G8B8A8_UNORM, 6, true, VK_IMAGE_USAGE_SAMPLED_BIT},
                       Case{VK_FORMAT_R8G8B8A8_UNORM, 12, true, VK_IMAGE_USAGE_SAMPLED_BIT},
                       Case{VK_FORMAT_D24_UNORM_S8_UINT, 1, false, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT},
                       Case{VK_FORMAT_R8G8B8A8_UNORM, 3, false, VK_IMAGE_USAGE_SAMPLED_BIT}}) {
    ImageDesc d = desc(c.format, 32, 32, 1, c.usage);
    d.array_layers = c.layers;
    d.flags = c.cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    d.make_view = true;
    d.name = "probe";
    Image image;
    std::string reason;
    ASSERT_EQ(device->create_image(d, image, &reason), VK_SUCCESS) << reason;
    EXPECT_NE(image.view, VK_NULL_HANDLE);
    EXPECT_EQ(vk_counter_images().value.load(), images + 1);
    EXPECT_EQ(vk_counter_image_views().value.load(), views + 1);
    const auto handle = reinterpret_cast<std::uint64_t>(image.image);
    EXPECT_STREQ(describe_app_image(handle),
                 ("app image 'probe' 32x32 fmt " + std::to_string(static_cast<int>(c.format))).c_str());
    Image copy = image;
    device->destroy_image(image);
    EXPECT_EQ(image.image, VK_NULL_HANDLE);
    EXPECT_EQ(image.mip_levels, 1u);
    device->destroy_image(image);  // the emptied record frees nothing again
    EXPECT_EQ(vk_counter_images().value.load(), images);
    EXPECT_EQ(vk_counter_image_views().value.load(), views);
    const char* after = describe_app_image(handle);
    ASSERT_NE(after, nullptr);
    EXPECT_NE(std::string(after).find(" DESTROYED"), std::string::npos) << after;
    (void)copy;
  }
  EXPECT_EQ(describe_app_image(0x1234), nullptr);
  // Validation would report a wrong view type or aspect for these images.
  expect_no_validation_errors(*device);
}

TEST(DeviceImages, OnlyImagesOf256MiBOrMoreAreLogged) {
  LogCapture log;
  auto device = lavapipe_device();
  ASSERT_TRUE(device);
  for (std::uint32_t mib : {255u, 300u}) {
    ImageDesc d = desc(VK_FORMAT_R8G8B8A8_UNORM, 1024, 256);  // 1 MiB per layer
    d.array_layers = mib;
    d.name = mib == 300 ? "big" : "almost";
    Image image;
    std::string reason;
    ASSERT_EQ(device->create_image(d, image, &reason), VK_SUCCESS) << reason;
    device->destroy_image(image);
  }
  EXPECT_EQ(log.count("large image 'almost'"), 0u);
  ASSERT_EQ(log.count("large image 'big'"), 1u);
  EXPECT_TRUE(log.has_text("large image 'big': 1024x256x1, 1 levels, 300 layers, format 37, 300 MB"));
  expect_no_validation_errors(*device);
}

TEST(DeviceBuffers, HostVisibleLinesAreCappedAndOneShotWorkReadsBack) {
  LogCapture log;
  auto device = lavapipe_device();
  ASSERT_TRUE(device);
  const auto buffers = vk_counter_buffers().value.load();
  std::vector<Buffer> made;
  auto make = [&](std::uint64_t bytes, BufferKind kind, const char* name) {
    Buffer b;
    EXPECT_EQ(device->create_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kind, b, name), VK_SUCCESS);
    made.push_back(b);
  };
  for (int i = 0; i < 6; ++i) make(1 << 20, BufferKind::kUpload, "small");
  for (int i = 0; i < 3; ++i) make(64 << 20, BufferKind::kDevice, "device");  // never counted
  EXPECT_EQ(log.count("host-visible buffer small:"), 6u);
  make(1 << 20, BufferKind::kUpload, "seventh");
  EXPECT_EQ(log.count("host-visible buffer seventh:"), 0u);
  make(16 << 20, BufferKind::kUpload, "big");
  ASSERT_EQ(log.count("host-visible buffer big:"), 1u);
  EXPECT_NE(log.matching("host-visible buffer big:")[0].find("16384 KiB in "), std::string::npos);
  for (int i = 0; i < 40; ++i) make(8 << 20, BufferKind::kReadback, "many");
  EXPECT_EQ(log.count("host-visible buffer "), 40u);
  EXPECT_EQ(vk_counter_buffers().value.load(), buffers + static_cast<std::int64_t>(made.size()));
  for (auto& b : made) device->destroy_buffer(b);
  EXPECT_EQ(vk_counter_buffers().value.load(), buffers);

  // A transfer fill read back through a readback buffer.
  Buffer readback;
  ASSERT_EQ(device->create_buffer(256, VK_BUFFER_USAGE_TRANSFER_DST_BIT, BufferKind::kReadback, readback, "readback"),
            VK_SUCCESS);
  ASSERT_NE(readback.mapped, nullptr);
  std::memset(readback.mapped, 0, 256);
  const auto command_buffers = vk_counter_command_buffers().value.load();
  EXPECT_TRUE(device->submit_once([&](VkCommandBuffer cb) {
    vexa::gfx::vkd::vkCmdFillBuffer(cb, readback.buffer, 0, 256, 0xA5C3E1F0u);
  }));
  EXPECT_EQ(vk_counter_command_buffers().value.load(), command_buffers);
  device->invalidate_buffer(readback);
  const auto* words = static_cast<const std::uint32_t*>(readback.mapped);
  EXPECT_EQ(words[0], 0xA5C3E1F0u);
  EXPECT_EQ(words[63], 0xA5C3E1F0u);
  // Lost: nothing is recorded.
  device->side_state->lost = true;
  bool recorded = false;
  EXPECT_FALSE(device->submit_once([&](VkCommandBuffer) { recorded = true; }));
  EXPECT_FALSE(recorded);
  device->side_state->lost = false;
  device->destroy_buffer(readback);
  device->destroy_buffer(readback);
  expect_no_validation_errors(*device);
}

// A fence that never signals: the wait goes on, says so once after 30 s of
// slices, and ends only when another thread records the loss.
std::atomic<int> g_waits{0};
Device* g_waiting_device = nullptr;
VKAPI_ATTR VkResult VKAPI_CALL never_signals(VkDevice, uint32_t, const VkFence*, VkBool32, uint64_t timeout) {
  EXPECT_EQ(timeout, 2'000'000'000u);
  if (g_waits.fetch_add(1) + 1 == 20) g_waiting_device->side_state->lost = true;  // another thread's loss
  return VK_TIMEOUT;
}

TEST(DeviceOneShot, AHungFenceIsReportedOnceAndALossEndsTheWait) {
  LogCapture log;
  auto device = lavapipe_device();
  ASSERT_TRUE(device);
  g_waiting_device = device.get();
  auto real_wait = vkd::vkWaitForFences;
  vkd::vkWaitForFences = never_signals;
  const bool ok = device->submit_once([](VkCommandBuffer) {});
  vkd::vkWaitForFences = real_wait;
  EXPECT_FALSE(ok);
  EXPECT_EQ(g_waits.load(), 20);
  EXPECT_EQ(log.count("Device::submit_once(vkWaitForFences): the fence has not signalled after 30 s, still waiting"),
            1u);
  // The submitted work finishes before teardown.
  device->side_state->lost = false;
  device->wait_idle();
}

TEST(DeviceCounters, ACounterAppearsOnFirstUseAtZero) {
  EXPECT_FALSE(gauge("vk.query_pools").has_value());
  auto& counter = vk_counter_query_pools();
  EXPECT_EQ(gauge("vk.query_pools"), 0);
  counter.value.fetch_add(2);
  EXPECT_EQ(gauge("vk.query_pools"), 2);
  counter.value.fetch_sub(2);
}

TEST(DeviceCounters, VramHeapRule) {
  VkPhysicalDeviceMemoryProperties m{};
  EXPECT_EQ(vram_heap_index(m, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU), -1);
  m.memoryHeapCount = 3;
  m.memoryHeaps[0] = {8ull << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  m.memoryHeaps[1] = {16ull << 30, 0};
  m.memoryHeaps[2] = {256ull << 20, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  m.memoryTypeCount = 2;
  m.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0};
  m.memoryTypes[1] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 2};
  EXPECT_EQ(vram_heap_index(m, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU), 0);    // the largest device-local heap
  EXPECT_EQ(vram_heap_index(m, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU), 2);  // not the host-visible one
  m.memoryTypes[1].heapIndex = 0;
  EXPECT_EQ(vram_heap_index(m, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU), 2);  // no type refers to heap 2
  m.memoryTypes[1] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 2};
  EXPECT_EQ(vram_heap_index(m, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU), -1);
}

TEST(DeviceCounters, LavapipeHasNoVramAndTeardownWithdrawsTheGauges) {
  const char* gauges[] = {"vma.device_usage_mb", "vma.device_budget_mb", "vma.alloc_count",
                          "vma.alloc_mb",        "vma.block_count",      "vma.block_mb"};
  LogCapture log;
  {
    auto device = lavapipe_device();
    ASSERT_TRUE(device);
    VkPhysicalDeviceMemoryProperties memory{};
    vkd::vkGetPhysicalDeviceMemoryProperties(device->physical_device, &memory);
    EXPECT_EQ(vram_heap_index(memory, device->properties.deviceType), -1);
    EXPECT_EQ(vram_usage_bytes(), 0u);
    EXPECT_EQ(vexa::standin::gpu_memory_probe(), &vram_usage_bytes);
    for (const char* g : gauges) EXPECT_TRUE(gauge(g).has_value()) << g;
    Buffer b;
    ASSERT_EQ(device->create_buffer(3 << 20, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, BufferKind::kDevice, b, nullptr),
              VK_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the statistics are refreshed once a second
    EXPECT_GE(gauge("vma.alloc_count").value_or(0), 1);
    EXPECT_GE(gauge("vma.alloc_mb").value_or(0), 3);
    device->destroy_buffer(b);
    expect_no_validation_errors(*device);
  }
  // The layer names any object still alive when the device goes.
  EXPECT_EQ(log.count("VUID-vkDestroyDevice"), 0u);
  for (const char* g : gauges) EXPECT_FALSE(gauge(g).has_value()) << g;
  EXPECT_EQ(vexa::standin::gpu_memory_probe(), nullptr);
  EXPECT_EQ(vram_usage_bytes(), 0u);
  EXPECT_EQ(gauge("vk.fences"), 0);
  EXPECT_EQ(gauge("vk.command_pools"), 0);
}

// The check above can fail: a buffer left alive is named at teardown.
TEST(DeviceCounters, ALeftoverObjectIsNamedAtTeardown) {
  LogCapture log;
  Buffer leak;
  {
    auto device = lavapipe_device();
    ASSERT_TRUE(device);
    ASSERT_EQ(device->create_buffer(64, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, BufferKind::kDevice, leak, nullptr),
              VK_SUCCESS);
    vk_counter_buffers().value.fetch_sub(1);
  }
  EXPECT_GE(log.count("VUID-vkDestroyDevice"), 1u);
}

}  // namespace
