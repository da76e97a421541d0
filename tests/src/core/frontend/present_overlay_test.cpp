#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/present_overlay.h"
#include "video_core/renderer_vulkan/present/present_overlay.h"

namespace {

class CountingOverlay : public Vulkan::PresentOverlay {
public:
    explicit CountingOverlay(std::atomic<int>& live_) : live{live_} {
        ++live;
    }
    ~CountingOverlay() override {
        --live;
    }
    void Draw(const DeviceInfo&, const FrameInfo& frame) override {
        last_width = frame.width;
    }
    void Release() override {}
    std::uint32_t last_width = 0;

private:
    std::atomic<int>& live;
};

} // namespace

TEST(PresentOverlay, InstallReplaceAndKeepAlive) {
    EXPECT_EQ(Vulkan::GetPresentOverlay(), nullptr);
    std::atomic<int> live{0};
    std::shared_ptr<Vulkan::PresentOverlay> a = std::make_shared<CountingOverlay>(live);
    const Vulkan::PresentOverlay* a_raw = a.get();
    Vulkan::SetPresentOverlay(std::move(a));
    EXPECT_EQ(a, nullptr) << "the caller's pointer is left empty";
    auto presenter_ref = Vulkan::GetPresentOverlay();
    EXPECT_EQ(presenter_ref.get(), a_raw);

    Vulkan::SetPresentOverlay(std::make_shared<CountingOverlay>(live));
    EXPECT_NE(Vulkan::GetPresentOverlay().get(), a_raw);
    EXPECT_EQ(live.load(), 2) << "a presenter's reference keeps the old overlay alive";
    presenter_ref.reset();
    EXPECT_EQ(live.load(), 1);

    Vulkan::SetPresentOverlay(nullptr);
    EXPECT_EQ(Vulkan::GetPresentOverlay(), nullptr);
    EXPECT_EQ(live.load(), 0);
}

// Presenters draw through their own reference while the host replaces the
// overlay; no overlay may be destroyed under a draw.
TEST(PresentOverlay, ReplacedWhilePresentersDraw) {
    std::atomic<int> live{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> presenters;
    for (int i = 0; i < 3; ++i) {
        presenters.emplace_back([&] {
            Vulkan::PresentOverlay::DeviceInfo device{};
            Vulkan::PresentOverlay::FrameInfo frame{};
            frame.width = 1280;
            while (!stop) {
                if (auto overlay = Vulkan::GetPresentOverlay()) {
                    overlay->Draw(device, frame);
                }
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        Vulkan::SetPresentOverlay(i % 5 == 4 ? nullptr : std::make_shared<CountingOverlay>(live));
    }
    stop = true;
    for (auto& t : presenters) {
        t.join();
    }
    Vulkan::SetPresentOverlay(nullptr);
    EXPECT_EQ(live.load(), 0);
}
