// The window renderer: frames in flight, the swapchain or offscreen targets,
// the per-frame submission and present, screenshots and the latency watch.
#include "gfx/renderer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "config/log.h"
#include "config/settings.h"
#include "diag/frame_profiler.h"
#include "gfx/colour.h"
#include "gfx/display_hdr.h"
#include "gfx/latency.h"
#include "gfx/screenshot_writer.h"
#include "gfx/vk_counters.h"
#include "gfx/vk_dispatch.h"
#include "platform/host_thread.h"
#include "upscale/streamline.h"
#include "window/platform.h"

namespace vexa::gfx {

namespace {

constexpr std::uint64_t kWaitNs = 2'000'000'000ull;
constexpr std::uint32_t kNvidia = 0x10DE;

std::atomic<RendererEntryPatch> g_patch{nullptr};
std::atomic<std::uint64_t> g_last_slow_acquire_ns{0};
std::atomic<std::uint64_t> g_last_slow_present_ns{0};
std::atomic<bool> g_submit_failure_logged{false};

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// At most one warning per 2 s across the process.
bool rate_limited_ok(std::atomic<std::uint64_t>& last) {
  const std::uint64_t now = now_ns();
  std::uint64_t prev = last.load();
  if (prev != 0 && now - prev < kWaitNs) return false;
  return last.compare_exchange_strong(prev, now);
}

void add(GaugeCounter& c, std::int64_t d) { c.value.fetch_add(d); }

struct FrameSlot {
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkSemaphore acquire = VK_NULL_HANDLE;
  VkQueryPool timestamps = VK_NULL_HANDLE;
  bool timestamps_written = false;
};

struct SwapImage {
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkSemaphore present = VK_NULL_HANDLE;
  Image device_image;
};

template <typename T>
void load(T& out, VkDevice device, const char* name) {
  out = reinterpret_cast<T>(vkd::vkGetDeviceProcAddr(device, name));
}
template <typename T>
void load_instance(T& out, VkInstance instance, const char* name) {
  out = reinterpret_cast<T>(vkd::vkGetInstanceProcAddr(instance, name));
}

RendererEntryPoints lookup_entry_points(const Device& d) {
  RendererEntryPoints t;
  if (d.instance && vkd::vkGetInstanceProcAddr) {
    load_instance(t.get_surface_capabilities, d.instance, "vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
    load_instance(t.get_surface_formats, d.instance, "vkGetPhysicalDeviceSurfaceFormatsKHR");
    load_instance(t.get_surface_present_modes, d.instance, "vkGetPhysicalDeviceSurfacePresentModesKHR");
  }
  if (d.device && vkd::vkGetDeviceProcAddr) {
    if (d.surface) {
      load(t.create_swapchain, d.device, "vkCreateSwapchainKHR");
      load(t.destroy_swapchain, d.device, "vkDestroySwapchainKHR");
      load(t.get_swapchain_images, d.device, "vkGetSwapchainImagesKHR");
      load(t.acquire_next_image, d.device, "vkAcquireNextImageKHR");
      load(t.queue_present, d.device, "vkQueuePresentKHR");
      if (d.hdr_metadata) load(t.set_hdr_metadata, d.device, "vkSetHdrMetadataEXT");
    }
    load(t.queue_submit2, d.device, "vkQueueSubmit2");
    load(t.cmd_pipeline_barrier2, d.device, "vkCmdPipelineBarrier2");
    load(t.cmd_write_timestamp2, d.device, "vkCmdWriteTimestamp2");
    load(t.cmd_reset_query_pool, d.device, "vkCmdResetQueryPool");
    load(t.cmd_copy_image_to_buffer2, d.device, "vkCmdCopyImageToBuffer2");
    load(t.get_query_pool_results, d.device, "vkGetQueryPoolResults");
    load(t.create_query_pool, d.device, "vkCreateQueryPool");
    load(t.destroy_query_pool, d.device, "vkDestroyQueryPool");
    load(t.create_semaphore, d.device, "vkCreateSemaphore");
    load(t.destroy_semaphore, d.device, "vkDestroySemaphore");
    load(t.get_semaphore_counter_value, d.device, "vkGetSemaphoreCounterValue");
    load(t.wait_semaphores, d.device, "vkWaitSemaphores");
    load(t.reset_command_pool, d.device, "vkResetCommandPool");
  }
  if (RendererEntryPatch patch = g_patch.load()) patch(t);
  return t;
}

VkImageSubresourceRange colour_range() { return {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}; }

constexpr VkAccessFlags2 kColourRW = VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;

void image_barrier(const RendererEntryPoints& vk, VkCommandBuffer cmd, VkImage image, VkPipelineStageFlags2 src_stage,
                   VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access,
                   VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  b.srcStageMask = src_stage;
  b.srcAccessMask = src_access;
  b.dstStageMask = dst_stage;
  b.dstAccessMask = dst_access;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = colour_range();
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.imageMemoryBarrierCount = 1;
  dep.pImageMemoryBarriers = &b;
  vk.cmd_pipeline_barrier2(cmd, &dep);
}

// Waits out time-outs while the device lives; false after reporting any
// other result.
bool wait_fence(Device& d, VkFence fence, const char* label) {
  for (;;) {
    const VkResult r = vkd::vkWaitForFences(d.device, 1, &fence, VK_TRUE, kWaitNs);
    if (r == VK_SUCCESS) return true;
    if (r == VK_TIMEOUT && !d.is_device_lost()) continue;
    d.report_device_lost(r, label);
    return false;
  }
}

// A surface list call in its two steps; empty on failure.
template <typename T, typename F>
std::vector<T> list_surface(F fn, const Device& d) {
  std::uint32_t n = 0;
  std::vector<T> out;
  if (!fn || fn(d.physical_device, d.surface, &n, nullptr) != VK_SUCCESS) return out;
  out.resize(n);
  if (fn(d.physical_device, d.surface, &n, out.data()) < 0) n = 0;
  out.resize(n);
  return out;
}

VkExtent2D window_size() {
  int w = 0, h = 0;
  platform::window_pixel_size(&w, &h);
  return {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
}

bool is_hdr10_format(VkFormat f) {
  return f == VK_FORMAT_A2B10G10R10_UNORM_PACK32 || f == VK_FORMAT_A2R10G10B10_UNORM_PACK32;
}

}  // namespace

// --- names and pure rules ----------------------------------------------------

const char* present_mode_name(PresentMode mode) {
  switch (mode) {
    case PresentMode::fifo: return "fifo";
    case PresentMode::fifo_relaxed: return "fifo_relaxed";
    case PresentMode::mailbox: return "mailbox";
    case PresentMode::immediate: return "immediate";
  }
  return "?";
}

VkPresentModeKHR present_mode_to_vk(PresentMode mode) {
  switch (mode) {
    case PresentMode::fifo_relaxed: return VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    case PresentMode::mailbox: return VK_PRESENT_MODE_MAILBOX_KHR;
    case PresentMode::immediate: return VK_PRESENT_MODE_IMMEDIATE_KHR;
    default: return VK_PRESENT_MODE_FIFO_KHR;
  }
}

bool parse_present_mode(const char* text, PresentMode& mode) {
  if (!text) return false;
  std::string t(text);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, PresentMode> kNames[] = {{"fifo", PresentMode::fifo},
                                                               {"fifo_relaxed", PresentMode::fifo_relaxed},
                                                               {"mailbox", PresentMode::mailbox},
                                                               {"immediate", PresentMode::immediate}};
  for (const auto& [name, m] : kNames)
    if (t == name) {
      mode = m;
      return true;
    }
  return false;
}

const char* output_kind_name(OutputKind kind) {
  switch (kind) {
    case OutputKind::sdr8: return "sdr8";
    case OutputKind::hdr10: return "hdr10";
    case OutputKind::scrgb: return "scrgb";
  }
  return "?";
}

void set_renderer_entry_patch(RendererEntryPatch patch) { g_patch.store(patch); }

PresentMode choose_present_mode(PresentMode requested, const std::vector<VkPresentModeKHR>& offered) {
  auto listed = [&](PresentMode m) {
    return std::find(offered.begin(), offered.end(), present_mode_to_vk(m)) != offered.end();
  };
  if (listed(requested)) return requested;
  switch (requested) {
    case PresentMode::immediate: return listed(PresentMode::mailbox) ? PresentMode::mailbox : PresentMode::fifo;
    case PresentMode::mailbox: return listed(PresentMode::immediate) ? PresentMode::immediate : PresentMode::fifo;
    default: return PresentMode::fifo;
  }
}

std::uint32_t swapchain_image_count(const VkSurfaceCapabilitiesKHR& caps, PresentMode active,
                                    std::uint32_t frames_in_flight) {
  std::uint32_t count = caps.minImageCount + (active == PresentMode::mailbox ? 1 : 0);
  count = std::max(count, frames_in_flight + 1);
  if (caps.maxImageCount != 0) count = std::min(count, caps.maxImageCount);
  return count;
}

VkExtent2D swapchain_extent(const VkSurfaceCapabilitiesKHR& caps, std::uint32_t width, std::uint32_t height) {
  if (caps.currentExtent.width != 0xFFFFFFFFu) return caps.currentExtent;
  return {std::clamp(width, caps.minImageExtent.width, std::max(caps.minImageExtent.width, caps.maxImageExtent.width)),
          std::clamp(height, caps.minImageExtent.height,
                     std::max(caps.minImageExtent.height, caps.maxImageExtent.height))};
}

VkHdrMetadataEXT hdr_metadata_for(const HdrState& s, bool native) {
  VkHdrMetadataEXT m{VK_STRUCTURE_TYPE_HDR_METADATA_EXT};
  m.displayPrimaryRed = {0.708f, 0.292f};
  m.displayPrimaryGreen = {0.170f, 0.797f};
  m.displayPrimaryBlue = {0.131f, 0.046f};
  m.whitePoint = {0.3127f, 0.3290f};
  m.maxLuminance = s.peak_nits;
  m.minLuminance = 0;
  m.maxContentLightLevel = s.peak_nits;
  m.maxFrameAverageLightLevel = std::max(0.25f * s.peak_nits, s.paper_white_nits);
  if (native) {
    const float v = s.content_max_cll > 0 ? s.content_max_cll : s.vi_luminance_extended;
    if (v > 0) m.maxContentLightLevel = std::min(s.peak_nits, std::max(s.paper_white_nits, v));
    m.maxFrameAverageLightLevel = std::min(m.maxContentLightLevel, s.content_max_fall > 0
                                                                       ? s.content_max_fall
                                                                       : m.maxFrameAverageLightLevel);
  }
  return m;
}

// --- state -------------------------------------------------------------------

struct Renderer::State {
  Device* device = nullptr;
  RendererOptions options;
  RendererEntryPoints vk;
  bool headless = false;
  PresentMode requested_mode = PresentMode::fifo;
  PresentMode active_mode = PresentMode::fifo;
  std::vector<VkPresentModeKHR> surface_modes;
  bool images_copyable = true;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_B8G8R8A8_UNORM;
  OutputKind wanted = OutputKind::sdr8;
  OutputKind output = OutputKind::sdr8;
  VkColorSpaceKHR colour_space = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  std::uint32_t format_generation = 0;
  std::unique_ptr<LatencyController> latency;
  VkExtent2D extent{0, 0};
  VkExtent2D offscreen{0, 0};
  std::vector<SwapImage> images;
  bool rebuild_pending = true;
  VkExtent2D last_window{0xFFFFFFFFu, 0xFFFFFFFFu};
  std::vector<FrameSlot> slots;
  std::uint32_t slot_index = 0, image_index = 0;
  std::uint64_t frame_number = 0;
  bool frame_open = false;
  FrameInfo frame;
  std::function<void(const FrameInfo&)> callback;

  // Screenshot request, set on any thread.
  mutable std::mutex request_mutex;
  bool requested = false;
  std::string request_path;
  std::vector<std::uint8_t>* capture_pixels = nullptr;
  std::uint32_t* capture_width = nullptr;
  std::uint32_t* capture_height = nullptr;
  // The request taken by this frame's copy.
  bool copy_recorded = false;
  std::string copy_path;
  std::vector<std::uint8_t>* copy_pixels = nullptr;
  std::uint32_t* copy_width = nullptr;
  std::uint32_t* copy_height = nullptr;
  Buffer copy_buffer;

  FrameTiming timing;

  // Latency watch.
  VkSemaphore watch_semaphore = VK_NULL_HANDLE;
  std::uint64_t watch_sequence = 0;
  std::uint64_t watch_ids[256] = {};
  std::thread watch_thread;
  std::atomic<bool> watch_stop{false};
  std::atomic<std::uint64_t> watch_submitted{0};

  std::uint32_t hdr_generation_applied = 0;

  std::uint64_t fps_base_ns = 0;
  std::uint64_t fps_base_frames = 0;
};

Renderer::Renderer(std::unique_ptr<State> state) : s_(std::move(state)) {}

bool Renderer::create_slots() {
  State& s = *s_;
  Device& d = *s.device;
  for (std::int32_t i = 0; i < s.options.frames_in_flight; ++i) {
    FrameSlot slot;
    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pi.queueFamilyIndex = d.queue_family;
    if (vkd::vkCreateCommandPool(d.device, &pi, nullptr, &slot.pool) != VK_SUCCESS) return false;
    add(vk_counter_command_pools(), 1);
    s.slots.push_back(slot);
    FrameSlot& sl = s.slots.back();
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = sl.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    if (vkd::vkAllocateCommandBuffers(d.device, &ai, &sl.cmd) != VK_SUCCESS) return false;
    add(vk_counter_command_buffers(), 1);
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    if (vkd::vkCreateFence(d.device, &fi, nullptr, &sl.fence) != VK_SUCCESS) return false;
    add(vk_counter_fences(), 1);
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    if (!s.vk.create_semaphore || s.vk.create_semaphore(d.device, &si, nullptr, &sl.acquire) != VK_SUCCESS)
      return false;
    add(vk_counter_semaphores(), 1);
    if (d.timestamp_valid_bits != 0) {
      VkQueryPoolCreateInfo qi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
      qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
      qi.queryCount = 2;
      if (!s.vk.create_query_pool || s.vk.create_query_pool(d.device, &qi, nullptr, &sl.timestamps) != VK_SUCCESS)
        return false;
      add(vk_counter_query_pools(), 1);
    }
  }
  return true;
}

std::unique_ptr<Renderer> Renderer::create(Device& device, const RendererOptions& options, std::string* error) {
  auto state = std::make_unique<State>();
  State& s = *state;
  s.device = &device;
  s.options = options;
  s.vk = lookup_entry_points(device);

  const bool nvidia = device.properties.vendorID == kNvidia;
  const std::int64_t def = nvidia ? 1 : options.frames_in_flight;
  std::int64_t fif = config::get_int("gfx", "frames_in_flight", def);
  fif = fif < 2 ? 1 : std::min<std::int64_t>(fif, 3);
  s.options.frames_in_flight = static_cast<std::int32_t>(fif);
  if (def == 1)
    log::message(log::kInfo, "gfx",
                 "frames in flight: 1 (NVIDIA default: more than one leaves the window texture racing the next "
                 "frame)");

  s.requested_mode = options.present_mode;
  const std::string mode_text = config::get_string("gfx", "present_mode", "");
  if (!mode_text.empty() && !parse_present_mode(mode_text.c_str(), s.requested_mode))
    log::message(log::kWarn, "gfx", "unknown [gfx] present_mode '%s'", mode_text.c_str());
  s.active_mode = s.requested_mode;

  s.headless = device.surface == VK_NULL_HANDLE;
  s.offscreen = {options.width, options.height};

  std::unique_ptr<Renderer> r(new Renderer(std::move(state)));
  r->choose_hdr_output();

  s.latency = std::make_unique<LatencyController>(device);
  set_latency_controller(s.latency.get());

  if (!r->create_slots()) {
    if (error) *error = "could not create the frame slots";
    return nullptr;
  }

  VkExtent2D size = s.offscreen;
  if (!s.headless) {
    size = window_size();
    if (size.width == 0 || size.height == 0) {
      s.rebuild_pending = true;
      s.last_window = size;
      return r;
    }
  }
  if (!r->build_swapchain(size.width, size.height)) {
    if (error) *error = "could not create the swapchain";
    return nullptr;
  }
  s.last_window = size;
  return r;
}

void Renderer::release_images() {
  State& s = *s_;
  Device& d = *s.device;
  for (SwapImage& im : s.images) {
    if (im.present) {
      s.vk.destroy_semaphore(d.device, im.present, nullptr);
      add(vk_counter_semaphores(), -1);
    }
    if (s.headless) {
      d.destroy_image(im.device_image);  // the view goes with it
    } else if (im.view) {
      vkd::vkDestroyImageView(d.device, im.view, nullptr);
      add(vk_counter_image_views(), -1);
    }
  }
  s.images.clear();
}

Renderer::~Renderer() {
  if (!s_) return;
  State& s = *s_;
  Device& d = *s.device;
  if (d.device) d.wait_idle();
  stop_latency_watch();
  if (s.copy_buffer.buffer) d.destroy_buffer(s.copy_buffer);
  for (FrameSlot& sl : s.slots) {
    if (sl.timestamps) {
      s.vk.destroy_query_pool(d.device, sl.timestamps, nullptr);
      add(vk_counter_query_pools(), -1);
    }
    if (sl.acquire) {
      s.vk.destroy_semaphore(d.device, sl.acquire, nullptr);
      add(vk_counter_semaphores(), -1);
    }
    if (sl.fence) {
      vkd::vkDestroyFence(d.device, sl.fence, nullptr);
      add(vk_counter_fences(), -1);
    }
    if (sl.pool) {
      vkd::vkDestroyCommandPool(d.device, sl.pool, nullptr);
      add(vk_counter_command_pools(), -1);
      if (sl.cmd) add(vk_counter_command_buffers(), -1);
    }
  }
  s.slots.clear();
  release_images();
  extras::frame_gen_off();
  if (s.swapchain) {
    if (s.latency) s.latency->on_swapchain_destroyed(s.swapchain);
    s.vk.destroy_swapchain(d.device, s.swapchain, nullptr);
    add(vk_counter_swapchains(), -1);
    s.swapchain = VK_NULL_HANDLE;
  }
  s.latency.reset();
}

// --- HDR choice ----------------------------------------------------------------

void Renderer::choose_hdr_output() {
  State& s = *s_;
  Device& d = *s.device;
  const OutputConfig cfg = output_config();
  const HdrState cur = read_hdr_state();
  HdrState st;
  st.vi_luminance_standard = cur.vi_luminance_standard;
  st.vi_luminance_extended = cur.vi_luminance_extended;
  st.game_colour_space = cur.game_colour_space;
  st.content_max_cll = cur.content_max_cll;
  st.content_max_fall = cur.content_max_fall;
  st.game_display_max_nits = cur.game_display_max_nits;
  st.generation = cur.generation + 1;
  OutputKind wanted = OutputKind::sdr8;
  MonitorHdrInfo mon;

  if (cfg.hdr.mode != HdrMode::off) {
    const bool forced = cfg.hdr.mode == HdrMode::on || cfg.hdr.mode == HdrMode::native;
    bool hdr10 = false, scrgb = false;
    if (s.headless) {
      hdr10 = scrgb = forced;
    } else {
      const auto formats = list_surface<VkSurfaceFormatKHR>(s.vk.get_surface_formats, d);
      for (const auto& f : formats) {
        hdr10 |= f.colorSpace == VK_COLOR_SPACE_HDR10_ST2084_EXT && is_hdr10_format(f.format);
        scrgb |= f.colorSpace == VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT &&
                 f.format == VK_FORMAT_R16G16B16A16_SFLOAT;
      }
      display_query_ccd(platform::native_window(), &mon);
      log::message(log::kInfo, "gfx",
                   "HDR: surface offers HDR10 %s, scRGB %s; display %s: hdr %s, peak %.0f nits, SDR white %.0f "
                   "nits (%s)",
                   hdr10 ? "yes" : "no", scrgb ? "yes" : "no", mon.device_name, mon.hdr_on ? "on" : "off",
                   mon.max_luminance, mon.sdr_white_nits, mon.status);
      if (cfg.hdr.mode == HdrMode::auto_ && !(mon.ok && mon.hdr_on)) {
        if (hdr10 || scrgb)
          log::message(log::kInfo, "gfx",
                       "HDR: the surface lists HDR formats but Windows does not report HDR on for this monitor "
                       "(%s): SDR output (set [hdr] mode = on to force HDR)",
                       mon.status);
        hdr10 = scrgb = false;
      }
    }
    switch (cfg.hdr.format) {
      case HdrFormat::hdr10:
        if (hdr10) wanted = OutputKind::hdr10;
        break;
      case HdrFormat::scrgb:
        if (scrgb) wanted = OutputKind::scrgb;
        break;
      case HdrFormat::auto_:
        wanted = hdr10 ? OutputKind::hdr10 : scrgb ? OutputKind::scrgb : OutputKind::sdr8;
        break;
    }
    st.scene_hdr = wanted != OutputKind::sdr8 || forced;
    st.display_hdr_on = mon.hdr_on;
    st.display_peak_nits = mon.ok ? mon.max_luminance : 0;
    st.display_sdr_white_nits = mon.ok ? mon.sdr_white_nits : 80;
    float paper = 203, peak = 1000;
    cfg.resolve_hdr_nits(mon.ok && mon.hdr_on, st.display_peak_nits, st.display_sdr_white_nits, &paper, &peak);
    if (cfg.hdr.mode == HdrMode::native && cfg.hdr.paper_white_nits == 0 && st.vi_luminance_standard >= 80) {
      paper = std::min(500.0f, st.vi_luminance_standard);
      peak = std::max(peak, paper);
    }
    st.paper_white_nits = paper;
    st.peak_nits = peak;
    st.peak_ratio = wanted != OutputKind::sdr8
                        ? hdr_peak_ratio(peak, paper, static_cast<float>(cfg.hdr.highlight_boost))
                        : 1.0f;
  }
  s.wanted = wanted;
  publish_hdr_state(st);
  log::message(log::kInfo, "gfx", "HDR: mode %d, scene %s, wanted output %s, paper white %.0f nits, peak %.0f nits, "
               "peak ratio %.2f",
               static_cast<int>(cfg.hdr.mode), st.scene_hdr ? "HDR" : "SDR", output_kind_name(wanted),
               st.paper_white_nits, st.peak_nits, st.peak_ratio);
}

void Renderer::note_output(OutputKind kind, VkFormat format, VkColorSpaceKHR colour_space) {
  State& s = *s_;
  if (kind == s.output && format == s.format && colour_space == s.colour_space) return;
  s.output = kind;
  s.format = format;
  s.colour_space = colour_space;
  ++s.format_generation;
  update_hdr_state([kind](HdrState& st) {
    st.output = kind;
    if (kind == OutputKind::sdr8) st.peak_ratio = 1.0f;
  });
}

void Renderer::apply_hdr_metadata() {
  State& s = *s_;
  const HdrState st = read_hdr_state();
  s.hdr_generation_applied = st.generation;
  if (s.headless || !s.swapchain || s.output == OutputKind::sdr8 || !s.device->hdr_metadata ||
      !s.vk.set_hdr_metadata)
    return;
  const VkHdrMetadataEXT m = hdr_metadata_for(st, output_config().hdr.mode == HdrMode::native);
  s.vk.set_hdr_metadata(s.device->device, 1, &s.swapchain, &m);
}

// --- swapchain -----------------------------------------------------------------

bool Renderer::build_swapchain(std::uint32_t width, std::uint32_t height) {
  const bool ok = s_->headless ? build_offscreen(width, height) : build_window_swapchain(width, height);
  // A failed build may have destroyed the old swapchain: never acquire from it.
  if (!ok) s_->rebuild_pending = true;
  return ok;
}

bool Renderer::build_window_swapchain(std::uint32_t width, std::uint32_t height) {
  State& s = *s_;
  Device& d = *s.device;
  d.wait_idle();
  if (!s.vk.get_surface_capabilities || !s.vk.create_swapchain) return false;
  VkSurfaceCapabilitiesKHR caps{};
  if (s.vk.get_surface_capabilities(d.physical_device, d.surface, &caps) != VK_SUCCESS) return false;

  s.surface_modes = list_surface<VkPresentModeKHR>(s.vk.get_surface_present_modes, d);
  s.active_mode = choose_present_mode(s.requested_mode, s.surface_modes);
  const auto formats = list_surface<VkSurfaceFormatKHR>(s.vk.get_surface_formats, d);
  const VkSurfaceFormatKHR fallback =
      formats.empty() ? VkSurfaceFormatKHR{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR} : formats[0];
  auto find = [&](VkFormat f, VkColorSpaceKHR cs, VkSurfaceFormatKHR* out) {
    for (const auto& e : formats)
      if (e.format == f && e.colorSpace == cs) return *out = e, true;
    return false;
  };
  auto find_hdr10 = [&](VkSurfaceFormatKHR* out) {
    return find(VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT, out) ||
           find(VK_FORMAT_A2R10G10B10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT, out);
  };
  auto find_scrgb = [&](VkSurfaceFormatKHR* out) {
    return find(VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT, out);
  };
  VkSurfaceFormatKHR chosen{};
  OutputKind kind = OutputKind::sdr8;
  bool picked = false;
  if (s.wanted == OutputKind::hdr10) {
    if (find_hdr10(&chosen)) kind = OutputKind::hdr10, picked = true;
    else if (find_scrgb(&chosen)) kind = OutputKind::scrgb, picked = true;
  } else if (s.wanted == OutputKind::scrgb) {
    if (find_scrgb(&chosen)) kind = OutputKind::scrgb, picked = true;
    else if (find_hdr10(&chosen)) kind = OutputKind::hdr10, picked = true;
  }
  if (s.wanted != OutputKind::sdr8 && !picked)
    log::message(log::kWarn, "gfx",
                 "HDR output was chosen but the surface does not offer it any more (Windows HDR off?): the picture "
                 "is shown as SDR");
  if (!picked && !find(VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR, &chosen) &&
      !find(VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR, &chosen))
    chosen = fallback;

  s.images_copyable = (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;
  const VkImageUsageFlags usage =
      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | (s.images_copyable ? VK_IMAGE_USAGE_TRANSFER_SRC_BIT : 0);
  ImageDesc probe;
  probe.format = chosen.format;
  probe.usage = usage;
  std::string reason;
  if (!d.check_image_desc(probe, &reason)) {
    log::message(log::kError, "gfx", "swapchain format refused: %s", reason.c_str());
    return false;
  }
  const VkExtent2D ext = swapchain_extent(caps, width, height);
  if (ext.width == 0 || ext.height == 0) {
    s.extent = {0, 0};
    return false;
  }
  const std::uint32_t count =
      swapchain_image_count(caps, s.active_mode, static_cast<std::uint32_t>(s.options.frames_in_flight));

  VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  ci.surface = d.surface;
  ci.minImageCount = count;
  ci.imageFormat = chosen.format;
  ci.imageColorSpace = chosen.colorSpace;
  ci.imageExtent = ext;
  ci.imageArrayLayers = 1;
  ci.imageUsage = usage;
  ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.preTransform = caps.currentTransform;
  ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  ci.presentMode = present_mode_to_vk(s.active_mode);
  ci.clipped = VK_TRUE;
  ci.oldSwapchain = s.swapchain;
  if (s.latency) s.latency->on_swapchain_create(ci);
  // Full-screen exclusive control is a Windows surface extension: never offered here.
  extras::frame_gen_off();
  VkSwapchainKHR created = VK_NULL_HANDLE;
  const VkResult r = s.vk.create_swapchain(d.device, &ci, nullptr, &created);
  release_images();
  if (s.swapchain) {
    if (s.latency) s.latency->on_swapchain_destroyed(s.swapchain);
    s.vk.destroy_swapchain(d.device, s.swapchain, nullptr);
    add(vk_counter_swapchains(), -1);
    s.swapchain = VK_NULL_HANDLE;
  }
  if (r != VK_SUCCESS) {
    log::message(log::kError, "gfx", "vkCreateSwapchainKHR failed (%d)", static_cast<int>(r));
    return false;
  }
  s.swapchain = created;
  add(vk_counter_swapchains(), 1);
  note_output(kind, chosen.format, chosen.colorSpace);
  s.extent = ext;
  if (s.latency) s.latency->on_swapchain_created(created);
  apply_hdr_metadata();

  std::uint32_t n = 0;
  if (s.vk.get_swapchain_images(d.device, created, &n, nullptr) != VK_SUCCESS) return false;
  std::vector<VkImage> imgs(n);
  if (s.vk.get_swapchain_images(d.device, created, &n, imgs.data()) < 0) return false;
  imgs.resize(n);
  for (VkImage img : imgs) {
    SwapImage im;
    im.image = img;
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = chosen.format;
    vi.subresourceRange = colour_range();
    if (vkd::vkCreateImageView(d.device, &vi, nullptr, &im.view) != VK_SUCCESS) return false;
    add(vk_counter_image_views(), 1);
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    if (s.vk.create_semaphore(d.device, &si, nullptr, &im.present) != VK_SUCCESS) {
      vkd::vkDestroyImageView(d.device, im.view, nullptr);
      add(vk_counter_image_views(), -1);
      return false;
    }
    add(vk_counter_semaphores(), 1);
    s.images.push_back(im);
  }
  s.rebuild_pending = false;
  ++s.timing.swapchain_builds;
  log::message(log::kInfo, "gfx", "swapchain %ux%u, %u images, format %d, color space %d (%s), present mode %s%s",
               ext.width, ext.height, static_cast<unsigned>(s.images.size()), static_cast<int>(chosen.format),
               static_cast<int>(chosen.colorSpace), output_kind_name(s.output), present_mode_name(s.active_mode),
               s.active_mode != s.requested_mode ? " (requested mode not available)" : "");
  return true;
}

bool Renderer::build_offscreen(std::uint32_t width, std::uint32_t height) {
  State& s = *s_;
  Device& d = *s.device;
  d.wait_idle();
  release_images();
  s.extent = {width, height};

  OutputKind kind = OutputKind::sdr8;
  VkFormat format = VK_FORMAT_B8G8R8A8_UNORM;
  VkColorSpaceKHR cs = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  if (s.wanted != OutputKind::sdr8) {
    ImageDesc probe;
    probe.format = s.wanted == OutputKind::hdr10 ? VK_FORMAT_A2B10G10R10_UNORM_PACK32 : VK_FORMAT_R16G16B16A16_SFLOAT;
    probe.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (d.check_image_desc(probe, nullptr)) {
      kind = s.wanted;
      format = probe.format;
      cs = kind == OutputKind::hdr10 ? VK_COLOR_SPACE_HDR10_ST2084_EXT : VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT;
    }
  }
  note_output(kind, format, cs);

  const std::uint32_t count = static_cast<std::uint32_t>(s.options.frames_in_flight) + 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    ImageDesc desc;
    desc.format = format;
    desc.width = width;
    desc.height = height;
    desc.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    desc.make_view = true;
    desc.name = "headless color";
    SwapImage im;
    std::string reason;
    if (d.create_image(desc, im.device_image, &reason) != VK_SUCCESS) {
      log::message(log::kError, "gfx", "offscreen image: %s", reason.c_str());
      return false;
    }
    im.image = im.device_image.image;
    im.view = im.device_image.view;
    s.images.push_back(im);
  }
  s.active_mode = s.requested_mode;
  s.rebuild_pending = false;
  ++s.timing.swapchain_builds;
  log::message(log::kInfo, "gfx", "offscreen targets: %u x %ux%u", count, width, height);
  return true;
}

bool Renderer::set_present_mode(PresentMode mode) {
  State& s = *s_;
  s.requested_mode = mode;
  VkExtent2D size = s.offscreen;
  if (!s.headless) {
    size = window_size();
    if (size.width == 0 || size.height == 0) {
      s.rebuild_pending = true;
      return true;
    }
  }
  return build_swapchain(size.width, size.height);
}

bool Renderer::present_mode_available(PresentMode mode) const {
  if (s_->headless) return true;
  const auto& m = s_->surface_modes;
  return std::find(m.begin(), m.end(), present_mode_to_vk(mode)) != m.end();
}

// --- frames ----------------------------------------------------------------------

void Renderer::skip_frame() { ++s_->timing.frames_skipped; }

bool Renderer::begin_frame(FrameInfo* info) {
  State& s = *s_;
  Device& d = *s.device;
  if (s.frame_open) end_frame(nullptr);
  if (d.is_device_lost()) return skip_frame(), false;

  VkExtent2D size = s.offscreen;
  if (!s.headless) {
    size = window_size();
    if (size.width == 0 || size.height == 0) return skip_frame(), false;
  }
  if (size.width != s.last_window.width || size.height != s.last_window.height) {
    s.last_window = size;
    s.rebuild_pending = true;
  }
  if (s.rebuild_pending && !build_swapchain(size.width, size.height)) return skip_frame(), false;
  if (s.extent.width == 0 || s.extent.height == 0 || s.images.empty()) return skip_frame(), false;

  if (s.output != OutputKind::sdr8 && read_hdr_state().generation != s.hdr_generation_applied)
    apply_hdr_metadata();

  FrameSlot& sl = s.slots[s.slot_index];
  if (!wait_fence(d, sl.fence, "Renderer::begin_frame(vkWaitForFences)")) return skip_frame(), false;

  if (sl.timestamps_written && sl.timestamps && s.vk.get_query_pool_results) {
    sl.timestamps_written = false;
    std::uint64_t ts[2] = {};
    if (s.vk.get_query_pool_results(d.device, sl.timestamps, 0, 2, sizeof ts, ts, 8, VK_QUERY_RESULT_64_BIT) ==
        VK_SUCCESS) {
      const double ms = static_cast<double>(ts[1] - ts[0]) * d.properties.limits.timestampPeriod * 1e-6;
      if (ms >= 0 && ms <= 1000) {
        s.timing.present_gpu_ms = ms;
        s.timing.present_gpu_ms_smoothed =
            s.timing.present_gpu_ms_smoothed == 0 ? ms : 0.95 * s.timing.present_gpu_ms_smoothed + 0.05 * ms;
      }
    }
  }

  if (s.headless) {
    s.image_index = static_cast<std::uint32_t>(s.frame_number % s.images.size());
  } else {
    const std::uint64_t t0 = now_ns();
    std::uint64_t timeouts = 0;
    VkResult r;
    for (;;) {
      r = s.vk.acquire_next_image(d.device, s.swapchain, kWaitNs, sl.acquire, VK_NULL_HANDLE, &s.image_index);
      if (r != VK_TIMEOUT) break;
      ++timeouts;
      if (d.is_device_lost()) return skip_frame(), false;
    }
    const double ms = static_cast<double>(now_ns() - t0) * 1e-6;
    if ((timeouts > 0 || ms >= 100) && rate_limited_ok(g_last_slow_acquire_ns))
      log::message(log::kWarn, "gfx",
                   "slow vkAcquireNextImageKHR: %.1f ms (timeouts %llu, rc %d, present_mode %s, frames_in_flight %u, "
                   "low_latency %d)",
                   ms, static_cast<unsigned long long>(timeouts), static_cast<int>(r),
                   present_mode_name(s.active_mode), static_cast<unsigned>(s.options.frames_in_flight),
                   s.latency && s.latency->stats().active ? 1 : 0);
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_ERROR_SURFACE_LOST_KHR) {
      s.rebuild_pending = true;
      ++s.timing.out_of_date;
      return skip_frame(), false;
    }
    if (r == VK_SUBOPTIMAL_KHR) {
      s.rebuild_pending = true;
      ++s.timing.out_of_date;
    } else if (r != VK_SUCCESS) {
      d.report_device_lost(r, "Renderer::begin_frame(vkAcquireNextImageKHR)");
      log::message(log::kError, "gfx", "vkAcquireNextImageKHR failed (%d)", static_cast<int>(r));
      return skip_frame(), false;
    }
    if (s.image_index >= s.images.size()) return skip_frame(), false;
  }

  vkd::vkResetFences(d.device, 1, &sl.fence);
  s.vk.reset_command_pool(d.device, sl.pool, 0);
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkd::vkBeginCommandBuffer(sl.cmd, &bi);
  if (sl.timestamps) {
    s.vk.cmd_reset_query_pool(sl.cmd, sl.timestamps, 0, 2);
    s.vk.cmd_write_timestamp2(sl.cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, sl.timestamps, 0);
  }
  const SwapImage& im = s.images[s.image_index];
  image_barrier(s.vk, sl.cmd, im.image, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, 0,
                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, kColourRW, VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);

  FrameInfo& f = s.frame;
  f.command_buffer = sl.cmd;
  f.image = im.image;
  f.view = im.view;
  f.format = s.format;
  f.width = s.extent.width;
  f.height = s.extent.height;
  f.slot_index = s.slot_index;
  f.image_index = s.image_index;
  f.frame_number = s.frame_number;
  f.hdr_output = s.output != OutputKind::sdr8;
  s.frame_open = true;
  if (info) *info = f;
  return true;
}

void Renderer::end_frame(FrameSubmit* submit) {
  State& s = *s_;
  Device& d = *s.device;
  if (!s.frame_open) return;
  s.frame_open = false;
  FrameSlot& sl = s.slots[s.slot_index];
  const SwapImage& im = s.images[s.image_index];
  VkCommandBuffer cmd = sl.cmd;

  auto barrier = [&](VkPipelineStageFlags2 ss, VkAccessFlags2 sa, VkPipelineStageFlags2 ds, VkAccessFlags2 da,
                     VkImageLayout from, VkImageLayout to) { image_barrier(s.vk, cmd, im.image, ss, sa, ds, da, from, to); };

  if (s.callback) {
    barrier(VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, kColourRW, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
            kColourRW, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    s.callback(s.frame);
  }
  record_capture();
  if (!s.headless) {
    if (s.copy_recorded)
      barrier(VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_NONE, 0,
              VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    else
      barrier(VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, kColourRW, VK_PIPELINE_STAGE_2_NONE, 0,
              VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
  }
  if (sl.timestamps) {
    s.vk.cmd_write_timestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, sl.timestamps, 1);
    sl.timestamps_written = true;
  }
  d.set_checkpoint(cmd, "present_end");
  vkd::vkEndCommandBuffer(cmd);

  std::vector<VkSemaphoreSubmitInfo> waits, signals;
  std::vector<VkCommandBufferSubmitInfo> cmds;
  auto sem = [](VkSemaphore h, std::uint64_t v, VkPipelineStageFlags2 stage) {
    VkSemaphoreSubmitInfo i{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    i.semaphore = h;
    i.value = v;
    i.stageMask = stage;
    return i;
  };
  if (!s.headless) waits.push_back(sem(sl.acquire, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT));
  if (submit && submit->wait_semaphore)
    waits.push_back(sem(submit->wait_semaphore, submit->wait_value, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT));
  if (submit && submit->command_buffers)
    for (std::uint32_t i = 0; i < submit->command_buffer_count; ++i) {
      VkCommandBufferSubmitInfo c{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
      c.commandBuffer = submit->command_buffers[i];
      cmds.push_back(c);
    }
  {
    VkCommandBufferSubmitInfo c{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    c.commandBuffer = cmd;
    cmds.push_back(c);
  }
  if (!s.headless) signals.push_back(sem(im.present, 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT));
  if (submit && submit->signal_semaphore)
    signals.push_back(sem(submit->signal_semaphore, submit->signal_value, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT));

  std::uint64_t present_id = 0;
  bool attach_id = false;
  if (!s.headless && s.latency) {
    const std::uint64_t t0 = now_ns();
    present_id = s.latency->present_begin();
    const double ms = static_cast<double>(now_ns() - t0) * 1e-6;
    if (ms >= 100 && rate_limited_ok(g_last_slow_present_ns))
      log::message(log::kWarn, "gfx", "slow present_begin (low_latency): %.1f ms (present_id %llu)", ms,
                   static_cast<unsigned long long>(present_id));
    const LatencyStats st = s.latency->stats();
    attach_id = st.active && st.backend == LatencyBackend::reflex && d.present_id;
    start_latency_watch();
  }
  std::uint64_t watch_value = 0;
  if (s.watch_semaphore) {
    watch_value = ++s.watch_sequence;
    s.watch_ids[watch_value % 256] = s.latency ? s.latency->presented_frame_id() : 0;
    signals.push_back(sem(s.watch_semaphore, watch_value, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT));
  }

  VkResult result = VK_SUCCESS;
  if (d.is_device_lost()) result = VK_ERROR_DEVICE_LOST;
  if (result == VK_SUCCESS && submit && submit->wait_semaphore && s.vk.get_semaphore_counter_value) {
    std::uint64_t value = 0;
    const VkResult r = s.vk.get_semaphore_counter_value(d.device, submit->wait_semaphore, &value);
    if (r == VK_ERROR_DEVICE_LOST ||
        (r == VK_SUCCESS && value == 0xFFFFFFFFFFFFFFFFull && submit->wait_value < 0xFFFFFFFFFFFFFBFFull)) {
      d.report_device_lost(VK_ERROR_DEVICE_LOST, "Renderer::end_frame(timeline check)");
      result = VK_ERROR_DEVICE_LOST;
    }
  }
  if (result == VK_SUCCESS) {
    VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    si.waitSemaphoreInfoCount = static_cast<std::uint32_t>(waits.size());
    si.pWaitSemaphoreInfos = waits.data();
    si.commandBufferInfoCount = static_cast<std::uint32_t>(cmds.size());
    si.pCommandBufferInfos = cmds.data();
    si.signalSemaphoreInfoCount = static_cast<std::uint32_t>(signals.size());
    si.pSignalSemaphoreInfos = signals.data();
    std::lock_guard lock(d.queue_mutex);
    result = s.vk.queue_submit2(d.queue, 1, &si, sl.fence);
  }
  const bool submitted = result == VK_SUCCESS;
  if (!submitted) {
    d.report_device_lost(result, "Renderer::end_frame(vkQueueSubmit2)");
    if (!g_submit_failure_logged.exchange(true))
      log::message(log::kError, "gfx",
                   "vkQueueSubmit2 failed (%d) - further present-path submit failures are not logged",
                   static_cast<int>(result));
  } else if (watch_value) {
    s.watch_submitted.exchange(watch_value);
  }
  if (submit) submit->submitted = submitted;

  if (!s.headless && submitted) {
    VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &im.present;
    pi.swapchainCount = 1;
    pi.pSwapchains = &s.swapchain;
    pi.pImageIndices = &s.image_index;
    VkPresentIdKHR pid{VK_STRUCTURE_TYPE_PRESENT_ID_KHR};
    if (attach_id) {
      pid.swapchainCount = 1;
      pid.pPresentIds = &present_id;
      pi.pNext = &pid;
    }
    const VkResult r = s.vk.queue_present(d.queue, &pi);
    ++s.timing.presents;
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_ERROR_SURFACE_LOST_KHR || r == VK_SUBOPTIMAL_KHR) {
      s.rebuild_pending = true;
      ++s.timing.out_of_date;
    } else if (r != VK_SUCCESS) {
      d.report_device_lost(r, "Renderer::end_frame(vkQueuePresentKHR)");
      log::message(log::kError, "gfx", "vkQueuePresentKHR failed (%d)", static_cast<int>(r));
    }
  }
  if (!s.headless && s.latency) s.latency->present_end();

  ++s.timing.frames_ended;
  ++s.frame_number;
  static const bool log_fps = config::get_bool("gfx", "log_fps", false);
  if (log_fps) {
    const std::uint64_t now = now_ns();
    if (s.fps_base_ns == 0) {
      s.fps_base_ns = now;
      s.fps_base_frames = s.timing.frames_ended;
    } else if (now - s.fps_base_ns >= 1'000'000'000ull) {
      log::message(log::kInfo, "gfx", "fps %.1f, present pass GPU %.3f ms avg",
                   static_cast<double>(s.timing.frames_ended - s.fps_base_frames) * 1e9 /
                       static_cast<double>(now - s.fps_base_ns),
                   s.timing.present_gpu_ms_smoothed);
      s.fps_base_ns = now;
      s.fps_base_frames = s.timing.frames_ended;
    }
  }
  const std::uint32_t slot = s.slot_index;
  s.slot_index = (s.slot_index + 1) % static_cast<std::uint32_t>(s.slots.size());
  if (s.copy_recorded) {
    s.slot_index = slot;  // finish_capture waits on this slot's fence
    finish_capture(submitted);
    s.slot_index = (slot + 1) % static_cast<std::uint32_t>(s.slots.size());
  }
}

void Renderer::set_frame_callback(std::function<void(const FrameInfo&)> callback) {
  s_->callback = std::move(callback);
}

// --- screenshots -------------------------------------------------------------------

void Renderer::request_screenshot(const std::string& path) {
  State& s = *s_;
  std::lock_guard lock(s.request_mutex);
  // One file per request: a replaced file request keeps its one count.
  if (!(s.requested && !s.request_path.empty())) screenshot_pending_add(1);
  s.requested = true;
  s.request_path = path;
}

void Renderer::request_capture(std::vector<std::uint8_t>* pixels, std::uint32_t* width, std::uint32_t* height) {
  State& s = *s_;
  if (!pixels || !width || !height) return;
  std::lock_guard lock(s.request_mutex);
  s.requested = true;
  s.capture_pixels = pixels;
  s.capture_width = width;
  s.capture_height = height;
}

bool Renderer::screenshot_pending() const {
  std::lock_guard lock(s_->request_mutex);
  return s_->requested;
}

void Renderer::drop_request(const char* why) {
  State& s = *s_;
  log::message(log::kWarn, "gfx", "%s", why);
  std::lock_guard lock(s.request_mutex);
  if (!s.request_path.empty()) screenshot_pending_add(-1);
  s.requested = false;
  s.request_path.clear();
  s.capture_pixels = nullptr;
  s.capture_width = s.capture_height = nullptr;
}

void Renderer::record_capture() {
  State& s = *s_;
  Device& d = *s.device;
  s.copy_recorded = false;
  {
    std::lock_guard lock(s.request_mutex);
    if (!s.requested) return;
  }
  if (!s.headless && !s.images_copyable) {
    drop_request("screenshot: the window images do not allow copies: request given up");
    return;
  }
  const std::uint64_t bpp = s.format == VK_FORMAT_R16G16B16A16_SFLOAT ? 8 : 4;
  const std::uint64_t bytes = static_cast<std::uint64_t>(s.extent.width) * s.extent.height * bpp;
  if (d.create_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, BufferKind::kReadback, s.copy_buffer, "screenshot") !=
      VK_SUCCESS) {
    log::message(log::kError, "gfx", "screenshot buffer allocation failed");
    drop_request("screenshot request given up");
    return;
  }
  {
    std::lock_guard lock(s.request_mutex);
    s.copy_path = std::move(s.request_path);
    s.copy_pixels = s.capture_pixels;
    s.copy_width = s.capture_width;
    s.copy_height = s.capture_height;
    s.requested = false;
    s.request_path.clear();
    s.capture_pixels = nullptr;
    s.capture_width = s.capture_height = nullptr;
  }
  s.copy_recorded = true;
  VkCommandBuffer cmd = s.slots[s.slot_index].cmd;
  const SwapImage& im = s.images[s.image_index];
  image_barrier(s.vk, cmd, im.image, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, kColourRW,
                VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);

  VkBufferImageCopy2 region{VK_STRUCTURE_TYPE_BUFFER_IMAGE_COPY_2};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {s.extent.width, s.extent.height, 1};
  VkCopyImageToBufferInfo2 ci{VK_STRUCTURE_TYPE_COPY_IMAGE_TO_BUFFER_INFO_2};
  ci.srcImage = im.image;
  ci.srcImageLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  ci.dstBuffer = s.copy_buffer.buffer;
  ci.regionCount = 1;
  ci.pRegions = &region;
  s.vk.cmd_copy_image_to_buffer2(cmd, &ci);

  VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  mb.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
  mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
  mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
  VkDependencyInfo dep2{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep2.memoryBarrierCount = 1;
  dep2.pMemoryBarriers = &mb;
  s.vk.cmd_pipeline_barrier2(cmd, &dep2);
}

void Renderer::finish_capture(bool submitted) {
  State& s = *s_;
  Device& d = *s.device;
  s.copy_recorded = false;
  const std::string path = std::move(s.copy_path);
  s.copy_path.clear();
  auto give_up = [&] {
    d.destroy_buffer(s.copy_buffer);
    if (!path.empty()) screenshot_pending_add(-1);
  };
  bool ok = submitted && !d.is_device_lost();
  if (ok) ok = wait_fence(d, s.slots[s.slot_index].fence, "Renderer::end_frame(capture vkWaitForFences)");
  if (!ok) return give_up();

  d.invalidate_buffer(s.copy_buffer);
  const std::uint8_t* src = static_cast<const std::uint8_t*>(s.copy_buffer.mapped);
  std::vector<std::uint8_t> pixels(src, src + s.copy_buffer.size);
  d.destroy_buffer(s.copy_buffer);
  const std::uint32_t w = s.extent.width, h = s.extent.height;

  if (s.output == OutputKind::sdr8) {
    const bool bgra = s.format == VK_FORMAT_B8G8R8A8_UNORM || s.format == VK_FORMAT_B8G8R8A8_SRGB;
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
      if (bgra) std::swap(pixels[i], pixels[i + 2]);
      pixels[i + 3] = 255;
    }
  } else {
    const HdrState st = read_hdr_state();
    const CaptureFormat cf = s.format == VK_FORMAT_R16G16B16A16_SFLOAT      ? CaptureFormat::scrgb_half
                             : s.format == VK_FORMAT_A2R10G10B10_UNORM_PACK32 ? CaptureFormat::pq_a2r10g10b10
                                                                             : CaptureFormat::pq_a2b10g10r10;
    std::vector<float> linear;
    std::vector<std::uint8_t> sdr, map;
    HdrCaptureStats stats;
    if (analyze_hdr_capture(cf, pixels.data(), w, h, st.paper_white_nits, &linear, &sdr, &map, &stats)) {
      if (!path.empty()) {
        std::string base = path;
        if (base.size() > 4 && base.compare(base.size() - 4, 4, ".png") == 0) base.resize(base.size() - 4);
        write_png(base + ".hdrmap.png", map.data(), w, h);
        write_pfm(base + ".pfm", linear, w, h, st.paper_white_nits / 100.0f);
        log::message(log::kInfo, "gfx", "HDR screenshot: %s (paper white %.0f nits, peak %.0f)",
                     format_hdr_capture_stats(stats).c_str(), st.paper_white_nits, st.peak_nits);
      }
      pixels = std::move(sdr);
    } else {
      pixels.assign(static_cast<std::size_t>(w) * h * 4, 0);
    }
  }
  if (!path.empty()) {
    if (s.copy_pixels)
      start_screenshot_writer(path, pixels, w, h);
    else
      start_screenshot_writer(path, std::move(pixels), w, h);
  }
  if (s.copy_pixels) {
    *s.copy_pixels = std::move(pixels);
    *s.copy_width = w;
    *s.copy_height = h;
  }
  s.copy_pixels = nullptr;
  s.copy_width = s.copy_height = nullptr;
  ++s.timing.screenshots;
}

// --- latency watch -----------------------------------------------------------------

void Renderer::start_latency_watch() {
  State& s = *s_;
  if (s.watch_semaphore || s.headless || !prof::trace_on.load() || !s.vk.create_semaphore) return;
  VkSemaphoreTypeCreateInfo ti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  si.pNext = &ti;
  if (s.vk.create_semaphore(s.device->device, &si, nullptr, &s.watch_semaphore) != VK_SUCCESS) {
    s.watch_semaphore = VK_NULL_HANDLE;
    return;
  }
  add(vk_counter_semaphores(), 1);
  s.watch_stop.store(false);
  try {
    s.watch_thread = platform::start_thread([this] { latency_watch_main(); });
  } catch (const std::system_error& e) {
    log::message(log::kError, "gfx", "lat-watch: %s", e.what());
  }
}

void Renderer::stop_latency_watch() {
  State& s = *s_;
  if (s.watch_thread.joinable()) {
    s.watch_stop.store(true);
    s.watch_thread.join();
  }
  if (s.watch_semaphore) {
    s.vk.destroy_semaphore(s.device->device, s.watch_semaphore, nullptr);
    add(vk_counter_semaphores(), -1);
    s.watch_semaphore = VK_NULL_HANDLE;
  }
}

void Renderer::latency_watch_main() {
  State& s = *s_;
  log::set_thread_name("lat-watch");
  static const std::uint16_t zone = prof::zone_id("lat.gpudone");
  std::uint64_t next = 1;
  while (!s.watch_stop.load()) {
    if (s.watch_submitted.load() < next) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &s.watch_semaphore;
    wi.pValues = &next;
    if (s.vk.wait_semaphores(s.device->device, &wi, 50'000'000ull) != VK_SUCCESS) continue;
    const std::uint64_t t = prof::monotonic_ns();
    prof::record_event(zone, t, t, static_cast<std::uint32_t>(s.watch_ids[next % 256]));
    ++next;
  }
}

// --- accessors -------------------------------------------------------------------

PresentMode Renderer::requested_present_mode() const { return s_->requested_mode; }
PresentMode Renderer::active_present_mode() const { return s_->active_mode; }
OutputKind Renderer::output_kind() const { return s_->output; }
std::uint32_t Renderer::color_space() const { return static_cast<std::uint32_t>(s_->colour_space); }
std::uint32_t Renderer::format_generation() const { return s_->format_generation; }
VkSwapchainKHR Renderer::swapchain() const { return s_->swapchain; }
LatencyController* Renderer::latency_controller() const { return s_->latency.get(); }
VkExtent2D Renderer::extent() const { return s_->extent; }
VkFormat Renderer::output_format() const { return s_->format; }
std::uint32_t Renderer::image_count() const { return static_cast<std::uint32_t>(s_->images.size()); }
std::uint32_t Renderer::frames_in_flight() const { return static_cast<std::uint32_t>(s_->options.frames_in_flight); }
bool Renderer::is_headless() const { return s_->headless; }
FrameTiming Renderer::frame_timing() const { return s_->timing; }
void Renderer::wait_idle() { s_->device->wait_idle(); }

bool Renderer::set_offscreen_size(std::uint32_t width, std::uint32_t height) {
  if (!s_->headless || width == 0 || height == 0) return false;
  s_->offscreen = {width, height};
  s_->rebuild_pending = true;
  return true;
}

}  // namespace vexa::gfx
