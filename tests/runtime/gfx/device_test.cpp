#include "gfx/device.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.h"
#include "window/platform.h"
#include "gfx/vk_instance.h"
#include "runtime/window/test_window.h"
#include "runtime/kernel/log_capture.h"
#include "runtime/support/command_output.h"

namespace {

using vexa::gfx::Device;
using vexa::gfx::DeviceOptions;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

DeviceOptions headless(int validation = 1) {
  DeviceOptions o;
  o.headless = 1;
  o.validation = validation;
  return o;
}

// Validation errors are failures; the count lives in the device's side record.
void expect_clean(const Device& d) {
  EXPECT_EQ(d.side_state->validation_errors.load(), 0u) << d.side_state->first_validation_error;
}

TEST(DeviceOnLavapipe, HeadlessWithValidationChoosesTheCpuDevice) {
  LogCapture log;
  std::string error;
  auto device = Device::create(headless(), &error);
  ASSERT_TRUE(device) << error;
  EXPECT_NE(device->instance, VK_NULL_HANDLE);
  EXPECT_TRUE(device->validation);
  EXPECT_TRUE(device->debug_messenger);
  EXPECT_EQ(device->debug_utils, 1);
  EXPECT_NE(device->messenger, VK_NULL_HANDLE);
  EXPECT_EQ(device->surface, VK_NULL_HANDLE);
  EXPECT_EQ(device->swapchain_colorspace, 0);  // headless: no window extensions
  EXPECT_NE(device->physical_device, VK_NULL_HANDLE);
  ASSERT_EQ(device->gpus.size(), 1u);
  EXPECT_EQ(device->gpu_index, 0u);
  EXPECT_TRUE(device->gpu_override_matched);
  const auto& gpu = device->gpus[0];
  EXPECT_TRUE(gpu.usable);
  EXPECT_EQ(gpu.device_type, VK_PHYSICAL_DEVICE_TYPE_CPU);

  // The line shows what vulkaninfo reports for the same driver.
  const std::string info = vulkaninfo_output("--summary", "apiVersion");
  const auto at = info.find("apiVersion");
  ASSERT_NE(at, std::string::npos) << info;
  const auto eq = info.find("= ", at);
  const std::string api = info.substr(eq + 2, info.find_first_of(" \n", eq + 2) - (eq + 2));
  EXPECT_EQ(api, vexa::gfx::vk_version_string(gpu.api_version));
  std::vector<std::string> lines;
  for (const auto& l : log.lines())
    if (LogCapture::text(l).rfind("GPU 0: llvmpipe", 0) == 0) lines.push_back(LogCapture::text(l));
  ASSERT_EQ(lines.size(), 1u);
  const std::string line = lines[0];
  EXPECT_NE(line.find(" (cpu, Vulkan " + api + ", driver 0x"), std::string::npos) << line;
  EXPECT_EQ(line.find("NOT USABLE"), std::string::npos);
  EXPECT_TRUE(log.has_text("using GPU 0: " + gpu.name + " (default rule)"));
  expect_clean(*device);
}

TEST(DeviceOnLavapipe, SettingsChooseValidationAndTheOverride) {
  LogCapture log;
  vexa::config::load_text("[gfx]\nvalidation = off\nheadless = 1\ngpu = LLVM\n");
  DeviceOptions o;  // every field from the settings
  std::string error;
  auto device = Device::create(o, &error);
  ASSERT_TRUE(device) << error;
  EXPECT_FALSE(device->validation);
  EXPECT_EQ(device->messenger, VK_NULL_HANDLE);
  EXPECT_TRUE(device->gpu_override_matched);
  EXPECT_EQ(log.count(" (override)"), 1u);

  // An index override naming no GPU: warning, default rule.
  LogCapture second;
  o.gpu = "1";
  auto other = Device::create(o, &error);
  ASSERT_TRUE(other) << error;
  EXPECT_FALSE(other->gpu_override_matched);
  EXPECT_TRUE(second.has_text("gpu override '1' matches no usable GPU: using the default"));
  EXPECT_EQ(second.count("(default rule)"), 1u);
}

TEST(DeviceFailures, NoDriverIsDiagnosed) {
  LogCapture log;
  ScopedEnv icd("VK_ICD_FILENAMES", "/nonexistent.json");
  std::string error;
  EXPECT_FALSE(Device::create(headless(0), &error));
  const std::string expected =
      "vkCreateInstance failed (VK_ERROR_INCOMPATIBLE_DRIVER, -9), and no driver accepted even a Vulkan 1.0 instance "
      "(VK_ERROR_INCOMPATIBLE_DRIVER): this build needs Vulkan 1.3, so install the newest GPU driver for that device";
  EXPECT_EQ(error, expected);
  EXPECT_TRUE(log.has_text("device creation failed: " + expected));
}

TEST(DeviceFailures, WindowModeNeedsAWindow) {
  LogCapture log;
  DeviceOptions o = headless(0);
  o.headless = 0;
  EXPECT_FALSE(Device::create(o, nullptr));
  EXPECT_TRUE(log.has_text("device creation failed: no platform window: create one (platform::create_window) or run headless"));
}

TEST(DeviceFailures, MissingValidationLayerIsOneWarning) {
  LogCapture log;
  const std::filesystem::path empty = std::filesystem::temp_directory_path() / ("gfx-layers-" + std::to_string(getpid()));
  std::filesystem::create_directories(empty);
  std::string error;
  std::unique_ptr<Device> device;
  {
    ScopedEnv layers("VK_LAYER_PATH", empty.c_str());
    device = Device::create(headless(1), &error);
  }
  std::filesystem::remove_all(empty);
  ASSERT_TRUE(device) << error;
  EXPECT_EQ(log.count("validation requested but VK_LAYER_KHRONOS_validation is not installed (Vulkan SDK): continuing without"), 1u);
  EXPECT_EQ(log.count("validation requested"), 1u);
  EXPECT_FALSE(device->validation);
  EXPECT_FALSE(device->debug_messenger);
  EXPECT_EQ(device->messenger, VK_NULL_HANDLE);
  EXPECT_EQ(device->debug_utils, 1);  // still enabled when listed
}

TEST(DeviceWindow, SurfaceComesFromThePlatformWindow) {
  vexa::platform::WindowOptions window;
  window.width = 320;
  window.height = 200;
  window.hidden = true;
  ASSERT_TRUE(open_test_window(window)) << "needs a display (xvfb-run)";
  LogCapture log;
  DeviceOptions o = headless(1);
  o.headless = 0;
  std::string error;
  {
    auto device = Device::create(o, &error);
    ASSERT_TRUE(device) << error;
    EXPECT_NE(device->surface, VK_NULL_HANDLE);
    EXPECT_TRUE(device->surface_from_platform);
    EXPECT_EQ(device->swapchain_colorspace, 1);  // lavapipe lists it
    EXPECT_TRUE(device->gpus[0].usable);
    expect_clean(*device);
  }
  vexa::platform::shutdown();
}

TEST(DeviceWindow, PlatformSurfaceCallsCheckTheirArguments) {
  vexa::platform::WindowOptions window;
  window.hidden = true;
  window.width = 64;
  window.height = 64;
  ASSERT_TRUE(open_test_window(window));
  std::uint32_t count = 99;
  const char* const* names = vexa::platform::load_vulkan(&count);
  ASSERT_NE(names, nullptr);
  ASSERT_GE(count, 2u);
  bool surface = false;
  for (std::uint32_t i = 0; i < count; ++i) surface |= std::strcmp(names[i], "VK_KHR_surface") == 0;
  EXPECT_TRUE(surface);
  EXPECT_FALSE(vexa::platform::create_vulkan_surface(VK_NULL_HANDLE, nullptr));
  vexa::platform::destroy_vulkan_surface(VK_NULL_HANDLE, VK_NULL_HANDLE);
  vexa::platform::shutdown();
}

// --- A loader of the tests' own in front of the real one ---------------------

struct Fake {
  PFN_vkGetInstanceProcAddr real = nullptr;
  bool hide_version = false;
  std::uint32_t version = 0;  // non-zero: what vkEnumerateInstanceVersion answers
  bool refuse_1_3 = false;
  // Listed GPUs: 'r' the real lavapipe device, 'o' an old Vulkan 1.2 device.
  std::string gpus;
};
Fake g_fake;
const VkPhysicalDevice kOld = reinterpret_cast<VkPhysicalDevice>(static_cast<std::uintptr_t>(0x0DD));

template <typename F>
F real(VkInstance instance, const char* name) {
  return reinterpret_cast<F>(g_fake.real(instance, name));
}

VkInstance g_last_instance = VK_NULL_HANDLE;

VKAPI_ATTR VkResult VKAPI_CALL fake_version(std::uint32_t* v) {
  *v = g_fake.version;
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_create(const VkInstanceCreateInfo* info, const VkAllocationCallbacks* a,
                                           VkInstance* out) {
  if (g_fake.refuse_1_3 && info->pApplicationInfo && info->pApplicationInfo->apiVersion >= VK_API_VERSION_1_3)
    return VK_ERROR_INCOMPATIBLE_DRIVER;
  const VkResult r = real<PFN_vkCreateInstance>(nullptr, "vkCreateInstance")(info, a, out);
  if (r == VK_SUCCESS) g_last_instance = *out;
  return r;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_enumerate(VkInstance instance, std::uint32_t* n, VkPhysicalDevice* out) {
  std::uint32_t count = 1;
  VkPhysicalDevice lavapipe = VK_NULL_HANDLE;
  real<PFN_vkEnumeratePhysicalDevices>(instance, "vkEnumeratePhysicalDevices")(instance, &count, &lavapipe);
  if (!out) {
    *n = static_cast<std::uint32_t>(g_fake.gpus.size());
    return VK_SUCCESS;
  }
  const std::uint32_t m = std::min<std::uint32_t>(*n, static_cast<std::uint32_t>(g_fake.gpus.size()));
  for (std::uint32_t i = 0; i < m; ++i) out[i] = g_fake.gpus[i] == 'r' ? lavapipe : kOld;
  *n = m;
  return m < g_fake.gpus.size() ? VK_INCOMPLETE : VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_properties(VkPhysicalDevice pd, VkPhysicalDeviceProperties* p) {
  if (pd != kOld) return real<PFN_vkGetPhysicalDeviceProperties>(g_last_instance, "vkGetPhysicalDeviceProperties")(pd, p);
  *p = VkPhysicalDeviceProperties{};
  p->apiVersion = VK_API_VERSION_1_2;
  p->vendorID = 0x10DE;
  p->driverVersion = (535u << 22) | (98u << 14) | (1u << 6) | 2u;
  p->deviceType = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  std::strcpy(p->deviceName, "Old Discrete");
}
VKAPI_ATTR void VKAPI_CALL fake_memory(VkPhysicalDevice pd, VkPhysicalDeviceMemoryProperties* m) {
  if (pd != kOld)
    return real<PFN_vkGetPhysicalDeviceMemoryProperties>(g_last_instance, "vkGetPhysicalDeviceMemoryProperties")(pd, m);
  *m = VkPhysicalDeviceMemoryProperties{};
  m->memoryHeapCount = 2;
  m->memoryHeaps[0] = {8ull << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  m->memoryHeaps[1] = {16ull << 30, 0};
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_gipa(VkInstance instance, const char* name) {
  const auto is = [&](const char* n) { return std::strcmp(name, n) == 0; };
  if (is("vkEnumerateInstanceVersion")) {
    if (g_fake.hide_version) return nullptr;
    if (g_fake.version) return reinterpret_cast<PFN_vkVoidFunction>(&fake_version);
  }
  if (is("vkCreateInstance")) return reinterpret_cast<PFN_vkVoidFunction>(&fake_create);
  if (!g_fake.gpus.empty()) {
    if (is("vkEnumeratePhysicalDevices")) return reinterpret_cast<PFN_vkVoidFunction>(&fake_enumerate);
    if (is("vkGetPhysicalDeviceProperties")) return reinterpret_cast<PFN_vkVoidFunction>(&fake_properties);
    if (is("vkGetPhysicalDeviceMemoryProperties")) return reinterpret_cast<PFN_vkVoidFunction>(&fake_memory);
  }
  return g_fake.real(instance, name);
}

class FakeLoader : public testing::Test {
 protected:
  void SetUp() override {
    void* library = dlopen("libvulkan.so.1", RTLD_NOW);
    ASSERT_NE(library, nullptr);
    g_fake = Fake{};
    g_fake.real = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(library, "vkGetInstanceProcAddr"));
    ASSERT_NE(g_fake.real, nullptr);
  }
  // Instance and GPU set-up through the fake loader, headless.
  bool run(Device& d, std::string& error, const std::string& gpu = "", bool validation = false) {
    vexa::gfx::DeviceSetup setup;
    setup.app_name = "vexa";
    setup.headless = true;
    setup.validation = validation;
    setup.gpu = gpu;
    return vexa::gfx::setup_instance(d, setup, &fake_gipa, error) && vexa::gfx::setup_gpu(d, setup, error);
  }
  LogCapture log;
};

TEST_F(FakeLoader, OldLoadersAreRefusedWithTheirVersion) {
  struct Case {
    bool hide;
    std::uint32_t version;
    const char* shown;
  };
  for (const Case& c : {Case{true, 0, "1.0.0"}, Case{false, VK_MAKE_API_VERSION(0, 1, 2, 198), "1.2.198"}}) {
    g_fake.hide_version = c.hide;
    g_fake.version = c.version;
    Device d;
    std::string error;
    EXPECT_FALSE(run(d, error));
    EXPECT_EQ(error, std::string("Vulkan 1.3 is required and this machine's Vulkan runtime offers ") + c.shown +
                         ": update the GPU driver (it installs a newer libvulkan.so.1 too)");
    EXPECT_EQ(d.instance, VK_NULL_HANDLE);
  }
}

TEST_F(FakeLoader, AnIncompatibleDriverIsNamedWithItsGpuCount) {
  g_fake.refuse_1_3 = true;
  g_fake.gpus = "orr";
  Device d;
  std::string error;
  EXPECT_FALSE(run(d, error));
  EXPECT_EQ(error,
            "vkCreateInstance failed (VK_ERROR_INCOMPATIBLE_DRIVER, -9), and Old Discrete reports Vulkan 1.2.0 (driver "
            "535.98.1.2), the first of 3 GPUs: this build needs Vulkan 1.3, so install the newest GPU driver for that "
            "device");
}

TEST_F(FakeLoader, UnusableGpusAreLoggedAndSkipped) {
  g_fake.gpus = "or";
  Device d;
  std::string error;
  ASSERT_TRUE(run(d, error, "1")) << error;  // GPU 1 is usable: position 0 of the usable list
  ASSERT_EQ(d.gpus.size(), 2u);
  EXPECT_FALSE(d.gpus[0].usable);
  EXPECT_EQ(d.gpus[0].device_local_bytes, 8ull << 30);  // the largest device-local heap only
  EXPECT_TRUE(log.has_text("GPU 0: Old Discrete (discrete, Vulkan 1.2.0, driver 0x85d88042, 8.0 GiB) NOT USABLE: "
                           "Vulkan 1.3 not supported"));
  EXPECT_EQ(d.gpu_index, 1u);
  EXPECT_TRUE(d.gpu_override_matched);
  EXPECT_EQ(log.count(" (override)"), 1u);
}

TEST_F(FakeLoader, AnIndexOverrideOfAnUnusableGpuFallsBack) {
  g_fake.gpus = "ro";
  Device d;
  std::string error;
  ASSERT_TRUE(run(d, error, "1")) << error;
  EXPECT_EQ(d.gpu_index, 0u);
  EXPECT_FALSE(d.gpu_override_matched);
  EXPECT_TRUE(log.has_text("gpu override '1' matches no usable GPU: using the default"));
  EXPECT_EQ(log.count("(default rule)"), 1u);
}

TEST_F(FakeLoader, NoUsableGpuListsEachWithItsReason) {
  g_fake.gpus = "oo";
  Device d;
  std::string error;
  EXPECT_FALSE(run(d, error));
  EXPECT_EQ(error,
            "no usable Vulkan 1.3 GPU - Old Discrete (Vulkan 1.2.0): Vulkan 1.3 not supported; Old Discrete (Vulkan "
            "1.2.0): Vulkan 1.3 not supported. Update the GPU driver; the renderer needs 1.3 with dynamic rendering");
}

TEST_F(FakeLoader, AnInterposedLoaderMakesTheSurfaceItselfOrFails) {
  vexa::platform::WindowOptions window;
  window.hidden = true;
  window.width = 64;
  window.height = 64;
  ASSERT_TRUE(open_test_window(window));
  vexa::gfx::DeviceSetup setup;
  setup.app_name = "vexa";
  std::string error;
  {
    Device d;
    // The loader's own entry points stand in for an interposer that lacks
    // the surface call.
    EXPECT_FALSE(vexa::gfx::setup_instance(d, setup, &fake_gipa, error));
    EXPECT_TRUE(d.streamline_loader);
    EXPECT_NE(d.instance, VK_NULL_HANDLE);  // torn down with the device
    EXPECT_EQ(d.surface, VK_NULL_HANDLE);
    EXPECT_FALSE(d.surface_from_platform);
  }
  EXPECT_EQ(error, "missing X11 window properties or interposed surface entry point");
  vexa::platform::shutdown();
}

// --- The messenger and the formatters ---------------------------------------

VkDebugUtilsMessengerCallbackDataEXT message(const char* id, const char* text) {
  VkDebugUtilsMessengerCallbackDataEXT data{};
  data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
  data.pMessageIdName = id;
  data.pMessage = text;
  return data;
}

TEST(DebugMessages, AreCountedByKindAndOnlyTheFirstErrorIsKept) {
  LogCapture log;
  vexa::gfx::DeviceSideState side;
  constexpr auto kError = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  constexpr auto kWarning = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
  constexpr auto kInfo = VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT;
  constexpr auto kVerbose = VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT;
  const char* clip = "VUID-RuntimeSpirv-maxCombinedClipAndCullDistances-00710";
  struct Case {
    VkDebugUtilsMessageSeverityFlagBitsEXT severity;
    const char* id;
    const char* text;
    int errors, warnings, infos, verbose;  // counts after the message
  };
  const Case cases[] = {
      {kError, "Loader Message", "loader says", 0, 0, 1, 0},
      {kError, clip, "stage VK_SHADER_STAGE_GEOMETRY_BIT uses 9", 0, 0, 2, 0},
      {kWarning, clip, "stage VK_SHADER_STAGE_VERTEX_BIT uses 9", 0, 1, 2, 0},
      {kError, "VUID-first", "the first error", 1, 1, 2, 0},
      {kError, "VUID-second", "another error", 2, 1, 2, 0},
      {kInfo, "info-id", "fyi", 2, 1, 3, 0},
      {kVerbose, "verbose-id", "chatter", 2, 1, 3, 1},
      {static_cast<VkDebugUtilsMessageSeverityFlagBitsEXT>(kError | kWarning), nullptr, nullptr, 3, 1, 3, 1},
  };
  for (const Case& c : cases) {
    const auto data = message(c.id, c.text);
    EXPECT_EQ(vexa::gfx::on_debug_message(c.severity, VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data, &side),
              VK_FALSE);
    EXPECT_EQ(side.validation_errors.load(), static_cast<std::uint64_t>(c.errors)) << (c.id ? c.id : "null");
    EXPECT_EQ(side.validation_warnings.load(), static_cast<std::uint64_t>(c.warnings)) << (c.id ? c.id : "null");
    EXPECT_EQ(side.validation_infos.load(), static_cast<std::uint64_t>(c.infos)) << (c.id ? c.id : "null");
    EXPECT_EQ(side.validation_verbose.load(), static_cast<std::uint64_t>(c.verbose)) << (c.id ? c.id : "null");
  }
  EXPECT_EQ(side.first_validation_error, "VUID-first: the first error");
  EXPECT_TRUE(log.has_text(std::string("filtered (validation layers #13414): stage VK_SHADER_STAGE_GEOMETRY_BIT uses 9")));
  EXPECT_TRUE(log.has_text("Loader Message: loader says"));
  EXPECT_TRUE(log.has_text("VUID-second: another error"));
  EXPECT_EQ(vexa::gfx::on_debug_message(kError, 0, nullptr, nullptr), VK_FALSE);  // no record: nothing counted
}

TEST(Formatters, ResultNamesAndVersions) {
  struct Case {
    int result;
    const char* name;
  };
  const Case cases[] = {{-4, "VK_ERROR_DEVICE_LOST"},
                        {1, "VK_NOT_READY"},
                        {5, "VK_INCOMPLETE"},
                        {-13, "VK_ERROR_UNKNOWN"},
                        {-9, "VK_ERROR_INCOMPATIBLE_DRIVER"},
                        {VK_ERROR_OUT_OF_DATE_KHR, "VK_ERROR_OUT_OF_DATE_KHR"},
                        {VK_ERROR_SURFACE_LOST_KHR, "VK_ERROR_SURFACE_LOST_KHR"},
                        {VK_SUBOPTIMAL_KHR, "VK_ERROR_<unnamed>"},
                        {VK_SUCCESS, "VK_ERROR_<unnamed>"},
                        {-1000, "VK_ERROR_<unnamed>"}};
  for (const Case& c : cases) EXPECT_STREQ(vexa::gfx::vk_result_name(c.result), c.name) << c.result;
  EXPECT_EQ(vexa::gfx::vk_version_string(VK_MAKE_API_VERSION(0, 1, 3, 239)), "1.3.239");
  EXPECT_EQ(vexa::gfx::vk_version_string(VK_MAKE_API_VERSION(0, 1, 0, 0)), "1.0.0");
  EXPECT_EQ(vexa::gfx::vk_version_string(0xFFFFFFFFu), "127.1023.4095");
}

}  // namespace
