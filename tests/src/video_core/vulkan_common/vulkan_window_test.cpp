// The Xlib surface on a real X window (run under xvfb-run).
#include <cstdint>

#include <gtest/gtest.h>

#include "lavapipe_support.h"
#include "video_core/vulkan_common/vulkan_surface.h"
#include "vulkan_test_support.h"

// Last: Xlib's macros would otherwise rewrite names in the headers above.
#include <X11/Xlib.h>

namespace {

using Core::Frontend::WindowSystemType;

class XWindow {
public:
    XWindow() {
        display = XOpenDisplay(nullptr);
        if (display != nullptr) {
            window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 320, 180, 0,
                                         0, 0);
            XMapWindow(display, window);
            XSync(display, 0);
        }
    }
    ~XWindow() {
        if (display != nullptr) {
            XDestroyWindow(display, window);
            XCloseDisplay(display);
        }
    }
    Core::Frontend::EmuWindow::NativeWindowInfo Info(WindowSystemType type) const {
        Core::Frontend::EmuWindow::NativeWindowInfo info;
        info.type = type;
        info.display_connection = display;
        info.render_surface = reinterpret_cast<void*>(static_cast<std::uintptr_t>(window));
        return info;
    }

    Display* display = nullptr;
    Window window = 0;
};

TEST(XlibSurface, CreatedOnAnXWindowAndUsableByLavapipe) {
    XWindow x;
    ASSERT_NE(x.display, nullptr) << "no X display: run under xvfb-run -a";
    vulkan_test::LogScope log;
    vulkan_test::ValidatedInstance v{WindowSystemType::Xlib};
    {
        const auto surface = Vulkan::CreateSurface(v.instance, x.Info(WindowSystemType::Xlib));
        ASSERT_TRUE(surface);
        const auto devices = v.instance.EnumeratePhysicalDevices();
        ASSERT_FALSE(devices.empty());
        const Vulkan::vk::PhysicalDevice pd(devices[0], v.dld);
        EXPECT_TRUE(pd.GetSurfaceSupportKHR(0, *surface));
        const auto caps = pd.GetSurfaceCapabilitiesKHR(*surface);
        EXPECT_EQ(caps.currentExtent.width, 320u);
        EXPECT_FALSE(pd.GetSurfaceFormatsKHR(*surface).empty());
        EXPECT_FALSE(pd.GetSurfacePresentModesKHR(*surface).empty());
    }
    EXPECT_EQ(v.Errors(), 0) << v.FirstError();
}

TEST(XlibSurface, HeadlessInfoCannotPresent) {
    XWindow x;
    ASSERT_NE(x.display, nullptr) << "no X display: run under xvfb-run -a";
    vulkan_test::LogScope log;
    vulkan_test::ValidatedInstance v{WindowSystemType::Xlib};
    try {
        (void)Vulkan::CreateSurface(v.instance, x.Info(WindowSystemType::Headless));
        ADD_FAILURE() << "no exception";
    } catch (const Vulkan::vk::Exception& e) {
        EXPECT_EQ(e.GetResult(), VK_ERROR_INITIALIZATION_FAILED);
    }
    EXPECT_EQ(log.Count("Error", "Presentation not supported on this platform"), 1u);
    EXPECT_EQ(v.Errors(), 0) << v.FirstError();
}

} // namespace
