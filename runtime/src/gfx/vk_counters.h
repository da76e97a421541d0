#pragma once
// Process-wide live counts of the Vulkan objects made on the runtime's
// device, each its own gauge from first use, and the video-memory probe.

#include <cstdint>

#include "diag/gauges.h"
#include "gfx/vk_memory.h"

namespace vexa::gfx {

GaugeCounter& vk_counter_images();
GaugeCounter& vk_counter_image_views();
GaugeCounter& vk_counter_buffers();
GaugeCounter& vk_counter_samplers();
GaugeCounter& vk_counter_shader_modules();
GaugeCounter& vk_counter_pipelines();
GaugeCounter& vk_counter_pipeline_layouts();
GaugeCounter& vk_counter_descriptor_set_layouts();
GaugeCounter& vk_counter_descriptor_pools();
GaugeCounter& vk_counter_descriptor_sets();
GaugeCounter& vk_counter_command_pools();
GaugeCounter& vk_counter_command_buffers();
GaugeCounter& vk_counter_fences();
GaugeCounter& vk_counter_semaphores();
GaugeCounter& vk_counter_query_pools();
GaugeCounter& vk_counter_swapchains();
GaugeCounter& vk_counter_memory_allocs();
GaugeCounter& vk_counter_memory_bytes();

// The heap reported as the GPU's video memory, or -1 (an integrated GPU's
// host-visible heap is the process's own memory, not video memory).
int vram_heap_index(const VkPhysicalDeviceMemoryProperties& memory, VkPhysicalDeviceType type);
// Bytes in use on that heap of the published allocator; 0 without one.
std::uint64_t vram_usage_bytes();
// Publishes the allocator and heap the probe reads; null and -1 withdraw them.
void set_vram_probe_source(VmaAllocator allocator, int heap_index);

}  // namespace vexa::gfx
