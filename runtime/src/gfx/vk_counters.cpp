#include "gfx/vk_counters.h"

#include <mutex>

namespace vexa::gfx {

#define VEXA_VK_COUNTER(accessor, gauge) \
  GaugeCounter& accessor() {             \
    static GaugeCounter counter(gauge);  \
    return counter;                      \
  }
VEXA_VK_COUNTER(vk_counter_images, "vk.images")
VEXA_VK_COUNTER(vk_counter_image_views, "vk.image_views")
VEXA_VK_COUNTER(vk_counter_buffers, "vk.buffers")
VEXA_VK_COUNTER(vk_counter_samplers, "vk.samplers")
VEXA_VK_COUNTER(vk_counter_shader_modules, "vk.shader_modules")
VEXA_VK_COUNTER(vk_counter_pipelines, "vk.pipelines")
VEXA_VK_COUNTER(vk_counter_pipeline_layouts, "vk.pipeline_layouts")
VEXA_VK_COUNTER(vk_counter_descriptor_set_layouts, "vk.descriptor_set_layouts")
VEXA_VK_COUNTER(vk_counter_descriptor_pools, "vk.descriptor_pools")
VEXA_VK_COUNTER(vk_counter_descriptor_sets, "vk.descriptor_sets")
VEXA_VK_COUNTER(vk_counter_command_pools, "vk.command_pools")
VEXA_VK_COUNTER(vk_counter_command_buffers, "vk.command_buffers")
VEXA_VK_COUNTER(vk_counter_fences, "vk.fences")
VEXA_VK_COUNTER(vk_counter_semaphores, "vk.semaphores")
VEXA_VK_COUNTER(vk_counter_query_pools, "vk.query_pools")
VEXA_VK_COUNTER(vk_counter_swapchains, "vk.swapchains")
VEXA_VK_COUNTER(vk_counter_memory_allocs, "vk.memory_allocs")
VEXA_VK_COUNTER(vk_counter_memory_bytes, "vk.memory_bytes")
#undef VEXA_VK_COUNTER

namespace {
std::mutex g_probe_mutex;
VmaAllocator g_probe_allocator = nullptr;
int g_probe_heap = -1;
}  // namespace

int vram_heap_index(const VkPhysicalDeviceMemoryProperties& memory, VkPhysicalDeviceType type) {
  const std::uint32_t heaps = memory.memoryHeapCount < 16 ? memory.memoryHeapCount : 16;
  if (heaps == 0) return -1;
  const bool any_heap = type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU || memory.memoryTypeCount == 0;
  int best = -1;
  for (std::uint32_t h = 0; h < heaps; ++h) {
    if (!(memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
    if (!any_heap) {
      bool host_visible = false;
      for (std::uint32_t t = 0; t < memory.memoryTypeCount && t < VK_MAX_MEMORY_TYPES; ++t)
        if (memory.memoryTypes[t].heapIndex == h &&
            (memory.memoryTypes[t].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
          host_visible = true;
      if (host_visible) continue;
    }
    if (best < 0 || memory.memoryHeaps[h].size > memory.memoryHeaps[best].size) best = static_cast<int>(h);
  }
  return best;
}

std::uint64_t vram_usage_bytes() {
  std::lock_guard lock(g_probe_mutex);
  if (!g_probe_allocator || g_probe_heap < 0) return 0;
  VmaBudget budgets[VK_MAX_MEMORY_HEAPS] = {};
  vmaGetHeapBudgets(g_probe_allocator, budgets);
  return budgets[g_probe_heap].usage;
}

void set_vram_probe_source(VmaAllocator allocator, int heap_index) {
  std::lock_guard lock(g_probe_mutex);
  g_probe_allocator = allocator;
  g_probe_heap = heap_index < VK_MAX_MEMORY_HEAPS ? heap_index : -1;
}

}  // namespace vexa::gfx
