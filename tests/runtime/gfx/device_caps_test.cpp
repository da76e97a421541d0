// Extension choice and capability flags: a table over made-up GPUs, and the
// real device on lavapipe compared with what vulkaninfo reports.
#include "gfx/device_caps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "config/settings.h"
#include "gfx/device.h"
#include "runtime/gfx/device_fixture.h"
#include "runtime/kernel/log_capture.h"
#include "runtime/support/command_output.h"
#include "runtime/window/test_window.h"
#include "window/platform.h"

namespace {

using vexa::gfx::CapsProbe;
using vexa::gfx::Device;
using vexa::gfx::FeatureChain;

// A made-up GPU: its extension names and what it reports for a few fields.
struct FakeGpu {
  std::vector<std::string> extensions;
  bool present_id = true;
  bool robust_buffer_access2 = true;
  bool independent_interpolation = true;
  bool pipeline_robustness = true;
  bool bias_control = true;
};

// Every structure type the feature query saw, in chain order.
CapsProbe probe_of(const FakeGpu& gpu, std::vector<VkStructureType>* seen) {
  CapsProbe p;
  p.extensions = gpu.extensions;
  p.features = [gpu, seen](VkPhysicalDeviceFeatures2* f) {
    f->features.robustBufferAccess = VK_TRUE;
    f->features.textureCompressionBC = VK_TRUE;
    for (auto* s = static_cast<VkBaseOutStructure*>(f->pNext); s; s = s->pNext) {
      if (seen) seen->push_back(s->sType);
      switch (static_cast<std::int64_t>(s->sType)) {
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR:
          reinterpret_cast<VkPhysicalDevicePresentIdFeaturesKHR*>(s)->presentId = gpu.present_id;
          break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT:
          reinterpret_cast<VkPhysicalDeviceRobustness2FeaturesEXT*>(s)->robustBufferAccess2 = gpu.robust_buffer_access2;
          break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_ROBUSTNESS_FEATURES_EXT:
          reinterpret_cast<VkPhysicalDevicePipelineRobustnessFeaturesEXT*>(s)->pipelineRobustness =
              gpu.pipeline_robustness;
          break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT:
          reinterpret_cast<VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT*>(s)->graphicsPipelineLibrary = VK_TRUE;
          break;
        case vexa::gfx::kStypeDepthBiasControlFeatures: {
          auto* b = reinterpret_cast<vexa::gfx::DepthBiasControlFeatures*>(s);
          b->depthBiasControl = b->leastRepresentableValueForceUnormRepresentation = gpu.bias_control;
          break;
        }
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES:
          reinterpret_cast<VkPhysicalDeviceVulkan13Features*>(s)->robustImageAccess = VK_TRUE;
          break;
        default:
          break;
      }
    }
  };
  p.properties = [gpu](VkPhysicalDeviceProperties2* props) {
    for (auto* s = static_cast<VkBaseOutStructure*>(props->pNext); s; s = s->pNext)
      if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_PROPERTIES_EXT) {
        auto* g = reinterpret_cast<VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT*>(s);
        g->graphicsPipelineLibraryFastLinking = VK_TRUE;
        g->graphicsPipelineLibraryIndependentInterpolationDecoration = gpu.independent_interpolation;
      }
  };
  return p;
}

bool enabled(const Device& d, const char* name) {
  return std::any_of(d.enabled_extensions.begin(), d.enabled_extensions.end(),
                     [&](const char* e) { return std::strcmp(e, name) == 0; });
}

TEST(DeviceCaps, ExtensionRulesOverMadeUpGpus) {
  struct Case {
    const char* what;
    FakeGpu gpu;
    bool headless, bias_setting;
    std::vector<const char*> on, off;
    std::map<std::string, int> flags;
  };
  const std::vector<Case> cases = {
      {"low latency needs present id",
       {{"VK_NV_low_latency2", "VK_EXT_hdr_metadata"}},
       false, false, {"VK_EXT_hdr_metadata"}, {"VK_NV_low_latency2"}, {{"low_latency2", 0}, {"hdr_metadata", 1}}},
      {"low latency with present id",
       {{"VK_KHR_present_id", "VK_NV_low_latency2"}},
       false, false, {"VK_KHR_present_id", "VK_NV_low_latency2"}, {}, {{"low_latency2", 1}, {"present_id", 1}}},
      {"present id listed but its feature off",
       {{"VK_KHR_present_id", "VK_NV_low_latency2"}, false},
       false, false, {"VK_KHR_present_id", "VK_NV_low_latency2"}, {}, {{"low_latency2", 0}, {"present_id", 0}}},
      {"headless leaves the window rows out",
       {{"VK_EXT_hdr_metadata", "VK_KHR_present_id", "VK_NV_low_latency2", "VK_AMD_anti_lag", "VK_KHR_swapchain"}},
       true, false, {},
       {"VK_EXT_hdr_metadata", "VK_KHR_present_id", "VK_NV_low_latency2", "VK_AMD_anti_lag", "VK_KHR_swapchain"},
       {{"hdr_metadata", 0}, {"present_id", 0}, {"low_latency2", 0}, {"anti_lag", 0}}},
      {"robustness2 alone is never enabled",
       {{"VK_EXT_robustness2"}},
       true, false, {}, {"VK_EXT_robustness2"}, {{"ubo_robustness", 0}}},
      {"robustness2 with pipeline robustness",
       {{"VK_EXT_robustness2", "VK_EXT_pipeline_robustness"}},
       true, false, {"VK_EXT_pipeline_robustness", "VK_EXT_robustness2"}, {}, {{"ubo_robustness", 2}}},
      {"robustness2 without robustBufferAccess2",
       {{"VK_EXT_robustness2", "VK_EXT_pipeline_robustness"}, true, false},
       true, false, {"VK_EXT_pipeline_robustness"}, {"VK_EXT_robustness2"}, {{"ubo_robustness", 1}}},
      {"pipeline robustness not reported",
       {{"VK_EXT_pipeline_robustness"}, true, true, true, false},
       true, false, {"VK_EXT_pipeline_robustness"}, {}, {{"ubo_robustness", 0}}},
      {"depth bias control needs the setting",
       {{"VK_EXT_depth_bias_control"}},
       true, false, {}, {"VK_EXT_depth_bias_control"}, {{"depth_bias_force_unorm", 0}}},
      {"depth bias control with the setting",
       {{"VK_EXT_depth_bias_control"}},
       true, true, {"VK_EXT_depth_bias_control"}, {}, {{"depth_bias_force_unorm", 1}}},
      {"pipeline libraries without independent interpolation",
       {{"VK_EXT_graphics_pipeline_library", "VK_KHR_pipeline_library"}, true, true, false},
       true, false, {"VK_EXT_graphics_pipeline_library", "VK_KHR_pipeline_library"}, {},
       {{"graphics_pipeline_library", 0}}},
      {"pipeline libraries with independent interpolation",
       {{"VK_EXT_graphics_pipeline_library", "VK_KHR_pipeline_library"}},
       true, false, {"VK_EXT_graphics_pipeline_library", "VK_KHR_pipeline_library"}, {},
       {{"graphics_pipeline_library", 1}}},
      {"graphics pipeline library needs pipeline library",
       {{"VK_EXT_graphics_pipeline_library"}},
       true, false, {}, {"VK_EXT_graphics_pipeline_library"}, {{"graphics_pipeline_library", 0}}},
      {"the KHR uint8 name when the EXT one is missing",
       {{"VK_KHR_index_type_uint8"}},
       true, false, {"VK_KHR_index_type_uint8"}, {}, {}},
      {"full screen exclusive is never enabled",
       {{"VK_EXT_full_screen_exclusive", "VK_KHR_swapchain"}},
       false, false, {"VK_KHR_swapchain"}, {"VK_EXT_full_screen_exclusive"}, {{"full_screen_exclusive", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    Device d;
    FeatureChain chain;
    std::vector<VkStructureType> seen;
    vexa::gfx::decide_capabilities(d, probe_of(c.gpu, &seen), c.headless, c.bias_setting, chain);
    for (const char* e : c.on) EXPECT_TRUE(enabled(d, e)) << e;
    for (const char* e : c.off) EXPECT_FALSE(enabled(d, e)) << e;
    const std::map<std::string, int> actual = {
        {"low_latency2", d.low_latency2},   {"present_id", d.present_id},
        {"hdr_metadata", d.hdr_metadata},   {"anti_lag", d.anti_lag},
        {"ubo_robustness", static_cast<int>(d.ubo_robustness)},
        {"depth_bias_force_unorm", d.depth_bias_force_unorm},
        {"graphics_pipeline_library", d.graphics_pipeline_library},
        {"full_screen_exclusive", d.full_screen_exclusive}};
    for (const auto& [flag, value] : c.flags) EXPECT_EQ(actual.at(flag), value) << flag;
    // The robustness2 structure never reaches the device's chain.
    for (auto* s = static_cast<VkBaseOutStructure*>(chain.features2.pNext); s; s = s->pNext)
      EXPECT_NE(s->sType, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT);
    // Reported robustness is overridden; synchronization2 and dynamic rendering forced on.
    EXPECT_EQ(chain.features2.features.robustBufferAccess, VK_FALSE);
    EXPECT_EQ(chain.v13.robustImageAccess, VK_FALSE);
    EXPECT_EQ(chain.v13.synchronization2, VK_TRUE);
    EXPECT_EQ(chain.v13.dynamicRendering, VK_TRUE);
    EXPECT_EQ(d.texture_bc, 1);
    if (enabled(d, "VK_EXT_graphics_pipeline_library"))
      EXPECT_EQ(log.count("pipeline libraries: fast linking 1, independent interpolation decoration "), 1u);
  }
}

// An extension newer than the validation layer stays off while it runs.
TEST(DeviceCaps, StructuresTheLayerCannotKnowStayOffUnderValidation) {
  LogCapture log;
  FakeGpu gpu{{"VK_EXT_dynamic_rendering_unused_attachments", "VK_EXT_custom_border_color"}};
  Device d;
  FeatureChain chain;
  CapsProbe probe = probe_of(gpu, nullptr);
  probe.validation_layer_patch = VK_HEADER_VERSION;
  vexa::gfx::decide_capabilities(d, probe, true, false, chain);
  EXPECT_FALSE(enabled(d, "VK_EXT_dynamic_rendering_unused_attachments"));
  EXPECT_TRUE(enabled(d, "VK_EXT_custom_border_color"));
  EXPECT_EQ(log.count("VK_EXT_dynamic_rendering_unused_attachments left off"), 1u);
  Device fresh;
  FeatureChain chain2;
  probe.validation_layer_patch = 0;
  vexa::gfx::decide_capabilities(fresh, probe, true, false, chain2);
  EXPECT_TRUE(enabled(fresh, "VK_EXT_dynamic_rendering_unused_attachments"));
}

// --- The real device against vulkaninfo --------------------------------------

// "name = value" and extension names from vulkaninfo's text output.
struct VulkanInfo {
  std::string text;
  std::string value(const std::string& key) const {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      const auto start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
      const auto rest = line.find_first_not_of(' ', start + key.size());
      if (rest == std::string::npos || line[rest] != '=') continue;
      return line.substr(line.find_first_not_of(' ', rest + 1));
    }
    return {};
  }
  int flag(const std::string& key) const { return value(key) == "true" ? 1 : 0; }
  bool listed(const std::string& ext) const { return text.find("\t" + ext + " ") != std::string::npos; }
  std::uint32_t stage_bits(const std::string& key) const {
    const auto at = text.find(key + ": count = ");
    if (at == std::string::npos) return 0;
    std::istringstream in(text.substr(text.find('\n', at) + 1));
    std::string line;
    std::uint32_t bits = 0;
    const std::map<std::string, std::uint32_t> names = {
        {"SHADER_STAGE_VERTEX_BIT", 0x1}, {"SHADER_STAGE_GEOMETRY_BIT", 0x8}, {"SHADER_STAGE_FRAGMENT_BIT", 0x10},
        {"SHADER_STAGE_COMPUTE_BIT", 0x20}, {"SHADER_STAGE_TASK_BIT_EXT", 0x40}, {"SHADER_STAGE_MESH_BIT_EXT", 0x80}};
    while (std::getline(in, line) && line.rfind("\t\t", 0) == 0) {
      const auto name = line.substr(2);
      if (names.count(name)) bits |= names.at(name);
    }
    return bits;
  }
};

std::string text_of(LogCapture& log, const std::string& start) {
  for (const auto& l : log.lines())
    if (LogCapture::text(l).rfind(start, 0) == 0) return LogCapture::text(l);
  return {};
}

TEST(DeviceCapsOnLavapipe, LinesMatchVulkaninfo) {
  const VulkanInfo vi{vulkaninfo_output("", "geometryShader")};
  ASSERT_FALSE(vi.value("geometryShader").empty()) << "vulkaninfo gave no feature list";
  LogCapture log;
  auto device = lavapipe_device();
  ASSERT_TRUE(device);
  expect_no_validation_errors(*device);
  const std::string gpu = device->properties.deviceName;

  char expected[1024];
  std::snprintf(expected, sizeof expected, "texture compression on this GPU: BC %s, ASTC-LDR %s, ETC2 %s",
                vi.flag("textureCompressionBC") ? "yes" : "no", vi.flag("textureCompressionASTC_LDR") ? "yes" : "no",
                vi.flag("textureCompressionETC2") ? "yes" : "no");
  EXPECT_EQ(text_of(log, "texture compression"), expected);
  EXPECT_EQ(text_of(log, "texture compression").rfind("texture compression on this GPU: BC yes, ASTC-LDR no, ETC2 ", 0), 0u);

  const int pipeline_robustness =
      vi.listed("VK_EXT_pipeline_robustness") && vi.flag("pipelineRobustness")
          ? (vi.listed("VK_EXT_robustness2") && vi.flag("robustBufferAccess2") ? 2 : 1)
          : 0;
  std::snprintf(expected, sizeof expected,
                "features: geometry %d float64 %d int64 %d dualSrc %d logicOp %d multiViewport %d drawParams %d "
                "descIndexing %d interlock %d depthClipControl %d depthBiasForceUnorm %d customBorder %d "
                "hostMemImport %d pushDesc %d uboRobustness %d deviceFault %d diagCheckpoints %d",
                vi.flag("geometryShader"), vi.flag("shaderFloat64"), vi.flag("shaderInt64"), vi.flag("dualSrcBlend"),
                vi.flag("logicOp"), vi.flag("multiViewport"), vi.flag("shaderDrawParameters"),
                vi.flag("descriptorIndexing") && vi.flag("shaderSampledImageArrayNonUniformIndexing"),
                vi.listed("VK_EXT_fragment_shader_interlock") && vi.flag("fragmentShaderPixelInterlock"),
                vi.listed("VK_EXT_depth_clip_control") && vi.flag("depthClipControl"), 0,
                vi.listed("VK_EXT_custom_border_color") && vi.flag("customBorderColors") &&
                    vi.flag("customBorderColorWithoutFormat"),
                vi.listed("VK_EXT_external_memory_host") ? 1 : 0, vi.listed("VK_KHR_push_descriptor") ? 1 : 0,
                pipeline_robustness, vi.listed("VK_EXT_device_fault") && vi.flag("deviceFault"),
                vi.listed("VK_NV_device_diagnostic_checkpoints") ? 1 : 0);
  EXPECT_EQ(text_of(log, "features: "), expected);

  std::snprintf(expected, sizeof expected,
                "subgroup: native %s, range %s..%s, required stages 0x%x, size control %d, full compute %d, max "
                "workgroup subgroups %s",
                vi.value("subgroupSize").c_str(), vi.value("minSubgroupSize").c_str(),
                vi.value("maxSubgroupSize").c_str(), vi.stage_bits("requiredSubgroupSizeStages"),
                vi.flag("subgroupSizeControl"), vi.flag("computeFullSubgroups"),
                vi.value("maxComputeWorkgroupSubgroups").c_str());
  EXPECT_EQ(text_of(log, "subgroup: "), expected);

  // Robust buffer access is reported by lavapipe but never enabled; headless
  // never gets the window rows.
  EXPECT_EQ(vi.flag("robustBufferAccess"), 1);
  for (const char* e : {"VK_KHR_swapchain", "VK_EXT_hdr_metadata", "VK_KHR_present_id", "VK_NV_low_latency2",
                        "VK_AMD_anti_lag", "VK_EXT_full_screen_exclusive"})
    EXPECT_FALSE(enabled(*device, e)) << e;
  EXPECT_EQ(device->hdr_metadata + device->present_id + device->low_latency2 + device->anti_lag, 0);
  EXPECT_EQ(device->max_memory_allocation_count, device->properties.limits.maxMemoryAllocationCount);
  EXPECT_NE(device->queue, VK_NULL_HANDLE);
  EXPECT_NE(device->allocator, nullptr);
  EXPECT_EQ(text_of(log, "device ready: "), "device ready: " + gpu + ", queue family 0, validation on, headless");
}

TEST(DeviceCapsOnLavapipe, ReadyLineNamesValidationAndTheSurface) {
  {
    LogCapture log;
    auto device = lavapipe_device(1, 0);
    ASSERT_TRUE(device);
    const std::string line = text_of(log, "device ready: ");
    EXPECT_EQ(line.rfind("device ready: llvmpipe", 0), 0u) << line;
    EXPECT_NE(line.find(", queue family 0, validation off, headless"), std::string::npos) << line;
  }
  vexa::platform::WindowOptions window;
  window.hidden = true;
  window.width = 64;
  window.height = 64;
  ASSERT_TRUE(open_test_window(window)) << "needs a display (xvfb-run)";
  {
    LogCapture log;
    auto device = lavapipe_device(0, 1);
    ASSERT_TRUE(device);
    EXPECT_TRUE(enabled(*device, "VK_KHR_swapchain"));
    const std::string line = text_of(log, "device ready: ");
    EXPECT_NE(line.find(", validation on, window surface"), std::string::npos) << line;
    expect_no_validation_errors(*device);
  }
  vexa::platform::shutdown();
}

}  // namespace
