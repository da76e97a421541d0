// The renderer's Vulkan device on lavapipe with the validation layer, checked
// against what vulkaninfo reports of the same GPU.
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "device_test_support.h"
#include "runtime/support/command_output.h"
#include "standins/standin_controls.h"
#include "vulkan_test_support.h"

namespace {

using vulkan_test::Describe;
using vulkan_test::UnexpectedLayerErrors;

// The device's suitability lines, in the order logged.
std::vector<std::string> SuitabilityLines(const std::string& log) {
    static constexpr const char* kinds[]{"<Info> ", "<Error> "};
    static constexpr const char* prefixes[]{"Device doesn't support extension ",
                                            "Device doesn't support feature ", "Missing required "};
    std::vector<std::string> lines;
    std::istringstream in{log};
    for (std::string line; std::getline(in, line);) {
        if (line.find("Render.Vulkan ") == std::string::npos) {
            continue;
        }
        for (const char* kind : kinds) {
            if (line.find(kind) == std::string::npos) {
                continue;
            }
            for (const char* prefix : prefixes) {
                if (const auto at = line.find(prefix); at != std::string::npos) {
                    lines.push_back(line.substr(at));
                }
            }
        }
    }
    return lines;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in{text};
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(LavapipeRendererDevice, SuitabilityLinesMatchVulkaninfo) {
    common_test::TempDir dir;
    const std::string cwd = dir.path().string();
    // vulkaninfo writes its profile into the working folder.
    const std::string profile = cwd + "/device.json";
    command_output(("cd '" + cwd + "' && env -u DISPLAY -u WAYLAND_DISPLAY vulkaninfo --json -o device.json >/dev/null 2>&1").c_str());
    ASSERT_TRUE(std::filesystem::exists(profile)) << "vulkaninfo gave no profile";
    const std::string script = std::string{KESTRIN_TEST_SOURCE_DIR} + "/predict_device_lines.py";
    const std::vector<std::string> predicted =
        SplitLines(command_output(("python3 '" + script + "' '" + profile + "'").c_str()));
    ASSERT_FALSE(predicted.empty()) << "the script predicted nothing";

    vulkan_test::LogScope log;
    vulkan_test::LavapipeDeviceHarness harness;
    Vulkan::Device& device = harness.Make();
    EXPECT_EQ(SuitabilityLines(log.Text()), predicted);

    EXPECT_GE(device.ApiVersion(), VK_API_VERSION_1_3);
    for (const char* promoted : {"VK_EXT_descriptor_indexing", "VK_EXT_host_query_reset",
                                 "VK_KHR_8bit_storage", "VK_KHR_buffer_device_address",
                                 "VK_KHR_timeline_semaphore", "VK_KHR_vulkan_memory_model",
                                 "VK_EXT_image_robustness", "VK_EXT_shader_demote_to_helper_invocation",
                                 "VK_EXT_subgroup_size_control", "VK_KHR_maintenance4",
                                 "VK_KHR_synchronization2"}) {
        EXPECT_EQ(device.GetEnabledExtensions().count(promoted), 0u) << promoted;
    }
    // Subgroups of 8: size control cannot promise 32, so the shaders may not assume it.
    EXPECT_EQ(device.Properties().subgroup_properties.subgroupSize, 8u);
    EXPECT_TRUE(device.subgroup_may_exceed_32);
    EXPECT_FALSE(device.astc_optimal_supported);
    EXPECT_EQ(device.Features().features.depthBounds, VK_FALSE);
    EXPECT_TRUE(device.GetLogical());
    EXPECT_TRUE(device.HasWorkingTimelineSemaphore());

    // The device's own allocator reads the driver's budget.
    ASSERT_TRUE(device.IsEnabled(Vulkan::Ext::MemoryBudget));
    KmaBudget budgets[VK_MAX_MEMORY_HEAPS]{};
    kmaGetHeapBudgets(device.GetMemoryAllocator(), budgets);
    EXPECT_GT(budgets[0].budget, 0u);
    EXPECT_GT(device.GetDeviceMemoryBudget(), 0u);
    EXPECT_NE(device.GetAllocationPool(0, 0, device.GetMemoryAllocator()), nullptr);

    harness.device.reset();
    EXPECT_TRUE(UnexpectedLayerErrors().empty()) << Describe(UnexpectedLayerErrors());
}

TEST(LavapipeRendererDevice, ToolsAndDriverReport) {
    Settings::holder.gpu_log_level.SetValue(Settings::GpuLogLevel::Errors);
    Settings::holder.gpu_log_driver_debug.SetValue(true);
    vulkan_test::LogScope log;
    vulkan_test::LavapipeDeviceHarness harness;
    Vulkan::Device& device = harness.Make();
    // Core at 1.4: the tool query runs though lavapipe does not list the name.
    ASSERT_TRUE(device.IsEnabled(Vulkan::Ext::ToolingInfo));
    EXPECT_EQ(device.GetEnabledExtensions().count("VK_EXT_tooling_info"), 0u);
    EXPECT_EQ(log.Count("Info", "Attached debugging tool: Khronos Validation Layer"), 1u);
    EXPECT_FALSE(device.renderdoc_attached);
    EXPECT_FALSE(device.nsight_graphics_attached);
    EXPECT_FALSE(device.radeon_profiler_attached);
    EXPECT_FALSE(device.IsValidatedDriverSetup()); // lavapipe is no validated driver

    const std::string calls = vexa::standin::gpu_logger_calls();
    EXPECT_EQ(calls.find("Initialize 1 0\n"), 0u) << calls;
    const auto report_at = calls.find("RecordDriverInfo\n");
    ASSERT_NE(report_at, std::string::npos) << calls;
    const std::string report = calls.substr(report_at + 17);
    EXPECT_NE(report.find("Driver ID: 13\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Vendor ID: 0x10005\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("Qualcomm Proprietary Extensions:"), std::string::npos);
    EXPECT_NE(report.find("\nStandard Extensions:\n  - VK_"), std::string::npos);
    const std::string last = "\nTotal Extensions Loaded: " +
                             std::to_string(device.GetEnabledExtensions().size()) + "\n";
    ASSERT_GE(report.size(), last.size());
    EXPECT_EQ(report.substr(report.size() - last.size()), last);
    harness.device.reset();
    EXPECT_NE(vexa::standin::gpu_logger_calls().find("Shutdown\n"), std::string::npos);
    EXPECT_TRUE(UnexpectedLayerErrors().empty()) << Describe(UnexpectedLayerErrors());
}

} // namespace
