// Creation and teardown of the runtime's Vulkan device.
#include "gfx/device.h"

#include "config/log.h"
#include "config/settings.h"
#include "diag/gauges.h"
#include "diag/monitors.h"
#include "gfx/device_caps.h"
#include "gfx/vk_counters.h"
#include "gfx/vk_instance.h"
#include "upscale/streamline.h"
#include "window/platform.h"

namespace vexa::gfx {

using namespace vkd;

namespace {
constexpr const char* kVmaGauges[] = {"vma.device_usage_mb", "vma.device_budget_mb", "vma.alloc_count",
                                      "vma.alloc_mb",        "vma.block_count",      "vma.block_mb"};

std::uint32_t validation_layer_patch() {
  std::uint32_t n = 0;
  if (!vkEnumerateInstanceLayerProperties || vkEnumerateInstanceLayerProperties(&n, nullptr) != VK_SUCCESS) return 0;
  std::vector<VkLayerProperties> layers(n);
  if (vkEnumerateInstanceLayerProperties(&n, layers.data()) < VK_SUCCESS) return 0;
  for (std::uint32_t i = 0; i < n && i < layers.size(); ++i)
    if (std::string(layers[i].layerName) == "VK_LAYER_KHRONOS_validation")
      return VK_API_VERSION_PATCH(layers[i].specVersion);
  return 0;
}

std::vector<VkQueueFamilyProperties> queue_families(VkPhysicalDevice pd) {
  std::uint32_t n = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(pd, &n, nullptr);
  std::vector<VkQueueFamilyProperties> families(n);
  vkGetPhysicalDeviceQueueFamilyProperties(pd, &n, families.data());
  families.resize(n);
  return families;
}
}  // namespace

std::unique_ptr<Device> Device::create(const DeviceOptions& options, std::string* error) {
  auto device = std::make_unique<Device>();
  std::string text;
  if (device->init(options, text)) return device;
  log::message(log::kError, "gfx", "device creation failed: %s", text.c_str());
  if (error) *error = text;
  device->destroy();
  return nullptr;
}

bool Device::init(const DeviceOptions& options, std::string& error) {
  if (initialised_) {
    error = "the device is already set up";
    return false;
  }
  initialised_ = true;
  const DeviceSetup setup = resolve_device_options(options);
  headless = setup.headless;
  if (!setup_instance(*this, setup, extras::start_streamline(), error)) return false;
  if (!setup_gpu(*this, setup, error)) return false;

  // 4. Properties; frame generation may bow out for this GPU.
  vkGetPhysicalDeviceProperties(physical_device, &properties);
  extras::check_dlss_g_support(physical_device);

  // 5. Extensions, features, flags.
  FeatureChain chain;
  CapsProbe probe = driver_caps_probe(physical_device);
  if (validation) probe.validation_layer_patch = validation_layer_patch();
  decide_capabilities(*this, probe, setup.headless,
                      config::get_bool("nvn", "depth_bias_force_unorm", false), chain);

  // 6. Queues.
  std::uint32_t extra_queues = 0;
  if (!setup.headless) {
    const auto families = queue_families(physical_device);
    if (queue_family < families.size()) extra_queues = extras::fsr3_extra_queues(families[queue_family].queueCount);
  }
  std::vector<float> priorities(1 + extra_queues, 1.0f);
  VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queue_info.queueFamilyIndex = queue_family;
  queue_info.queueCount = static_cast<std::uint32_t>(priorities.size());
  queue_info.pQueuePriorities = priorities.data();

  // 7. The device.
  VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  info.pNext = &chain.features2;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue_info;
  info.enabledExtensionCount = static_cast<std::uint32_t>(enabled_extensions.size());
  info.ppEnabledExtensionNames = enabled_extensions.data();
  const VkResult r = vkCreateDevice ? vkCreateDevice(physical_device, &info, nullptr, &device)
                                    : VK_ERROR_INITIALIZATION_FAILED;
  if (r != VK_SUCCESS) {
    device = VK_NULL_HANDLE;
    error = "vkCreateDevice failed (" + std::to_string(static_cast<int>(r)) + ")";
    return false;
  }

  // 8-9. Device entry points and the queue.
  PFN_vkGetDeviceProcAddr gdpa = nullptr;
  if (streamline_loader) {
    gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(extras::streamline_proc("vkGetDeviceProcAddr"));
    if (!gdpa) {
      error = "Streamline has no vkGetDeviceProcAddr";
      return false;
    }
    vkGetDeviceProcAddr = gdpa;
  }
  load_device(device, gdpa);
  vkGetDeviceQueue(device, queue_family, 0, &queue);

  // 10. Frame generation's queues.
  if (extra_queues) extras::fsr3_attach_device(*this, extra_queues);

  // 11. Timestamps and checkpoint stages of the family.
  {
    const auto families = queue_families(physical_device);
    if (queue_family < families.size()) timestamp_valid_bits = families[queue_family].timestampValidBits;
  }
  if (diagnostic_checkpoints && !vkGetPhysicalDeviceQueueFamilyProperties2) diagnostic_checkpoints = 0;
  if (diagnostic_checkpoints) {
    std::uint32_t n = 0;
    vkGetPhysicalDeviceQueueFamilyProperties2(physical_device, &n, nullptr);
    std::vector<VkQueueFamilyCheckpointPropertiesNV> stages(n, {VK_STRUCTURE_TYPE_QUEUE_FAMILY_CHECKPOINT_PROPERTIES_NV});
    std::vector<VkQueueFamilyProperties2> families(n, {VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2});
    for (std::uint32_t i = 0; i < n; ++i) families[i].pNext = &stages[i];
    vkGetPhysicalDeviceQueueFamilyProperties2(physical_device, &n, families.data());
    if (queue_family >= n || stages[queue_family].checkpointExecutionStageMask == 0) diagnostic_checkpoints = 0;
  }

  // 12-13. Allocator and its gauges.
  VmaVulkanFunctions functions;
  functions.vkGetInstanceProcAddr = vkGetInstanceProcAddr;
  functions.vkGetDeviceProcAddr = vkGetDeviceProcAddr;
  VmaAllocatorCreateInfo allocator_info;
  allocator_info.physicalDevice = physical_device;
  allocator_info.device = device;
  allocator_info.instance = instance;
  allocator_info.pVulkanFunctions = &functions;
  allocator_info.vulkanApiVersion = VK_MAKE_API_VERSION(0, 1, 3, 0);
  allocator_info.memory_budget = memory_budget != 0;
  const VkResult ar = vmaCreateAllocator(&allocator_info, &allocator);
  if (ar != VK_SUCCESS) {
    allocator = nullptr;
    error = "vmaCreateAllocator failed (" + std::to_string(static_cast<int>(ar)) + ")";
    return false;
  }
  register_vma_gauges(allocator, properties.deviceType);

  // 14. The one-shot pool and fence; without them submit_once just fails.
  VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = queue_family;
  if (vkCreateCommandPool(device, &pool_info, nullptr, &side_state->one_shot_pool) == VK_SUCCESS)
    vk_counter_command_pools().value.fetch_add(1);
  else
    side_state->one_shot_pool = VK_NULL_HANDLE;
  VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (vkCreateFence(device, &fence_info, nullptr, &side_state->one_shot_fence) == VK_SUCCESS)
    vk_counter_fences().value.fetch_add(1);
  else
    side_state->one_shot_fence = VK_NULL_HANDLE;

  // 15.
  log::message(log::kInfo, "gfx", "device ready: %s, queue family %u, validation %s, %s", properties.deviceName,
               queue_family, validation ? "on" : "off", setup.headless ? "headless" : "window surface");
  return true;
}

void Device::destroy() {
  if (device && vkDeviceWaitIdle) vkDeviceWaitIdle(device);
  if (side_state && device) {
    if (side_state->one_shot_fence) {
      vkDestroyFence(device, side_state->one_shot_fence, nullptr);
      side_state->one_shot_fence = VK_NULL_HANDLE;
      vk_counter_fences().value.fetch_sub(1);
    }
    if (side_state->one_shot_pool) {
      vkDestroyCommandPool(device, side_state->one_shot_pool, nullptr);
      side_state->one_shot_pool = VK_NULL_HANDLE;
      vk_counter_command_pools().value.fetch_sub(1);
    }
  }
  if (allocator) {
    diag::set_gpu_memory_probe(nullptr);
    set_vram_probe_source(nullptr, -1);
    for (const char* name : kVmaGauges) diag::unregister_gauge(name);
  }
  if (device) extras::release_frame_generation(*this);
  if (allocator) {
    vmaDestroyAllocator(allocator);
    allocator = nullptr;
  }
  if (instance) extras::stop_streamline();
  if (device && vkDestroyDevice) vkDestroyDevice(device, nullptr);
  device = VK_NULL_HANDLE;
  queue = VK_NULL_HANDLE;
  if (surface) {
    if (surface_from_platform)
      platform::destroy_vulkan_surface(instance, surface);
    else if (vkDestroySurfaceKHR)
      vkDestroySurfaceKHR(instance, surface, nullptr);
    surface = VK_NULL_HANDLE;
  }
  if (messenger && vkDestroyDebugUtilsMessengerEXT) vkDestroyDebugUtilsMessengerEXT(instance, messenger, nullptr);
  messenger = VK_NULL_HANDLE;
  if (instance && vkDestroyInstance) vkDestroyInstance(instance, nullptr);
  instance = VK_NULL_HANDLE;
  side_state.reset();
  gpus.clear();
}

Device::~Device() { destroy(); }

}  // namespace vexa::gfx
