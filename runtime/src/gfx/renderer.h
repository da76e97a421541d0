#pragma once
// The runtime's window renderer: a ring of frames in flight over the swapchain
// (or offscreen colour targets when headless), one submission and one
// present per frame, the SDR/HDR output choice, screenshots and the latency
// watch thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gfx/device.h"
#include "gfx/output_config.h"

namespace vexa::gfx {

class LatencyController;

enum class PresentMode : std::uint8_t { fifo = 0, fifo_relaxed = 1, mailbox = 2, immediate = 3 };

const char* present_mode_name(PresentMode mode);
VkPresentModeKHR present_mode_to_vk(PresentMode mode);
// Case-insensitive; false (mode untouched) for null or an unknown text.
bool parse_present_mode(const char* text, PresentMode& mode);
const char* output_kind_name(OutputKind kind);

struct RendererOptions {
  PresentMode present_mode = PresentMode::fifo;
  std::int32_t frames_in_flight = 3;
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
};

struct FrameInfo {
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  std::uint32_t width = 0, height = 0;
  std::uint32_t slot_index = 0;
  std::uint32_t image_index = 0;
  std::uint64_t frame_number = 0;
  bool hdr_output = false;
};

struct FrameSubmit {
  const VkCommandBuffer* command_buffers = nullptr;
  std::uint32_t command_buffer_count = 0;
  VkSemaphore signal_semaphore = VK_NULL_HANDLE;  // timeline
  std::uint64_t signal_value = 0;
  bool submitted = false;  // written back by end_frame
  VkSemaphore wait_semaphore = VK_NULL_HANDLE;  // timeline
  std::uint64_t wait_value = 0;
};

struct FrameTiming {
  std::uint64_t frames_ended = 0;
  std::uint64_t presents = 0;
  std::uint64_t frames_skipped = 0;
  std::uint64_t swapchain_builds = 0;
  std::uint64_t out_of_date = 0;
  std::uint64_t screenshots = 0;
  double present_gpu_ms = 0;
  double present_gpu_ms_smoothed = 0;
};
static_assert(sizeof(FrameTiming) == 64);

// The surface and swapchain entry points the renderer calls, looked up from
// the device. A process (a test) may patch entries after the lookup.
struct RendererEntryPoints {
  PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR get_surface_capabilities = nullptr;
  PFN_vkGetPhysicalDeviceSurfaceFormatsKHR get_surface_formats = nullptr;
  PFN_vkGetPhysicalDeviceSurfacePresentModesKHR get_surface_present_modes = nullptr;
  PFN_vkCreateSwapchainKHR create_swapchain = nullptr;
  PFN_vkDestroySwapchainKHR destroy_swapchain = nullptr;
  PFN_vkGetSwapchainImagesKHR get_swapchain_images = nullptr;
  PFN_vkAcquireNextImageKHR acquire_next_image = nullptr;
  PFN_vkQueuePresentKHR queue_present = nullptr;
  PFN_vkSetHdrMetadataEXT set_hdr_metadata = nullptr;
  PFN_vkQueueSubmit2 queue_submit2 = nullptr;
  PFN_vkCmdPipelineBarrier2 cmd_pipeline_barrier2 = nullptr;
  PFN_vkCmdWriteTimestamp2 cmd_write_timestamp2 = nullptr;
  PFN_vkCmdResetQueryPool cmd_reset_query_pool = nullptr;
  PFN_vkCmdCopyImageToBuffer2 cmd_copy_image_to_buffer2 = nullptr;
  PFN_vkGetQueryPoolResults get_query_pool_results = nullptr;
  PFN_vkCreateQueryPool create_query_pool = nullptr;
  PFN_vkDestroyQueryPool destroy_query_pool = nullptr;
  PFN_vkCreateSemaphore create_semaphore = nullptr;
  PFN_vkDestroySemaphore destroy_semaphore = nullptr;
  PFN_vkGetSemaphoreCounterValue get_semaphore_counter_value = nullptr;
  PFN_vkWaitSemaphores wait_semaphores = nullptr;
  PFN_vkResetCommandPool reset_command_pool = nullptr;
};
using RendererEntryPatch = void (*)(RendererEntryPoints& table);
// Applied to the table of every renderer created afterwards; null: none.
void set_renderer_entry_patch(RendererEntryPatch patch);

// Swapchain rules, pure over what the surface answers.
PresentMode choose_present_mode(PresentMode requested, const std::vector<VkPresentModeKHR>& offered);
std::uint32_t swapchain_image_count(const VkSurfaceCapabilitiesKHR& caps, PresentMode active,
                                    std::uint32_t frames_in_flight);
VkExtent2D swapchain_extent(const VkSurfaceCapabilitiesKHR& caps, std::uint32_t width, std::uint32_t height);
// The metadata handed to the display for an HDR state; `native` is [hdr] mode native.
VkHdrMetadataEXT hdr_metadata_for(const HdrState& state, bool native);

class Renderer {
 public:
  struct State;

  explicit Renderer(std::unique_ptr<State> state);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Null on failure; `error` then says "could not create the frame slots" or
  // "could not create the swapchain".
  static std::unique_ptr<Renderer> create(Device& device, const RendererOptions& options, std::string* error);

  // False: this frame is skipped (draw nothing, do not call end_frame).
  bool begin_frame(FrameInfo* info);
  void end_frame(FrameSubmit* submit = nullptr);
  void set_frame_callback(std::function<void(const FrameInfo&)> callback);

  bool set_present_mode(PresentMode mode);
  bool present_mode_available(PresentMode mode) const;

  // Screenshots: a PNG file written in the background, or raw RGBA bytes
  // into the caller's objects, which must live until the request is served.
  void request_screenshot(const std::string& path);
  void request_capture(std::vector<std::uint8_t>* pixels, std::uint32_t* width, std::uint32_t* height);
  bool screenshot_pending() const;

  PresentMode requested_present_mode() const;
  PresentMode active_present_mode() const;
  OutputKind output_kind() const;
  std::uint32_t color_space() const;
  std::uint32_t format_generation() const;
  VkSwapchainKHR swapchain() const;
  LatencyController* latency_controller() const;
  VkExtent2D extent() const;
  VkFormat output_format() const;
  std::uint32_t image_count() const;
  std::uint32_t frames_in_flight() const;
  bool is_headless() const;
  FrameTiming frame_timing() const;
  bool set_offscreen_size(std::uint32_t width, std::uint32_t height);
  void wait_idle();

  // Swapchain and HDR output.
  void choose_hdr_output();
  bool build_swapchain(std::uint32_t width, std::uint32_t height);
  void apply_hdr_metadata();

  // Latency watch.
  void start_latency_watch();
  void stop_latency_watch();
  void latency_watch_main();

 private:
  bool build_window_swapchain(std::uint32_t width, std::uint32_t height);
  bool build_offscreen(std::uint32_t width, std::uint32_t height);
  void note_output(OutputKind kind, VkFormat format, VkColorSpaceKHR colour_space);
  bool create_slots();
  void release_images();
  void skip_frame();
  void record_capture();
  void finish_capture(bool submitted);
  void drop_request(const char* why);

  std::unique_ptr<State> s_;
};

// Image helpers shared with other subsystems' debug images and tests.
struct ImageDiff {
  std::uint32_t width = 0, height = 0;
  bool same_size = false;
  double mean_channel_diff = 0;
  std::uint32_t max_channel_diff = 0;
  double differing_share = 0;
};

bool write_png(const std::string& path, const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height);
bool read_png(const std::string& path, std::vector<std::uint8_t>& rgba, std::uint32_t& width, std::uint32_t& height);
ImageDiff compare_rgba8(const std::uint8_t* a, std::uint32_t aw, std::uint32_t ah, const std::uint8_t* b,
                        std::uint32_t bw, std::uint32_t bh);
// Waits (about 15 s at most) until no screenshot file is outstanding.
void wait_screenshot_writes();
// Screenshot files requested and not yet written or given up.
int screenshots_pending();

}  // namespace vexa::gfx
