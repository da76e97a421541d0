#include "video_core/vulkan_common/vulkan_instance.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging/log.h"
#include "video_core/vulkan_common/streamline.h"

namespace Vulkan {

namespace {

bool IsOffered(std::span<const VkExtensionProperties> properties, std::string_view name) {
    return std::ranges::any_of(properties, [name](const VkExtensionProperties& prop) {
        return std::string_view{prop.extensionName,
                                ::strnlen(prop.extensionName, sizeof(prop.extensionName))} == name;
    });
}

// The instance keeps pointers into these names, so they live until the next
// instance is made.
std::vector<std::string>& StreamlineNames() {
    static std::vector<std::string> names;
    return names;
}

std::vector<const char*> RequiredExtensions(std::span<const VkExtensionProperties> properties,
                                            Core::Frontend::WindowSystemType window_type,
                                            bool enable_validation) {
    std::vector<const char*> extensions;
    extensions.reserve(6);
    switch (window_type) {
    case Core::Frontend::WindowSystemType::Headless:
        break;
    case Core::Frontend::WindowSystemType::Windows:
        extensions.push_back("VK_KHR_win32_surface");
        extensions.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
        break;
    case Core::Frontend::WindowSystemType::Xlib:
        extensions.push_back("VK_KHR_xlib_surface");
        extensions.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
        break;
    default:
        LOG_ERROR(Render_Vulkan, "Presentation not supported on this platform");
        extensions.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
        break;
    }
    const auto add_if_offered = [&](const char* name) {
        if (IsOffered(properties, name)) {
            extensions.push_back(name);
        } else {
            LOG_ERROR(Render_Vulkan, "Required instance extension {} is not available", name);
        }
    };
    if (enable_validation) {
        add_if_offered(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }
    // The colour-space extension builds on the surface extension, which a
    // headless list lacks; an instance asking for one without the other is
    // invalid, so the surface extension comes along.
    const bool has_surface = std::ranges::any_of(extensions, [](const char* name) {
        return std::string_view{name} == VK_KHR_SURFACE_EXTENSION_NAME;
    });
    if (has_surface || !IsOffered(properties, VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME)) {
        add_if_offered(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
    } else if (IsOffered(properties, VK_KHR_SURFACE_EXTENSION_NAME)) {
        extensions.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
        extensions.push_back(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
    } else {
        LOG_ERROR(Render_Vulkan, "Required instance extension {} is not available",
                  VK_KHR_SURFACE_EXTENSION_NAME);
    }

    auto& streamline_names = StreamlineNames();
    streamline_names = Streamline::InstanceExtensions();
    for (const std::string& name : streamline_names) {
        const bool listed = std::ranges::any_of(
            extensions, [&name](const char* listed_name) { return name == listed_name; });
        if (!listed && IsOffered(properties, name)) {
            extensions.push_back(name.c_str());
        }
    }
    return extensions;
}

bool AreExtensionsSupported(std::span<const VkExtensionProperties> properties,
                            std::span<const char* const> extensions) {
    for (const char* extension : extensions) {
        if (!IsOffered(properties, extension)) {
            LOG_ERROR(Render_Vulkan, "Required instance extension {} is not available",
                      extension);
            return false;
        }
    }
    return true;
}

void RemoveUnavailableLayers(const vk::InstanceDispatch& dld, std::vector<const char*>& layers) {
    const std::optional layer_properties = vk::EnumerateInstanceLayerProperties(dld);
    if (!layer_properties) {
        LOG_ERROR(Render_Vulkan, "Failed to query layer properties, disabling layers");
        layers.clear();
        return;
    }
    std::erase_if(layers, [&layer_properties](const char* layer) {
        const bool offered = std::ranges::any_of(*layer_properties, [layer](const auto& prop) {
            return std::string_view{prop.layerName, ::strnlen(prop.layerName, sizeof(prop.layerName))} ==
                   layer;
        });
        if (!offered) {
            LOG_ERROR(Render_Vulkan, "Layer {} not available, removing it", layer);
        }
        return !offered;
    });
}

} // namespace

vk::Instance CreateInstance(const Common::DynamicLibrary& library, vk::InstanceDispatch& dld,
                            std::uint32_t required_version,
                            Core::Frontend::WindowSystemType window_type, bool enable_validation) {
    if (!library.IsOpen()) {
        LOG_ERROR(Render_Vulkan, "Vulkan library not available");
        throw vk::Exception(VK_ERROR_INITIALIZATION_FAILED);
    }
    if (!library.GetSymbol("vkGetInstanceProcAddr", &dld.vkGetInstanceProcAddr)) {
        LOG_ERROR(Render_Vulkan, "vkGetInstanceProcAddr not present in Vulkan");
        throw vk::Exception(VK_ERROR_INITIALIZATION_FAILED);
    }
    if (!vk::LoadGlobalEntryPoints(dld)) {
        LOG_ERROR(Render_Vulkan, "Failed to load Vulkan function pointers");
        throw vk::Exception(VK_ERROR_INITIALIZATION_FAILED);
    }
    const std::optional properties = vk::EnumerateInstanceExtensionProperties(dld);
    if (!properties) {
        LOG_ERROR(Render_Vulkan, "Failed to query instance extension properties");
        throw vk::Exception(VK_ERROR_EXTENSION_NOT_PRESENT);
    }
    std::vector<const char*> extensions =
        RequiredExtensions(*properties, window_type, enable_validation);
    if (!AreExtensionsSupported(*properties, extensions)) {
        throw vk::Exception(VK_ERROR_EXTENSION_NOT_PRESENT);
    }
    std::vector<const char*> layers;
    layers.reserve(1);
    if (enable_validation) {
        layers.push_back("VK_LAYER_KHRONOS_validation");
    }
    RemoveUnavailableLayers(dld, layers);

    const std::uint32_t available_version = vk::AvailableVersion(dld);
    if (available_version < required_version) {
        LOG_ERROR(Render_Vulkan, "Vulkan {}.{} is not supported, {}.{} is required",
                  available_version >> 22, (available_version >> 12) & 0x3FF,
                  required_version >> 22, (required_version >> 12) & 0x3FF);
        throw vk::Exception(VK_ERROR_INCOMPATIBLE_DRIVER);
    }
    // Some drivers do slow work in instance creation; it runs on its own
    // thread while this one waits, so the lists and table stay alive.
    vk::Instance instance =
        std::async(std::launch::async, [&] {
            return vk::Instance::Create(layers, extensions, dld);
        }).get();
    if (!vk::LoadInstanceEntryPoints(*instance, dld)) {
        LOG_ERROR(Render_Vulkan, "Failed to load Vulkan instance function pointers");
        instance.reset();
        throw vk::Exception(VK_ERROR_INITIALIZATION_FAILED);
    }
    return instance;
}

} // namespace Vulkan
