// Loader, instance, validation messages and the window surface.
#include "gfx/vk_instance.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "window/platform.h"
#include "upscale/streamline.h"

namespace vexa::gfx {

using namespace vkd;

namespace {

constexpr const char* kTag = "gfx";
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

bool listed(const std::vector<VkExtensionProperties>& list, const char* name) {
  for (const auto& e : list)
    if (std::strcmp(e.extensionName, name) == 0) return true;
  return false;
}

std::string driver_text(std::uint32_t vendor, std::uint32_t v) {
  char text[64];
  if (vendor == 0x10DE)
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", v >> 22, (v >> 14) & 0xFF, (v >> 6) & 0xFF, v & 0x3F);
  else
    std::snprintf(text, sizeof text, "%u.%u.%u", v >> 22, (v >> 12) & 0x3FF, v & 0xFFF);
  return text;
}

// VK_KHR_xlib_surface's create information, declared here so that the X11
// headers stay out of this file.
struct XlibSurfaceCreateInfo {
  VkStructureType sType;
  const void* pNext;
  VkFlags flags;
  void* dpy;
  unsigned long window;
};
using CreateXlibSurface = VkResult(VKAPI_PTR*)(VkInstance, const XlibSurfaceCreateInfo*, const VkAllocationCallbacks*,
                                               VkSurfaceKHR*);

bool create_surface(Device& d, std::string& error) {
  if (d.streamline_loader) {
    void* display = platform::native_instance();
    void* window = platform::native_window();
    auto create = reinterpret_cast<CreateXlibSurface>(extras::streamline_proc("vkCreateXlibSurfaceKHR"));
    if (!display || !window || !create) {
      error = "missing X11 window properties or interposed surface entry point";
      return false;
    }
    XlibSurfaceCreateInfo info{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR, nullptr, 0, display,
                               static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(window))};
    const VkResult r = create(d.instance, &info, nullptr, &d.surface);
    if (r != VK_SUCCESS) {
      d.surface = VK_NULL_HANDLE;
      error = "interposed vkCreateXlibSurfaceKHR failed (" + std::to_string(static_cast<int>(r)) + ")";
      return false;
    }
    log::message(log::kInfo, kTag, "window surface created through Streamline");
    return true;
  }
  if (!platform::create_vulkan_surface(d.instance, &d.surface)) {
    d.surface = VK_NULL_HANDLE;
    error = "could not create the Vulkan surface for the window";
    return false;
  }
  d.surface_from_platform = true;
  return true;
}

}  // namespace

const char* vk_result_name(std::int32_t result) {
  switch (result) {
    case VK_NOT_READY: return "VK_NOT_READY";
    case VK_TIMEOUT: return "VK_TIMEOUT";
    case VK_EVENT_SET: return "VK_EVENT_SET";
    case VK_EVENT_RESET: return "VK_EVENT_RESET";
    case VK_INCOMPLETE: return "VK_INCOMPLETE";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_FORMAT_NOT_SUPPORTED: return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case VK_ERROR_FRAGMENTED_POOL: return "VK_ERROR_FRAGMENTED_POOL";
    case VK_ERROR_UNKNOWN: return "VK_ERROR_UNKNOWN";
    case VK_ERROR_OUT_OF_DATE_KHR: return "VK_ERROR_OUT_OF_DATE_KHR";
    case VK_ERROR_SURFACE_LOST_KHR: return "VK_ERROR_SURFACE_LOST_KHR";
    default: return "VK_ERROR_<unnamed>";
  }
}

std::string vk_version_string(std::uint32_t version) {
  char text[40];
  std::snprintf(text, sizeof text, "%u.%u.%u", (version >> 22) & 0x7F, (version >> 12) & 0x3FF, version & 0xFFF);
  return text;
}

DeviceSetup resolve_device_options(const DeviceOptions& options) {
  DeviceSetup s;
  s.app_name = options.app_name;
  s.validation = options.validation < 0 ? config::get_bool("gfx", "validation", false) : options.validation != 0;
  s.headless = options.headless < 0 ? config::get_bool("gfx", "headless", false) : options.headless != 0;
  s.gpu = options.gpu.empty() ? config::get_string("gfx", "gpu", "") : options.gpu;
  return s;
}

VKAPI_ATTR VkBool32 VKAPI_CALL on_debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                VkDebugUtilsMessageTypeFlagsEXT,
                                                const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
  auto* side = static_cast<DeviceSideState*>(user);
  if (!side) return VK_FALSE;
  const char* id = data && data->pMessageIdName ? data->pMessageIdName : "";
  const char* message = data && data->pMessage ? data->pMessage : "";
  if (std::strncmp(id, "Loader Message", 14) == 0) {
    side->validation_infos.fetch_add(1);
    if (log::enabled(log::kDebug)) log::message(log::kDebug, "vulkan", "%s: %s", id, message);
    return VK_FALSE;
  }
  if (std::strcmp(id, "VUID-RuntimeSpirv-maxCombinedClipAndCullDistances-00710") == 0 &&
      std::strstr(message, "VK_SHADER_STAGE_GEOMETRY_BIT")) {
    side->validation_infos.fetch_add(1);
    if (log::enabled(log::kDebug))
      log::message(log::kDebug, "vulkan", "filtered (validation layers #13414): %s", message);
    return VK_FALSE;
  }
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
    if (side->validation_errors.fetch_add(1) == 0) {
      std::lock_guard lock(side->first_error_mutex);
      side->first_validation_error = std::string(id) + ": " + message;
    }
    log::message(log::kError, "vulkan", "%s: %s", id, message);
  } else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
    side->validation_warnings.fetch_add(1);
    log::message(log::kWarn, "vulkan", "%s: %s", id, message);
  } else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT) {
    side->validation_infos.fetch_add(1);
    if (log::enabled(log::kDebug)) log::message(log::kDebug, "vulkan", "%s: %s", id, message);
  } else {
    side->validation_verbose.fetch_add(1);
  }
  return VK_FALSE;
}

std::string diagnose_incompatible_driver() {
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.apiVersion = VK_MAKE_API_VERSION(0, 1, 0, 0);
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkInstance bare = VK_NULL_HANDLE;
  const VkResult r = vkCreateInstance ? vkCreateInstance(&info, nullptr, &bare) : VK_ERROR_INITIALIZATION_FAILED;
  if (r != VK_SUCCESS) return std::string("no driver accepted even a Vulkan 1.0 instance (") + vk_result_name(r) + ")";

  auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(vkGetInstanceProcAddr(bare, "vkEnumeratePhysicalDevices"));
  auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(vkGetInstanceProcAddr(bare, "vkGetPhysicalDeviceProperties"));
  auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(vkGetInstanceProcAddr(bare, "vkDestroyInstance"));
  std::string d = "the instance came up but lists no GPU";
  if (enumerate && properties) {
    std::uint32_t n = 0;
    if (enumerate(bare, &n, nullptr) == VK_SUCCESS && n >= 1) {
      std::vector<VkPhysicalDevice> list(n);
      const VkResult listed_result = enumerate(bare, &n, list.data());
      if ((listed_result == VK_SUCCESS || listed_result == VK_INCOMPLETE) && n >= 1) {
        VkPhysicalDeviceProperties p{};
        properties(list[0], &p);
        p.deviceName[VK_MAX_PHYSICAL_DEVICE_NAME_SIZE - 1] = '\0';
        d = std::string(p.deviceName) + " reports Vulkan " + vk_version_string(p.apiVersion) + " (driver " +
            driver_text(p.vendorID, p.driverVersion) + ")";
        if (n > 1) d += ", the first of " + std::to_string(n) + " GPUs";
      }
    }
  }
  if (destroy) destroy(bare, nullptr);
  return d;
}

bool setup_instance(Device& d, const DeviceSetup& setup, PFN_vkGetInstanceProcAddr interposer, std::string& error) {
  // 1. Loader.
  if (interposer) {
    initialize_custom(interposer);
    d.streamline_loader = true;
  } else if (!initialize()) {
    error = "no Vulkan loader found (libvulkan.so.1): install the GPU driver - it ships the loader, and there is no "
            "Vulkan without one";
    return false;
  }

  // 2. Version.
  std::uint32_t version = VK_MAKE_API_VERSION(0, 1, 0, 0);
  if (vkEnumerateInstanceVersion && vkEnumerateInstanceVersion(&version) != VK_SUCCESS)
    version = VK_MAKE_API_VERSION(0, 1, 0, 0);
  if ((version & 0x1FFFFFFFu) < VK_MAKE_API_VERSION(0, 1, 3, 0)) {
    error = "Vulkan 1.3 is required and this machine's Vulkan runtime offers " + vk_version_string(version) +
            ": update the GPU driver (it installs a newer libvulkan.so.1 too)";
    return false;
  }
  if (!vkCreateInstance || !vkEnumerateInstanceExtensionProperties || !vkEnumerateInstanceLayerProperties) {
    error = "no Vulkan loader found (libvulkan.so.1): install the GPU driver - it ships the loader, and there is no "
            "Vulkan without one";
    return false;
  }

  // 3. Window.
  if (!setup.headless && !platform::has_window()) {
    error = "no platform window: create one (platform::create_window) or run headless";
    return false;
  }

  // 4. Layers.
  std::vector<const char*> layers;
  if (setup.validation) {
    std::uint32_t n = 0;
    std::vector<VkLayerProperties> list;
    if (vkEnumerateInstanceLayerProperties(&n, nullptr) == VK_SUCCESS) {
      list.resize(n);
      if (vkEnumerateInstanceLayerProperties(&n, list.data()) < VK_SUCCESS) n = 0;
      list.resize(n);
    }
    bool found = false;
    for (const auto& l : list)
      if (std::strcmp(l.layerName, kValidationLayer) == 0) found = true;
    if (found) {
      layers.push_back(kValidationLayer);
      d.validation = true;
    } else {
      log::message(log::kWarn, kTag, "validation requested but %s is not installed (Vulkan SDK): continuing without",
                   kValidationLayer);
    }
  }

  // 5. Instance extensions.
  std::vector<VkExtensionProperties> available;
  {
    std::uint32_t n = 0;
    if (vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr) == VK_SUCCESS) {
      available.resize(n);
      if (vkEnumerateInstanceExtensionProperties(nullptr, &n, available.data()) < VK_SUCCESS) n = 0;
      available.resize(n);
    }
  }
  std::vector<const char*> extensions;
  bool colorspace = false;
  if (!setup.headless) {
    std::uint32_t n = 0;
    if (const char* const* names = platform::load_vulkan(&n))
      for (std::uint32_t i = 0; i < n; ++i) extensions.push_back(names[i]);
    if (listed(available, VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME)) {
      extensions.push_back(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
      colorspace = true;
    }
    if (listed(available, VK_KHR_GET_SURFACE_CAPABILITIES_2_EXTENSION_NAME))
      extensions.push_back(VK_KHR_GET_SURFACE_CAPABILITIES_2_EXTENSION_NAME);
  }
  if (listed(available, VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
    extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    d.debug_utils = 1;
    d.debug_messenger = d.validation;
  }
  bool features = false;
  if (d.validation && listed(available, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME)) {
    extensions.push_back(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
    features = true;
  }

  // 6. Chain.
  VkDebugUtilsMessengerCreateInfoEXT messenger_info{};
  messenger_info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
  messenger_info.messageSeverity =
      VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
      VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                               VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                               VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  messenger_info.pfnUserCallback = &on_debug_message;
  messenger_info.pUserData = d.side_state.get();
  const VkValidationFeatureEnableEXT enabled_feature = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
  VkValidationFeaturesEXT feature_info{};
  feature_info.sType = VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT;
  feature_info.enabledValidationFeatureCount = 1;
  feature_info.pEnabledValidationFeatures = &enabled_feature;
  const void* chain = nullptr;
  if (features) {
    feature_info.pNext = &messenger_info;
    chain = &feature_info;
  } else if (d.debug_messenger) {
    chain = &messenger_info;
  }

  // 7. Instance.
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = setup.app_name.c_str();
  app.applicationVersion = 1;
  app.pEngineName = "vexa";
  app.engineVersion = 1;
  app.apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 0);
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pNext = chain;
  info.pApplicationInfo = &app;
  info.enabledLayerCount = static_cast<std::uint32_t>(layers.size());
  info.ppEnabledLayerNames = layers.data();
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  const VkResult r = vkCreateInstance(&info, nullptr, &d.instance);
  if (r != VK_SUCCESS) {
    d.instance = VK_NULL_HANDLE;
    error = std::string("vkCreateInstance failed (") + vk_result_name(r) + ", " + std::to_string(static_cast<int>(r)) + ")";
    if (r == VK_ERROR_INCOMPATIBLE_DRIVER)
      error += ", and " + diagnose_incompatible_driver() +
               ": this build needs Vulkan 1.3, so install the newest GPU driver for that device";
    return false;
  }

  // 8. Entry points, messenger.
  load_instance(d.instance);
  d.swapchain_colorspace = colorspace ? 1 : 0;
  if (d.debug_messenger && vkCreateDebugUtilsMessengerEXT &&
      vkCreateDebugUtilsMessengerEXT(d.instance, &messenger_info, nullptr, &d.messenger) != VK_SUCCESS)
    d.messenger = VK_NULL_HANDLE;

  // 9. Surface.
  if (!setup.headless && !create_surface(d, error)) return false;
  return true;
}

}  // namespace vexa::gfx
