// GPU enumeration, the usability tests and the choice rule.
#include "gfx/gpu_choice.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "config/log.h"
#include "gfx/vk_instance.h"

namespace vexa::gfx {

using namespace vkd;

namespace {

constexpr const char* kTag = "gfx";

int rank(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 3;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_OTHER: return 1;
    default: return 0;
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Of the entries of one type, the largest heap, the earlier on ties.
bool best_of_type(const std::vector<GpuChoiceEntry>& entries, VkPhysicalDeviceType type, std::size_t& out) {
  bool found = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].device_type != type) continue;
    if (!found || entries[i].device_local_bytes > entries[out].device_local_bytes) out = i;
    found = true;
  }
  return found;
}

bool api_1_3(std::uint32_t version) { return (version & 0x1FFFFFFFu) >= VK_MAKE_API_VERSION(0, 1, 3, 0); }

template <typename T, typename Fill>
std::vector<T> list_of(Fill fill) {
  std::uint32_t n = 0;
  fill(&n, nullptr);
  std::vector<T> out(n);
  if (n) fill(&n, out.data());
  out.resize(std::min<std::size_t>(n, out.size()));
  return out;
}

}  // namespace

const char* device_type_name(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_OTHER: return "other";
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return "integrated";
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return "discrete";
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return "virtual";
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return "cpu";
    default: return "?";
  }
}

std::size_t choose_gpu(const std::vector<GpuChoiceEntry>& entries, const char* override_text, bool* matched) {
  if (matched) *matched = true;
  std::size_t fallback = 0;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const int r = rank(entries[i].device_type), best = rank(entries[fallback].device_type);
    if (r > best || (r == best && entries[i].device_local_bytes > entries[fallback].device_local_bytes)) fallback = i;
  }
  if (!override_text || !*override_text) return fallback;

  const std::string text = override_text;
  std::size_t pick = 0;
  bool found = false;
  if (text == "integrated") {
    found = best_of_type(entries, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, pick);
  } else if (text == "discrete") {
    found = best_of_type(entries, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, pick);
  } else if (text.size() <= 2 && std::isdigit(static_cast<unsigned char>(text[0]))) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      const std::size_t position = std::stoul(text);
      if (position < entries.size()) {
        pick = position;
        found = true;
      }
    }
  } else {
    for (std::size_t i = 0; i < entries.size() && !found; ++i)
      if (lower(entries[i].name).find(text) != std::string::npos) {
        pick = i;
        found = true;
      }
  }
  if (found) return pick;
  if (matched) *matched = false;
  return fallback;
}

bool setup_gpu(Device& d, const DeviceSetup& setup, std::string& error) {
  std::vector<VkPhysicalDevice> devices;
  if (vkEnumeratePhysicalDevices) {
    devices = list_of<VkPhysicalDevice>([&](std::uint32_t* n, VkPhysicalDevice* out) {
      if (vkEnumeratePhysicalDevices(d.instance, n, out) < VK_SUCCESS) *n = 0;
    });
  }
  if (devices.empty()) {
    error = "no Vulkan physical device: the driver loaded but lists no GPU (a remote desktop session or a VM without "
            "GPU passthrough reports that)";
    return false;
  }

  std::vector<GpuCandidate> candidates;
  for (std::uint32_t i = 0; i < devices.size(); ++i) {
    GpuCandidate c;
    c.physical_device = devices[i];
    GpuInfo info;
    info.index = i;
    VkPhysicalDeviceProperties p{};
    vkGetPhysicalDeviceProperties(devices[i], &p);
    p.deviceName[VK_MAX_PHYSICAL_DEVICE_NAME_SIZE - 1] = '\0';
    info.name = p.deviceName;
    info.vendor_id = p.vendorID;
    info.device_id = p.deviceID;
    info.device_type = p.deviceType;
    info.api_version = p.apiVersion;
    info.driver_version = p.driverVersion;
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(devices[i], &memory);
    for (std::uint32_t h = 0; h < memory.memoryHeapCount && h < VK_MAX_MEMORY_HEAPS; ++h)
      if (memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
        info.device_local_bytes = std::max<std::uint64_t>(info.device_local_bytes, memory.memoryHeaps[h].size);

    if (!api_1_3(p.apiVersion)) {
      c.usable = false;
      c.reason = "Vulkan 1.3 not supported";
    }
    if (c.usable) {
      VkPhysicalDeviceVulkan13Features v13{};
      v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
      VkPhysicalDeviceFeatures2 features{};
      features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
      features.pNext = &v13;
      vkGetPhysicalDeviceFeatures2(devices[i], &features);
      if (!v13.dynamicRendering || !v13.synchronization2) {
        c.usable = false;
        c.reason = "dynamic rendering / synchronization2 missing";
      }
    }
    if (c.usable && !setup.headless) {
      const auto extensions = list_of<VkExtensionProperties>([&](std::uint32_t* n, VkExtensionProperties* out) {
        if (vkEnumerateDeviceExtensionProperties(devices[i], nullptr, n, out) < VK_SUCCESS) *n = 0;
      });
      const bool swapchain = std::any_of(extensions.begin(), extensions.end(), [](const VkExtensionProperties& e) {
        return std::strcmp(e.extensionName, VK_KHR_SWAPCHAIN_EXTENSION_NAME) == 0;
      });
      if (!swapchain) {
        c.usable = false;
        c.reason = "no VK_KHR_swapchain";
      }
    }
    if (c.usable) {
      const auto families = list_of<VkQueueFamilyProperties>([&](std::uint32_t* n, VkQueueFamilyProperties* out) {
        vkGetPhysicalDeviceQueueFamilyProperties(devices[i], n, out);
      });
      constexpr VkQueueFlags kWanted = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
      for (std::uint32_t f = 0; f < families.size(); ++f) {
        if ((families[f].queueFlags & kWanted) != kWanted) continue;
        if (!setup.headless) {
          VkBool32 present = VK_FALSE;
          if (!vkGetPhysicalDeviceSurfaceSupportKHR ||
              vkGetPhysicalDeviceSurfaceSupportKHR(devices[i], f, d.surface, &present) != VK_SUCCESS || !present)
            continue;
        }
        c.queue_family = f;
        break;
      }
      if (c.queue_family == ~0u) {
        c.usable = false;
        c.reason = setup.headless ? "no graphics+compute queue" : "no queue family that draws and presents";
      }
    }
    info.usable = c.usable;
    log::message(log::kInfo, kTag, "GPU %u: %s (%s, Vulkan %u.%u.%u, driver 0x%08x, %.1f GiB)%s%s", i,
                 info.name.c_str(), device_type_name(info.device_type), (info.api_version >> 22) & 0x7F,
                 (info.api_version >> 12) & 0x3FF, info.api_version & 0xFFF, info.driver_version,
                 static_cast<double>(info.device_local_bytes) / static_cast<double>(1ull << 30),
                 c.usable ? "" : " NOT USABLE: ", c.usable ? "" : c.reason.c_str());
    d.gpus.push_back(std::move(info));
    candidates.push_back(std::move(c));
  }

  std::vector<GpuChoiceEntry> entries;
  std::vector<std::size_t> usable;
  for (std::size_t i = 0; i < d.gpus.size(); ++i) {
    if (!d.gpus[i].usable) continue;
    entries.push_back({d.gpus[i].name, d.gpus[i].device_type, d.gpus[i].device_local_bytes});
    usable.push_back(i);
  }
  if (entries.empty()) {
    error = "no usable Vulkan 1.3 GPU - ";
    for (std::size_t i = 0; i < d.gpus.size(); ++i) {
      if (i) error += "; ";
      error += d.gpus[i].name + " (Vulkan " + vk_version_string(d.gpus[i].api_version) + "): " + candidates[i].reason;
    }
    error += ". Update the GPU driver; the renderer needs 1.3 with dynamic rendering";
    return false;
  }

  std::string wanted = lower(setup.gpu);
  if (!wanted.empty() && wanted.size() <= 2 && std::isdigit(static_cast<unsigned char>(wanted[0]))) {
    std::size_t index = 0;
    for (char c : wanted) {
      if (!std::isdigit(static_cast<unsigned char>(c))) break;
      index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    const auto at = std::find(usable.begin(), usable.end(), index);
    wanted = at != usable.end() ? std::to_string(at - usable.begin()) : std::string("\x01no-such-gpu");
  }
  bool matched = true;
  const std::size_t position = choose_gpu(entries, wanted.c_str(), &matched);
  d.gpu_override_matched = matched;
  if (!matched)
    log::message(log::kWarn, kTag, "gpu override '%s' matches no usable GPU: using the default", setup.gpu.c_str());
  d.gpu_index = usable[position];
  d.physical_device = candidates[d.gpu_index].physical_device;
  d.queue_family = candidates[d.gpu_index].queue_family;
  log::message(log::kInfo, kTag, "using GPU %zu: %s%s", d.gpu_index, d.gpus[d.gpu_index].name.c_str(),
               !wanted.empty() && matched ? " (override)" : " (default rule)");
  return true;
}

}  // namespace vexa::gfx
