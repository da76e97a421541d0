// The static pipeline cache file of a device with a real window surface on
// lavapipe (run under xvfb-run).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/fs/path_util.h"
#include "device_test_support.h"
#include "video_core/vulkan_common/vulkan_surface.h"
#include "vulkan_test_support.h"

// Last: Xlib's macros would otherwise rewrite names in the headers above.
#include <X11/Xlib.h>

namespace {

using Core::Frontend::WindowSystemType;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
    return common_test::ReadFile(path);
}

std::string FileOf(const std::string& magic, std::uint32_t version, const std::string& blob) {
    std::string text = magic;
    text.append(reinterpret_cast<const char*>(&version), sizeof(version));
    return text + blob;
}

class CacheFileTest : public ::testing::Test {
protected:
    CacheFileTest() {
        display = XOpenDisplay(nullptr);
        if (display != nullptr) {
            window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0);
            XMapWindow(display, window);
            XSync(display, 0);
        }
        cache_dir = dir.path() / "a" / "b";
        setenv("VELM_RI2_NVN_CACHE_DIR", cache_dir.c_str(), 1);
        file = cache_dir / "vulkan_static_pipelines.bin";
    }
    ~CacheFileTest() override {
        if (harness) {
            harness->device.reset();
        }
        surface = {};
        harness.reset();
        if (display != nullptr) {
            XDestroyWindow(display, window);
            XCloseDisplay(display);
        }
    }

    // A device with a surface on the X window; the surface outlives it.
    Vulkan::Device& Make(bool with_surface = true) {
        EXPECT_NE(display, nullptr) << "no X display: run under xvfb-run -a";
        if (harness) {
            harness->device.reset();
        }
        surface = {};
        harness.reset();
        harness = std::make_unique<vulkan_test::LavapipeDeviceHarness>(WindowSystemType::Xlib);
        if (with_surface) {
            Core::Frontend::EmuWindow::NativeWindowInfo info;
            info.type = WindowSystemType::Xlib;
            info.display_connection = display;
            info.render_surface = reinterpret_cast<void*>(static_cast<std::uintptr_t>(window));
            surface = Vulkan::CreateSurface(harness->validated.instance, info);
        }
        vulkan_test::Creations().initial_sizes.clear();
        return harness->Make(with_surface ? *surface : VK_NULL_HANDLE);
    }
    void Destroy() {
        harness->device.reset();
    }
    std::size_t InitialSize() const {
        const auto& sizes = vulkan_test::Creations().initial_sizes;
        return sizes.empty() ? ~std::size_t{0} : sizes.back();
    }

    vulkan_test::LogScope log;
    common_test::TempDir dir;
    fs::path cache_dir;
    fs::path file;
    Display* display = nullptr;
    Window window = 0;
    std::unique_ptr<vulkan_test::LavapipeDeviceHarness> harness;
    Vulkan::vk::SurfaceKHR surface;
};

TEST_F(CacheFileTest, WrittenInNewFoldersAndReadBack) {
    ASSERT_FALSE(fs::exists(cache_dir));
    Make();
    EXPECT_TRUE(fs::is_directory(cache_dir));
    EXPECT_EQ(InitialSize(), 0u);
    Destroy();
    const std::string text = ReadAll(file);
    ASSERT_GE(text.size(), 12u + sizeof(VkPipelineCacheHeaderVersionOne));
    EXPECT_EQ(text.substr(0, 8), "velmstpc");
    std::uint32_t version = 0;
    std::memcpy(&version, text.data() + 8, 4);
    EXPECT_EQ(version, 1u);
    VkPipelineCacheHeaderVersionOne header;
    std::memcpy(&header, text.data() + 12, sizeof(header));
    EXPECT_EQ(header.vendorID, 0x10005u);
    EXPECT_FALSE(fs::exists(fs::path{file} += ".tmp"));

    Make();
    EXPECT_EQ(InitialSize(), text.size() - 12);
    Destroy();
    EXPECT_TRUE(vulkan_test::UnexpectedLayerErrors().empty())
        << vulkan_test::Describe(vulkan_test::UnexpectedLayerErrors());
}

TEST_F(CacheFileTest, ForeignFilesGiveAnEmptyCacheAndAreOverwritten) {
    Make();
    Destroy();
    const std::string good = ReadAll(file);
    const std::string blob = good.substr(12);
    std::string other_uuid = blob;
    other_uuid[16] ^= 0x5a; // first byte of pipelineCacheUUID
    const std::string cases[] = {
        good.substr(0, 11),
        FileOf("velmstpc", 2, blob),
        FileOf("VELMSTPC", 1, blob),
        FileOf("velmstpc", 1, other_uuid),
        FileOf("velmstpc", 1, blob.substr(0, 20)), // shorter than the driver's header
    };
    for (const std::string& contents : cases) {
        common_test::WriteFile(file, contents);
        Make();
        SCOPED_TRACE(contents.size());
        EXPECT_EQ(InitialSize(), 0u);
        Destroy();
        const std::string rewritten = ReadAll(file);
        EXPECT_EQ(rewritten.substr(0, 8), "velmstpc");
        EXPECT_NE(rewritten, contents);
    }
    // Header only: a cache without initial data.
    common_test::WriteFile(file, FileOf("velmstpc", 1, ""));
    Make();
    EXPECT_EQ(InitialSize(), 0u);
    Destroy();
}

TEST_F(CacheFileTest, EmptyVariableMeansTheShaderFolder) {
    setenv("VELM_RI2_NVN_CACHE_DIR", "", 1);
    const fs::path expected =
        Common::FS::GetVelmPath(Common::FS::VelmPath::ShaderDir) / "vulkan_static_pipelines.bin";
    // The shader folder is made one level deep: without the cache folder
    // there is no location, and nothing is written.
    Vulkan::Device& homeless = Make();
    EXPECT_TRUE(homeless.GetStaticPipelineCachePath().empty());
    Destroy();
    EXPECT_FALSE(fs::exists(expected));

    fs::create_directories(Common::FS::GetVelmPath(Common::FS::VelmPath::CacheDir));
    Vulkan::Device& device = Make();
    EXPECT_EQ(device.GetStaticPipelineCachePath(), expected);
    Destroy();
    EXPECT_TRUE(fs::exists(expected));
    EXPECT_FALSE(fs::exists(cache_dir));
}

TEST_F(CacheFileTest, WithoutASurfaceTheFileIsNeverTouched) {
    Make();
    Destroy();
    const std::string before = ReadAll(file);
    const auto stamp = fs::last_write_time(file);
    Make(false);
    EXPECT_EQ(InitialSize(), 0u);
    EXPECT_TRUE(harness->device->GetStaticPipelineCache() != VK_NULL_HANDLE);
    Destroy();
    EXPECT_EQ(ReadAll(file), before);
    EXPECT_EQ(fs::last_write_time(file), stamp);
}

} // namespace
