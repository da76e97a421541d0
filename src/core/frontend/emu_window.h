#pragma once
// The window the renderer presents to. The embedding derives its window from
// this base and fills the window-system information before Vulkan is brought
// up.

#include <cstdint>
#include <memory>
#include <utility>

#include "core/frontend/framebuffer_layout.h"

namespace Core::Frontend {

enum class WindowSystemType : std::uint32_t {
    Headless = 0,
    Windows = 1, // a Win32 window
    Xlib = 2,    // an X11 window through Xlib
};

// A context a window can share with another thread; none is made here.
class GraphicsContext {
public:
    virtual ~GraphicsContext() = default;
};

class EmuWindow {
public:
    struct NativeWindowInfo {
        WindowSystemType type = WindowSystemType::Headless;
        // Xlib: the X Display*; unused on Windows.
        void* display_connection = nullptr;
        // Xlib: the X Window id; Windows: the HWND.
        void* render_surface = nullptr;
        float render_surface_scale = 1.0f;
    };

    struct WindowConfig {
        bool flag = false;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t second_width = 640;
        std::uint32_t second_height = 360;
    };

    virtual void OnFrameDisplayed() {}
    virtual std::unique_ptr<GraphicsContext> CreateSharedContext() const = 0;
    virtual bool IsShown() const = 0;
    virtual ~EmuWindow();
    virtual void OnMinimalClientAreaChangeRequest() {}

    // Replaces the frame layout by the one computed for a client size; the
    // swapchain takes its size from it.
    void UpdateFrameLayout(std::uint32_t width, std::uint32_t height);

    // A window point clamped into the picture rectangle.
    std::pair<std::uint32_t, std::uint32_t> ClampToPicture(std::uint32_t x,
                                                           std::uint32_t y) const;
    // A window point as picture coordinates in [0, 1).
    std::pair<float, float> MapToPicture(std::uint32_t x, std::uint32_t y) const;

    const NativeWindowInfo& GetWindowInfo() const {
        return window_info;
    }
    const FrameLayout& GetFramebufferLayout() const {
        return framebuffer_layout;
    }

protected:
    EmuWindow();

    NativeWindowInfo window_info;

private:
    FrameLayout framebuffer_layout;
    WindowConfig config;
    WindowConfig active_config;
};

} // namespace Core::Frontend
