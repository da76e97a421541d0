#pragma once
// Bring-up on the system loader with the Khronos validation layer; its error
// messages are counted so a test can fail on them.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "video_core/vulkan_common/vulkan_instance.h"
#include "video_core/vulkan_common/vulkan_library.h"
#include "video_core/vulkan_common/vulkan_wrapper.h"

namespace vulkan_test {

struct ValidationLog {
    std::atomic<int> errors{0};
    std::mutex mutex;
    std::string first_error;
};

inline VKAPI_ATTR VkBool32 VKAPI_CALL OnValidationMessage(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        auto* log = static_cast<ValidationLog*>(user);
        std::lock_guard lock{log->mutex};
        if (log->errors++ == 0 && data != nullptr && data->pMessage != nullptr) {
            log->first_error = data->pMessage;
        }
    }
    return VK_FALSE;
}

// The layer reports what happens inside vkCreateInstance, before any
// messenger exists, on standard output: that output is kept here.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        saved = ::dup(1);
        file = std::tmpfile();
        ::dup2(::fileno(file), 1);
    }
    ~StdoutCapture() {
        Stop();
        std::fclose(file);
    }
    std::string Stop() {
        if (saved >= 0) {
            std::fflush(stdout);
            ::dup2(saved, 1);
            ::close(saved);
            saved = -1;
        }
        std::rewind(file);
        std::ostringstream text;
        for (int c; (c = std::fgetc(file)) != EOF;) {
            text.put(static_cast<char>(c));
        }
        return text.str();
    }

private:
    int saved = -1;
    std::FILE* file = nullptr;
};

inline Vulkan::vk::Instance CreateCapturing(const Common::DynamicLibrary& library,
                                            Vulkan::vk::InstanceDispatch& dld,
                                            Core::Frontend::WindowSystemType type,
                                            ValidationLog& log) {
    StdoutCapture capture;
    Vulkan::vk::Instance instance;
    try {
        instance = Vulkan::CreateInstance(library, dld, VK_API_VERSION_1_1, type, true);
    } catch (...) {
        std::fputs(capture.Stop().c_str(), stdout);
        throw;
    }
    const std::string text = capture.Stop();
    std::fputs(text.c_str(), stdout);
    if (text.find("Validation Error") != std::string::npos) {
        log.errors++;
        log.first_error = text;
    }
    return instance;
}

class ValidatedInstance {
public:
    explicit ValidatedInstance(
        Core::Frontend::WindowSystemType type = Core::Frontend::WindowSystemType::Headless)
        : library{Vulkan::OpenLibrary()},
          instance{CreateCapturing(*library, dld, type, validation)} {
        const VkDebugUtilsMessengerCreateInfoEXT ci{
            .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT,
            .pNext = nullptr,
            .flags = 0,
            .messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT |
                               VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT,
            .messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT,
            .pfnUserCallback = &OnValidationMessage,
            .pUserData = &validation,
        };
        messenger = instance.CreateDebugUtilsMessenger(ci);
    }
    ~ValidatedInstance() {
        messenger.reset();
    }

    int Errors() {
        return validation.errors.load();
    }
    std::string FirstError() {
        std::lock_guard lock{validation.mutex};
        return validation.first_error;
    }

    ValidationLog validation;
    std::shared_ptr<Common::DynamicLibrary> library;
    Vulkan::vk::InstanceDispatch dld;
    Vulkan::vk::Instance instance;
    Vulkan::vk::DebugUtilsMessenger messenger;
};

} // namespace vulkan_test
