#pragma once
// The runtime's own Vulkan device: one instance, one chosen GPU, one logical
// device with one queue, the memory allocator, the capability flags the rest
// of the runtime reads instead of querying features, and the diagnostic
// state shared with the validation messenger and the device-loss report.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "gfx/gpu_choice.h"
#include "gfx/vk_dispatch.h"
#include "gfx/vk_memory.h"

namespace vexa::gfx {

struct DeviceOptions {
  std::string app_name = "vexa";
  std::int32_t validation = -1;  // negative: [gfx] validation; 0 off; other values on
  std::string gpu;               // empty: [gfx] gpu
  std::int32_t headless = -1;    // negative: [gfx] headless; 0 window; other values headless
};

// Key of the image-format cache, ordered field by field.
struct FormatQuery {
  std::uint32_t format = 0, type = 0, tiling = 0, usage = 0, flags = 0;
  bool operator<(const FormatQuery& o) const {
    return std::tie(format, type, tiling, usage, flags) < std::tie(o.format, o.type, o.tiling, o.usage, o.flags);
  }
};
struct FormatAnswer {
  VkResult result = VK_SUCCESS;
  VkImageFormatProperties properties{};
};

// Bookkeeping beside the device, alive from set-up to teardown.
struct DeviceSideState {
  std::atomic<std::uint64_t> validation_errors{0};
  std::atomic<std::uint64_t> validation_warnings{0};
  std::atomic<std::uint64_t> validation_infos{0};
  std::atomic<std::uint64_t> validation_verbose{0};
  std::mutex first_error_mutex;
  std::string first_validation_error;
  std::atomic<bool> lost{false};
  std::mutex fault_mutex;
  std::string fault_text;
  bool fault_queried = false;
  std::mutex label_mutex;
  // The copy's address is the marker the GPU carries, so copies stay put.
  std::unordered_map<std::string, std::unique_ptr<char[]>> labels;
  std::mutex format_cache_mutex;
  std::map<FormatQuery, FormatAnswer> format_cache;
  std::atomic<std::uint64_t> format_queries{0};
  std::atomic<std::uint64_t> format_hits{0};
  std::atomic<std::uint64_t> images_refused{0};
  std::mutex one_shot_mutex;
  VkCommandPool one_shot_pool = VK_NULL_HANDLE;
  VkFence one_shot_fence = VK_NULL_HANDLE;
};

struct ImageDesc {
  VkImageType type = VK_IMAGE_TYPE_2D;
  VkFormat format = VK_FORMAT_UNDEFINED;
  std::uint32_t width = 1, height = 1, depth = 1, mip_levels = 1, array_layers = 1;
  VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
  VkImageUsageFlags usage = 0;
  VkImageCreateFlags flags = 0;
  VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL;
  bool make_view = false;
  const char* name = nullptr;  // borrowed for the call
};

struct Image {
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VmaAllocation allocation = nullptr;
  VkFormat format = VK_FORMAT_UNDEFINED;
  std::uint32_t width = 0, height = 0, depth = 0, mip_levels = 1, array_layers = 1;
};

struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VmaAllocation allocation = nullptr;
  std::uint64_t size = 0;
  void* mapped = nullptr;  // null for device buffers
};

enum class BufferKind : std::int32_t { kDevice = 0, kUpload = 1, kReadback = 2 };

struct ValidationStats {
  std::uint64_t errors = 0, warnings = 0, infos = 0, verbose = 0;
  std::string first_error;
};

class Device {
 public:
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  // Null after logging "device creation failed: %s" and copying the text out.
  static std::unique_ptr<Device> create(const DeviceOptions& options, std::string* error);
  // Runs once per device; on false `error` says why.
  bool init(const DeviceOptions& options, std::string& error);
  // Teardown: every handle the device holds, in dependency order. Safe to
  // call on a partly built device and more than once.
  void destroy();

  bool check_image_desc(const ImageDesc& desc, std::string* reason);
  VkResult create_image(const ImageDesc& desc, Image& out, std::string* reason);
  void destroy_image(Image& image);
  VkResult create_buffer(std::uint64_t bytes, VkBufferUsageFlags usage, BufferKind kind, Buffer& out,
                         const char* name);
  void destroy_buffer(Buffer& buffer);
  void flush_buffer(const Buffer& buffer);
  void invalidate_buffer(const Buffer& buffer);
  // Records, submits and waits; true when the work completed. Must not be
  // called from inside `record`.
  bool submit_once(const std::function<void(VkCommandBuffer)>& record);
  void wait_idle();
  void set_object_name(VkObjectType type, std::uint64_t handle, const char* name);
  ValidationStats validation_stats() const;

  bool is_device_lost() const;
  // Whether the device is lost; the first VK_ERROR_DEVICE_LOST writes the
  // report.
  bool report_device_lost(VkResult result, const char* label);
  std::string device_fault_text();
  std::string checkpoint_text();
  void set_checkpoint(VkCommandBuffer command_buffer, const char* label);

  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
  std::uint32_t timestamp_valid_bits = 0;
  mutable std::mutex queue_mutex;
  VmaAllocator allocator = nullptr;
  VkPhysicalDeviceProperties properties{};

  // Capability flags: 1 when the runtime may use the capability.
  std::uint8_t subgroup_size_control = 0, compute_full_subgroups = 0, texture_bc = 0, texture_astc_ldr = 0,
               texture_etc2 = 0, sampler_anisotropy = 0, independent_blend = 0, depth_clamp = 0,
               fill_mode_non_solid = 0, timeline_semaphore = 0, synchronization2 = 0, dynamic_rendering = 0,
               geometry_shader = 0, shader_float64 = 0, shader_int64 = 0, dual_src_blend = 0, logic_op = 0,
               multi_viewport = 0, depth_bounds = 0, depth_bias_clamp = 0, wide_lines = 0, large_points = 0,
               image_cube_array = 0, shader_draw_parameters = 0, sampler_mirror_clamp_to_edge = 0,
               descriptor_indexing = 0, host_query_reset = 0, fragment_shader_interlock = 0,
               depth_clip_control = 0, depth_clip_enable = 0, custom_border_color = 0, depth_bias_force_unorm = 0,
               early_and_late_fragment_tests = 0, attachment_feedback_loop_layout = 0,
               extended_dynamic_state3 = 0, vertex_input_dynamic_state = 0, graphics_pipeline_library = 0,
               external_memory_host = 0, push_descriptor = 0, full_screen_exclusive = 0,
               dynamic_rendering_unused_attachments = 0, transform_feedback = 0, transform_feedback_queries = 0,
               index_type_uint8 = 0, debug_utils = 0, occlusion_query = 0, occlusion_query_precise = 0,
               pipeline_statistics_query = 0, sparse_binding = 0, sparse_residency_image2d = 0,
               sparse_residency_image3d = 0, sparse_residency_aliased = 0;
  std::uint32_t ubo_robustness = 0;  // 0, 1 or 2
  std::uint8_t swapchain_colorspace = 0, hdr_metadata = 0, present_id = 0, low_latency2 = 0, anti_lag = 0,
               memory_budget = 0, device_fault = 0, diagnostic_checkpoints = 0;

  std::uint64_t min_imported_host_pointer_alignment = 0;
  std::uint64_t max_buffer_size = 0;
  std::uint32_t subgroup_size = 0;
  std::uint32_t subgroup_supported_operations = 0;
  std::uint32_t min_subgroup_size = 0, max_subgroup_size = 0;
  std::uint32_t max_compute_workgroup_subgroups = 0;
  std::uint32_t required_subgroup_size_stages = 0;
  std::uint32_t max_memory_allocation_count = 0;

  std::vector<GpuInfo> gpus;
  std::size_t gpu_index = 0;
  bool gpu_override_matched = true;
  bool validation = false;
  bool debug_messenger = false;
  bool surface_from_platform = false;
  bool streamline_loader = false;  // instance and surface came through the Streamline interposer
  bool headless = false;
  std::vector<const char*> enabled_extensions;  // in the order they were added
  std::unique_ptr<DeviceSideState> side_state = std::make_unique<DeviceSideState>();

 private:
  bool initialised_ = false;
};

// Allocator gauges and the memory monitor's GPU probe, once per allocator.
void register_vma_gauges(VmaAllocator allocator, VkPhysicalDeviceType type);
// "app image '<name>' WxH fmt F[ DESTROYED]" in a per-thread buffer, or null
// for a handle no image of the runtime ever had.
const char* describe_app_image(std::uint64_t handle);

// Where the crash report goes; the device-loss report is written beside it.
// Start-up installs the crash handler's path; without a source the report
// is only logged.
void set_crash_report_path_source(std::string (*source)());

}  // namespace vexa::gfx
