// Images, buffers, one-shot submissions and the allocator gauges of the
// runtime's device.
#include <chrono>
#include <cmath>
#include <map>

#include "config/log.h"
#include "config/settings.h"
#include "diag/gauges.h"
#include "diag/monitors.h"
#include "gfx/device.h"
#include "gfx/vk_counters.h"

namespace vexa::gfx {

using namespace vkd;

namespace {

struct AppImage {
  std::string name;
  std::int32_t format = 0;
  std::uint32_t width = 0, height = 0, depth = 0;
  bool alive = true;
};

// Shared by every device; never freed, so late destroys still find it.
std::mutex& app_image_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::uint64_t, AppImage>& app_images() {
  static auto* table = new std::map<std::uint64_t, AppImage>;
  return *table;
}

void enter_app_image(std::uint64_t handle, const char* name, std::int32_t format, std::uint32_t w, std::uint32_t h,
                     std::uint32_t d, bool alive) {
  if (!handle) return;
  std::lock_guard lock(app_image_mutex());
  AppImage& e = app_images()[handle];
  if (name) e.name = name;
  if (format) e.format = format;
  if (w) e.width = w, e.height = h, e.depth = d;
  e.alive = alive;
}

int barrier_check_level() {
  static const int level = static_cast<int>(config::get_int("upscale", "barrier_check", 0));
  return level;
}

std::string prefix(VkFormat format) { return "format " + std::to_string(static_cast<int>(format)); }

bool is_astc(std::int32_t f) { return (f >= 157 && f <= 184) || (f >= 1000066000 && f <= 1000066013); }

std::atomic<std::uint64_t> g_local_count{0}, g_local_bytes{0}, g_system_count{0}, g_system_bytes{0};
std::atomic<std::uint32_t> g_buffer_lines{0};

struct VmaStatsCache {
  std::mutex mutex;
  std::int64_t refreshed_ns = 0;
  bool valid = false;
  VmaTotalStatistics stats{};
};

VmaStatistics read_stats(VmaAllocator allocator, const std::shared_ptr<VmaStatsCache>& cache) {
  std::lock_guard lock(cache->mutex);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  if (!cache->valid || now - cache->refreshed_ns > 1'000'000'000) {
    vmaCalculateStatistics(allocator, &cache->stats);
    cache->refreshed_ns = now;
    cache->valid = true;
  }
  return cache->stats.total;
}

constexpr std::int64_t kSliceNs = 2'000'000'000;
constexpr std::int64_t kHangWarningNs = 30'000'000'000;

}  // namespace

bool Device::check_image_desc(const ImageDesc& desc, std::string* reason) {
  auto refuse = [&](const std::string& text) {
    if (reason) *reason = text;
    return false;
  };
  const auto f = static_cast<std::int32_t>(desc.format);
  if (f == 0) return refuse("VK_FORMAT_UNDEFINED");
  if (!desc.width || !desc.height || !desc.depth || !desc.mip_levels || !desc.array_layers)
    return refuse("a zero image dimension");
  const std::string device_name = properties.deviceName;
  if (is_astc(f) && !texture_astc_ldr)
    return refuse(prefix(desc.format) + ": ASTC, textureCompressionASTC_LDR is not available on " + device_name);
  if (f >= 131 && f <= 146 && !texture_bc)
    return refuse(prefix(desc.format) + ": BC, textureCompressionBC is not available on " + device_name);
  if (f >= 147 && f <= 156 && !texture_etc2)
    return refuse(prefix(desc.format) + ": ETC2, textureCompressionETC2 is not available on " + device_name);
  if (!side_state || !physical_device || !vkGetPhysicalDeviceImageFormatProperties2)
    return refuse(prefix(desc.format) + ": no device");

  FormatAnswer answer;
  {
    const FormatQuery key{static_cast<std::uint32_t>(desc.format), static_cast<std::uint32_t>(desc.type),
                          static_cast<std::uint32_t>(desc.tiling), desc.usage, desc.flags};
    std::lock_guard lock(side_state->format_cache_mutex);
    auto it = side_state->format_cache.find(key);
    if (it != side_state->format_cache.end()) {
      side_state->format_hits.fetch_add(1);
      answer = it->second;
    } else {
      VkPhysicalDeviceImageFormatInfo2 info{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2};
      info.format = desc.format;
      info.type = desc.type;
      info.tiling = desc.tiling;
      info.usage = desc.usage;
      info.flags = desc.flags;
      VkImageFormatProperties2 props{VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
      answer.result = vkGetPhysicalDeviceImageFormatProperties2(physical_device, &info, &props);
      answer.properties = props.imageFormatProperties;
      side_state->format_queries.fetch_add(1);
      side_state->format_cache.emplace(key, answer);
    }
  }
  if (answer.result != VK_SUCCESS)
    return refuse(prefix(desc.format) + ": vkGetPhysicalDeviceImageFormatProperties2 says " +
                  std::to_string(static_cast<int>(answer.result)) + " for this type/tiling/usage/flags");
  const VkImageFormatProperties& p = answer.properties;
  if (desc.width > p.maxExtent.width || desc.height > p.maxExtent.height || desc.depth > p.maxExtent.depth)
    return refuse(prefix(desc.format) + ": extent exceeds the device maximum");
  if (desc.mip_levels > p.maxMipLevels) return refuse(prefix(desc.format) + ": more mip levels than the device allows");
  if (desc.array_layers > p.maxArrayLayers)
    return refuse(prefix(desc.format) + ": more array layers than the device allows");
  if (!(p.sampleCounts & desc.samples)) return refuse(prefix(desc.format) + ": sample count not supported");
  std::uint32_t largest = std::max(desc.width, desc.height);
  if (desc.type == VK_IMAGE_TYPE_3D) largest = std::max(largest, desc.depth);
  std::uint32_t levels = 0;
  while (largest) ++levels, largest >>= 1;
  if (desc.mip_levels > levels) return refuse(prefix(desc.format) + ": more mip levels than the image has");
  return true;
}

VkResult Device::create_image(const ImageDesc& desc, Image& out, std::string* reason) {
  const char* name = desc.name ? desc.name : "?";
  std::string why;
  if (!check_image_desc(desc, &why)) {
    if (side_state) side_state->images_refused.fetch_add(1);
    log::message(log::kWarn, "gfx", "image '%s' refused before creation: %s", name, why.c_str());
    if (reason) *reason = why;
    return VK_ERROR_FORMAT_NOT_SUPPORTED;
  }
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.flags = desc.flags;
  info.imageType = desc.type;
  info.format = desc.format;
  info.extent = {desc.width, desc.height, desc.depth};
  info.mipLevels = desc.mip_levels;
  info.arrayLayers = desc.array_layers;
  info.samples = desc.samples;
  info.tiling = desc.tiling;
  info.usage = desc.usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VmaAllocationCreateInfo alloc{};
  VkImage image = VK_NULL_HANDLE;
  VmaAllocation allocation = nullptr;
  VkResult r = vmaCreateImage(allocator, &info, &alloc, &image, &allocation, nullptr);
  if (r != VK_SUCCESS) {
    if (reason) *reason = "vmaCreateImage failed (" + std::to_string(static_cast<int>(r)) + ")";
    return r;
  }
  vk_counter_images().value.fetch_add(1);
  VmaAllocationInfo ai{};
  vmaGetAllocationInfo(allocator, allocation, &ai);
  if (ai.size >= 0x10000000ull)
    log::message(log::kInfo, "gfx", "large image '%s': %ux%ux%u, %u levels, %u layers, format %d, %llu MB", name,
                 desc.width, desc.height, desc.depth, desc.mip_levels, desc.array_layers,
                 static_cast<int>(desc.format), static_cast<unsigned long long>(ai.size >> 20));
  const auto handle = reinterpret_cast<std::uint64_t>(image);
  enter_app_image(handle, desc.name ? desc.name : "", static_cast<std::int32_t>(desc.format), desc.width, desc.height,
                  desc.depth, true);
  if (barrier_check_level() > 2)
    log::message(log::kInfo, "gfx", "image '%s' created 0x%llx %ux%u fmt %d", name,
                 static_cast<unsigned long long>(handle), desc.width, desc.height, static_cast<int>(desc.format));
  VkImageView view = VK_NULL_HANDLE;
  if (desc.make_view) {
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = image;
    vi.format = desc.format;
    if (desc.type == VK_IMAGE_TYPE_3D)
      vi.viewType = VK_IMAGE_VIEW_TYPE_3D;
    else if (desc.type == VK_IMAGE_TYPE_1D)
      vi.viewType = desc.array_layers >= 2 ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
    else if (desc.flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT)
      vi.viewType = desc.array_layers >= 7 ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_CUBE;
    else
      vi.viewType = desc.array_layers >= 2 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    const auto f = static_cast<std::int32_t>(desc.format);
    VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    if (f >= 124 && f <= 126) aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
    if (f == 127) aspect = VK_IMAGE_ASPECT_STENCIL_BIT;
    if (f >= 128 && f <= 130) aspect = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    vi.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    r = vkCreateImageView(device, &vi, nullptr, &view);
    if (r != VK_SUCCESS) {
      vmaDestroyImage(allocator, image, allocation);
      vk_counter_images().value.fetch_sub(1);
      enter_app_image(handle, nullptr, 0, 0, 0, 0, false);
      if (reason) *reason = "vkCreateImageView failed (" + std::to_string(static_cast<int>(r)) + ")";
      return r;
    }
    vk_counter_image_views().value.fetch_add(1);
  }
  if (desc.name) set_object_name(VK_OBJECT_TYPE_IMAGE, handle, desc.name);
  out.image = image;
  out.view = view;
  out.allocation = allocation;
  out.format = desc.format;
  out.width = desc.width;
  out.height = desc.height;
  out.depth = desc.depth;
  out.mip_levels = desc.mip_levels;
  out.array_layers = desc.array_layers;
  return VK_SUCCESS;
}

void Device::destroy_image(Image& image) {
  if (image.view) {
    vkDestroyImageView(device, image.view, nullptr);
    vk_counter_image_views().value.fetch_sub(1);
  }
  if (image.image) {
    const auto handle = reinterpret_cast<std::uint64_t>(image.image);
    if (barrier_check_level() > 2) {
      const char* what = describe_app_image(handle);
      log::message(log::kInfo, "gfx", "image '%s' destroyed 0x%llx", what ? what : "?",
                   static_cast<unsigned long long>(handle));
    }
    enter_app_image(handle, nullptr, 0, 0, 0, 0, false);
    vmaDestroyImage(allocator, image.image, image.allocation);
    vk_counter_images().value.fetch_sub(1);
  }
  image = Image{};
}

const char* describe_app_image(std::uint64_t handle) {
  thread_local char buffer[192];
  std::lock_guard lock(app_image_mutex());
  auto it = app_images().find(handle);
  if (it == app_images().end()) return nullptr;
  const AppImage& e = it->second;
  std::snprintf(buffer, sizeof buffer, "app image '%s' %ux%u fmt %d%s", e.name.c_str(), e.width, e.height, e.format,
                e.alive ? "" : " DESTROYED");
  return buffer;
}

VkResult Device::create_buffer(std::uint64_t bytes, VkBufferUsageFlags usage, BufferKind kind, Buffer& out,
                               const char* name) {
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = bytes;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VmaAllocationCreateInfo alloc{};
  if (kind == BufferKind::kUpload)
    alloc.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
  else if (kind == BufferKind::kReadback)
    alloc.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
  VkBuffer buffer = VK_NULL_HANDLE;
  VmaAllocation allocation = nullptr;
  VmaAllocationInfo ai{};
  const VkResult r = vmaCreateBuffer(allocator, &info, &alloc, &buffer, &allocation, &ai);
  if (r != VK_SUCCESS) return r;
  vk_counter_buffers().value.fetch_add(1);
  if (kind != BufferKind::kDevice) {
    VkMemoryPropertyFlags flags = 0;
    vmaGetAllocationMemoryProperties(allocator, allocation, &flags);
    const bool local = flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    (local ? g_local_count : g_system_count).fetch_add(1);
    (local ? g_local_bytes : g_system_bytes).fetch_add(bytes);
    // Claim a line slot first so concurrent creators never exceed the cap.
    std::uint32_t lines = g_buffer_lines.load();
    bool claimed = false;
    while (lines < 6 || (bytes >= 0x800000 && lines < 40)) {
      if (g_buffer_lines.compare_exchange_weak(lines, lines + 1)) {
        claimed = true;
        break;
      }
    }
    if (claimed && log::enabled(log::kDebug))
      log::message(log::kDebug, "vk",
                   "host-visible buffer %s: %llu KiB in %s memory (flags 0x%x); so far %llu in device-local (%llu "
                   "MiB), %llu in system memory (%llu MiB)",
                   name ? name : "?", static_cast<unsigned long long>(bytes >> 10), local ? "device-local" : "system",
                   static_cast<unsigned>(flags), static_cast<unsigned long long>(g_local_count.load()),
                   static_cast<unsigned long long>(g_local_bytes.load() >> 20),
                   static_cast<unsigned long long>(g_system_count.load()),
                   static_cast<unsigned long long>(g_system_bytes.load() >> 20));
  }
  if (name) set_object_name(VK_OBJECT_TYPE_BUFFER, reinterpret_cast<std::uint64_t>(buffer), name);
  out.buffer = buffer;
  out.allocation = allocation;
  out.size = bytes;
  out.mapped = ai.pMappedData;
  return VK_SUCCESS;
}

void Device::destroy_buffer(Buffer& buffer) {
  if (buffer.buffer) {
    vmaDestroyBuffer(allocator, buffer.buffer, buffer.allocation);
    vk_counter_buffers().value.fetch_sub(1);
  }
  buffer = Buffer{};
}

void Device::flush_buffer(const Buffer& buffer) {
  if (buffer.allocation) vmaFlushAllocation(allocator, buffer.allocation, 0, VK_WHOLE_SIZE);
}
void Device::invalidate_buffer(const Buffer& buffer) {
  if (buffer.allocation) vmaInvalidateAllocation(allocator, buffer.allocation, 0, VK_WHOLE_SIZE);
}

bool Device::submit_once(const std::function<void(VkCommandBuffer)>& record) {
  if (!device || !side_state || side_state->lost.load()) return false;
  DeviceSideState& s = *side_state;
  std::lock_guard one_shot(s.one_shot_mutex);
  if (!s.one_shot_pool || !s.one_shot_fence) return false;
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = s.one_shot_pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  if (vkAllocateCommandBuffers(device, &ai, &cb) != VK_SUCCESS) return false;
  vk_counter_command_buffers().value.fetch_add(1);
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cb, &begin);
  if (record) record(cb);
  vkEndCommandBuffer(cb);
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cb;
  VkResult r;
  {
    std::lock_guard q(queue_mutex);
    r = vkQueueSubmit(queue, 1, &submit, s.one_shot_fence);
  }
  bool ok = false;
  if (r != VK_SUCCESS) {
    report_device_lost(r, "Device::submit_once(vkQueueSubmit)");
  } else {
    // No overall limit: a slow GPU is waited for, but a wait this long is
    // said once, so a hang behind the one-shot lock is not silent.
    std::int64_t waited_ns = 0;
    bool warned = false;
    for (;;) {
      r = vkWaitForFences(device, 1, &s.one_shot_fence, VK_TRUE, kSliceNs);
      if (r == VK_TIMEOUT) {
        if (s.lost.load()) {
          report_device_lost(r, "Device::submit_once(vkWaitForFences)");
          break;
        }
        waited_ns += kSliceNs;
        if (!warned && waited_ns >= kHangWarningNs) {
          warned = true;
          log::message(log::kWarn, "gfx", "%s: the fence has not signalled after %lld s, still waiting",
                       "Device::submit_once(vkWaitForFences)", static_cast<long long>(waited_ns / 1'000'000'000));
        }
        continue;
      }
      if (r == VK_SUCCESS) {
        if (!s.lost.load()) vkResetFences(device, 1, &s.one_shot_fence);
        ok = true;
      } else {
        report_device_lost(r, "Device::submit_once(vkWaitForFences)");
      }
      break;
    }
  }
  vkFreeCommandBuffers(device, s.one_shot_pool, 1, &cb);
  vk_counter_command_buffers().value.fetch_sub(1);
  return ok;
}

void Device::wait_idle() {
  if (!device || (side_state && side_state->lost.load())) return;
  VkResult r;
  {
    std::lock_guard q(queue_mutex);
    r = vkDeviceWaitIdle(device);
  }
  report_device_lost(r, "Device::wait_idle");
}

void Device::set_object_name(VkObjectType type, std::uint64_t handle, const char* name) {
  if (!name || !debug_messenger || !vkSetDebugUtilsObjectNameEXT || !device) return;
  VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  info.objectType = type;
  info.objectHandle = handle;
  info.pObjectName = name;
  vkSetDebugUtilsObjectNameEXT(device, &info);
}

ValidationStats Device::validation_stats() const {
  ValidationStats out;
  if (!side_state) return out;
  out.errors = side_state->validation_errors.load();
  out.warnings = side_state->validation_warnings.load();
  out.infos = side_state->validation_infos.load();
  out.verbose = side_state->validation_verbose.load();
  std::lock_guard lock(side_state->first_error_mutex);
  out.first_error = side_state->first_validation_error;
  return out;
}

void register_vma_gauges(VmaAllocator allocator, VkPhysicalDeviceType type) {
  const VkPhysicalDeviceMemoryProperties* memory = nullptr;
  vmaGetMemoryProperties(allocator, &memory);
  if (!memory) return;
  std::uint32_t heap = 0;
  for (std::uint32_t i = 0; i < memory->memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
    if (!(memory->memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
    if (!(memory->memoryHeaps[heap].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) ||
        memory->memoryHeaps[i].size > memory->memoryHeaps[heap].size)
      heap = i;
  }
  set_vram_probe_source(allocator, vram_heap_index(*memory, type));
  diag::set_gpu_memory_probe(&vram_usage_bytes);
  auto cache = std::make_shared<VmaStatsCache>();
  diag::register_gauge("vma.device_usage_mb", [allocator, heap] {
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS] = {};
    vmaGetHeapBudgets(allocator, budgets);
    return static_cast<std::int64_t>(budgets[heap].usage >> 20);
  });
  diag::register_gauge("vma.device_budget_mb", [allocator, heap] {
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS] = {};
    vmaGetHeapBudgets(allocator, budgets);
    return static_cast<std::int64_t>(budgets[heap].budget >> 20);
  });
  diag::register_gauge("vma.alloc_count", [allocator, cache] {
    return static_cast<std::int64_t>(read_stats(allocator, cache).allocationCount);
  });
  diag::register_gauge("vma.alloc_mb", [allocator, cache] {
    return static_cast<std::int64_t>(read_stats(allocator, cache).allocationBytes >> 20);
  });
  diag::register_gauge("vma.block_count", [allocator, cache] {
    return static_cast<std::int64_t>(read_stats(allocator, cache).blockCount);
  });
  diag::register_gauge("vma.block_mb", [allocator, cache] {
    return static_cast<std::int64_t>(read_stats(allocator, cache).blockBytes >> 20);
  });
}

}  // namespace vexa::gfx
