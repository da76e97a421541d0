#include "gfx/renderer.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "diag/frame_profiler.h"
#include "gfx/display_hdr.h"
#include "gfx/latency.h"
#include "gfx/output_config.h"
#include "gfx/vk_counters.h"
#include "gfx/vk_dispatch.h"
#include "runtime/gfx/device_fixture.h"
#include "runtime/kernel/log_capture.h"
#include "runtime/window/test_window.h"
#include "standins/standin_controls.h"
#include "window/platform.h"

namespace {

namespace gfx = vexa::gfx;
namespace fs = std::filesystem;
using gfx::PresentMode;

gfx::RendererOptions entry_options() { return {}; }  // fifo, 3, 1280x720: what the runtime entry passes

struct Window {
  explicit Window(int w = 320, int h = 200) {
    vexa::platform::WindowOptions o;
    o.width = w;
    o.height = h;
    o.hidden = true;
    ok = open_test_window(o);
  }
  ~Window() { vexa::platform::shutdown(); }
  bool ok = false;
};

std::unique_ptr<gfx::Renderer> make(gfx::Device& d, std::string* error = nullptr) {
  std::string e;
  auto r = gfx::Renderer::create(d, entry_options(), &e);
  EXPECT_TRUE(r) << e;
  if (error) *error = e;
  return r;
}

void frames(gfx::Renderer& r, int n) {
  for (int i = 0; i < n; ++i) {
    gfx::FrameInfo f;
    ASSERT_TRUE(r.begin_frame(&f));
    r.end_frame();
  }
}

// Clears the open frame's image through dynamic rendering.
void clear(gfx::Device& d, const gfx::FrameInfo& f, VkClearColorValue colour) {
  auto begin = reinterpret_cast<PFN_vkCmdBeginRendering>(gfx::vkd::vkGetDeviceProcAddr(d.device, "vkCmdBeginRendering"));
  auto end = reinterpret_cast<PFN_vkCmdEndRendering>(gfx::vkd::vkGetDeviceProcAddr(d.device, "vkCmdEndRendering"));
  VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  a.imageView = f.view;
  a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  a.clearValue.color = colour;
  VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {f.width, f.height}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &a;
  begin(f.command_buffer, &ri);
  end(f.command_buffer);
}

std::string first(LogCapture& log, const std::string& needle) {
  const auto m = log.matching(needle);
  return m.empty() ? std::string() : m[0];
}

fs::path temp_dir() {
  fs::path p = fs::temp_directory_path() / ("renderer_test_" + std::to_string(getpid()));
  fs::create_directories(p);
  return p;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// --- pure rules -------------------------------------------------------------------

TEST(RendererRules, PresentModeFallbackImageCountAndExtent) {
  using V = std::vector<VkPresentModeKHR>;
  const V fifo_only{VK_PRESENT_MODE_FIFO_KHR};
  const V with_immediate{VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR};
  const V with_mailbox{VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
  struct Case {
    PresentMode requested;
    V offered;
    PresentMode want;
  } cases[] = {
      {PresentMode::immediate, fifo_only, PresentMode::fifo},
      {PresentMode::immediate, with_mailbox, PresentMode::mailbox},
      {PresentMode::mailbox, with_immediate, PresentMode::immediate},
      {PresentMode::mailbox, fifo_only, PresentMode::fifo},
      {PresentMode::fifo_relaxed, with_immediate, PresentMode::fifo},
      {PresentMode::mailbox, with_mailbox, PresentMode::mailbox},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gfx::choose_present_mode(c.requested, c.offered), c.want) << gfx::present_mode_name(c.requested);

  VkSurfaceCapabilitiesKHR caps{};
  caps.minImageCount = 2;
  EXPECT_EQ(gfx::swapchain_image_count(caps, PresentMode::mailbox, 1), 3u);
  EXPECT_EQ(gfx::swapchain_image_count(caps, PresentMode::mailbox, 3), 4u);
  EXPECT_EQ(gfx::swapchain_image_count(caps, PresentMode::fifo, 1), 2u);
  caps.maxImageCount = 3;
  EXPECT_EQ(gfx::swapchain_image_count(caps, PresentMode::mailbox, 3), 3u);

  caps.currentExtent = {0xFFFFFFFFu, 0xFFFFFFFFu};
  caps.minImageExtent = {64, 64};
  caps.maxImageExtent = {1024, 512};
  VkExtent2D e = gfx::swapchain_extent(caps, 1280, 720);
  EXPECT_EQ(e.width, 1024u);
  EXPECT_EQ(e.height, 512u);
  e = gfx::swapchain_extent(caps, 10, 300);
  EXPECT_EQ(e.width, 64u);
  EXPECT_EQ(e.height, 300u);
  caps.currentExtent = {800, 600};
  EXPECT_EQ(gfx::swapchain_extent(caps, 1280, 720).width, 800u);

  PresentMode m = PresentMode::fifo;
  EXPECT_TRUE(gfx::parse_present_mode("Fifo_Relaxed", m));
  EXPECT_EQ(m, PresentMode::fifo_relaxed);
  EXPECT_FALSE(gfx::parse_present_mode("vsync", m));
  EXPECT_FALSE(gfx::parse_present_mode(nullptr, m));
  EXPECT_EQ(m, PresentMode::fifo_relaxed);
  EXPECT_STREQ(gfx::present_mode_name(static_cast<PresentMode>(9)), "?");
  EXPECT_EQ(gfx::present_mode_to_vk(static_cast<PresentMode>(9)), VK_PRESENT_MODE_FIFO_KHR);
  EXPECT_STREQ(gfx::output_kind_name(static_cast<gfx::OutputKind>(3)), "?");
}

TEST(RendererRules, HdrMetadataLightLevels) {
  gfx::HdrState s;
  s.peak_nits = 1000;
  s.paper_white_nits = 203;
  VkHdrMetadataEXT m = gfx::hdr_metadata_for(s, false);
  EXPECT_FLOAT_EQ(m.maxContentLightLevel, 1000);
  EXPECT_FLOAT_EQ(m.maxFrameAverageLightLevel, 250);
  EXPECT_FLOAT_EQ(m.maxLuminance, 1000);
  EXPECT_FLOAT_EQ(m.displayPrimaryRed.x, 0.708f);
  s.content_max_cll = 4000;
  m = gfx::hdr_metadata_for(s, true);
  EXPECT_FLOAT_EQ(m.maxContentLightLevel, 1000);
  EXPECT_FLOAT_EQ(m.maxFrameAverageLightLevel, 250);
  s.content_max_cll = 150;  // below paper white: raised to it
  s.content_max_fall = 100;
  m = gfx::hdr_metadata_for(s, true);
  EXPECT_FLOAT_EQ(m.maxContentLightLevel, 203);
  EXPECT_FLOAT_EQ(m.maxFrameAverageLightLevel, 100);
}

TEST(RendererRules, CompareRgba8) {
  std::vector<std::uint8_t> a(10 * 10 * 4, 100), b = a;
  for (std::size_t i = 3; i < b.size(); i += 4) b[i] = 0;
  gfx::ImageDiff d = gfx::compare_rgba8(a.data(), 10, 10, b.data(), 10, 10);
  EXPECT_TRUE(d.same_size);
  EXPECT_EQ(d.max_channel_diff, 0u);
  EXPECT_EQ(d.mean_channel_diff, 0);
  EXPECT_EQ(d.differing_share, 0);
  b = a;
  b[4 * 37 + 1] += 9;
  d = gfx::compare_rgba8(a.data(), 10, 10, b.data(), 10, 10);
  EXPECT_EQ(d.max_channel_diff, 9u);
  EXPECT_DOUBLE_EQ(d.differing_share, 0.01);
  EXPECT_DOUBLE_EQ(d.mean_channel_diff, 9.0 / 300);
  d = gfx::compare_rgba8(a.data(), 10, 10, b.data(), 5, 20);
  EXPECT_FALSE(d.same_size);
  EXPECT_EQ(d.width, 10u);
  EXPECT_EQ(d.max_channel_diff, 0u);
  EXPECT_EQ(d.mean_channel_diff, 0);
  EXPECT_EQ(d.differing_share, 0);
}

TEST(RendererRules, PngRoundTripAndWriteErrors) {
  const fs::path dir = temp_dir();
  std::vector<std::uint8_t> px = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 1, 2, 3, 4};
  ASSERT_TRUE(gfx::write_png((dir / "a.png").string(), px.data(), 2, 2));
  std::vector<std::uint8_t> back;
  std::uint32_t w = 0, h = 0;
  ASSERT_TRUE(gfx::read_png((dir / "a.png").string(), back, w, h));
  EXPECT_EQ(w, 2u);
  EXPECT_EQ(h, 2u);
  EXPECT_EQ(back, px);
  LogCapture log;
  const std::string bad = (dir / "missing" / "b.png").string();
  EXPECT_FALSE(gfx::write_png(bad, px.data(), 2, 2));
  EXPECT_TRUE(log.has_text("could not write " + bad + ": No such file or directory"));
  EXPECT_FALSE(gfx::read_png(bad, back, w, h));
  std::ofstream(dir / "junk.png") << "not a png";
  EXPECT_FALSE(gfx::read_png((dir / "junk.png").string(), back, w, h));
  fs::remove_all(dir);
  EXPECT_EQ(gfx::screenshots_pending(), 0);
  gfx::wait_screenshot_writes();  // returns at once
}

// --- headless on lavapipe ------------------------------------------------------------

TEST(RendererHeadless, OffscreenTargetsRotateWithoutPresents) {
  LogCapture log;
  auto d = lavapipe_device();
  ASSERT_TRUE(d);
  const std::int64_t fences = gfx::vk_counter_fences().value.load();
  const std::int64_t pools = gfx::vk_counter_command_pools().value.load();
  {
    auto r = make(*d);
    ASSERT_TRUE(r);
    EXPECT_EQ(gfx::vk_counter_fences().value.load(), fences + 3);
    EXPECT_TRUE(log.has_text("offscreen targets: 4 x 1280x720"));
    EXPECT_TRUE(r->is_headless());
    EXPECT_EQ(r->image_count(), 4u);
    EXPECT_EQ(r->frames_in_flight(), 3u);
    EXPECT_EQ(r->swapchain(), VK_NULL_HANDLE);
    EXPECT_EQ(gfx::current_latency_controller(), r->latency_controller());
    for (std::uint64_t i = 0; i < 100; ++i) {
      gfx::FrameInfo f;
      ASSERT_TRUE(r->begin_frame(&f));
      EXPECT_EQ(f.frame_number, i);
      EXPECT_EQ(f.image_index, i % 4);
      EXPECT_EQ(f.slot_index, i % 3);
      EXPECT_EQ(f.width, 1280u);
      EXPECT_FALSE(f.hdr_output);
      r->end_frame();
    }
    const gfx::FrameTiming t = r->frame_timing();
    EXPECT_EQ(t.frames_ended, 100u);
    EXPECT_EQ(t.presents, 0u);
    EXPECT_EQ(t.frames_skipped, 0u);
    EXPECT_EQ(t.swapchain_builds, 1u);
    EXPECT_EQ(log.count("vkAcquireNextImageKHR"), 0u);
    // A second begin_frame closes the open frame with a plain submission.
    gfx::FrameInfo f;
    ASSERT_TRUE(r->begin_frame(&f));
    ASSERT_TRUE(r->begin_frame(&f));
    r->end_frame();
    EXPECT_EQ(r->frame_timing().frames_ended, 102u);
    EXPECT_TRUE(r->set_offscreen_size(640, 360));
    EXPECT_FALSE(r->set_offscreen_size(0, 360));
    ASSERT_TRUE(r->begin_frame(&f));
    EXPECT_EQ(f.width, 640u);
    r->end_frame();
    EXPECT_TRUE(log.has_text("offscreen targets: 4 x 640x360"));
  }
  EXPECT_EQ(gfx::current_latency_controller(), nullptr);
  EXPECT_EQ(gfx::vk_counter_semaphores().value.load(), 0);
  EXPECT_EQ(gfx::vk_counter_fences().value.load(), fences);
  EXPECT_EQ(gfx::vk_counter_command_pools().value.load(), pools);
  expect_no_validation_errors(*d);
}

TEST(RendererHeadless, SettingsForFramesInFlightAndPresentMode) {
  struct Case {
    const char* ini;
    std::uint32_t vendor;  // 0: the device's own
    std::uint32_t frames;
    PresentMode mode;
    const char* line;
  } cases[] = {
      {"[gfx]\nframes_in_flight = 0\n", 0, 1, PresentMode::fifo, nullptr},
      {"[gfx]\nframes_in_flight = -4\n", 0, 1, PresentMode::fifo, nullptr},
      {"[gfx]\nframes_in_flight = 7\n", 0, 3, PresentMode::fifo, nullptr},
      {"[gfx]\nframes_in_flight = 2\n", 0, 2, PresentMode::fifo, nullptr},
      {"", 0, 3, PresentMode::fifo, nullptr},
      {"", 0x10DE, 1, PresentMode::fifo,
       "frames in flight: 1 (NVIDIA default: more than one leaves the window texture racing the next frame)"},
      {"[gfx]\npresent_mode = Mailbox\n", 0, 3, PresentMode::mailbox, nullptr},
      {"[gfx]\npresent_mode = vsync\n", 0, 3, PresentMode::fifo, "unknown [gfx] present_mode 'vsync'"},
  };
  auto d = lavapipe_device();
  ASSERT_TRUE(d);
  const std::uint32_t vendor = d->properties.vendorID;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    vexa::config::load_text(c.ini);
    d->properties.vendorID = c.vendor ? c.vendor : vendor;
    LogCapture log;
    auto r = make(*d);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->frames_in_flight(), c.frames);
    EXPECT_EQ(r->image_count(), c.frames + 1);
    EXPECT_EQ(r->requested_present_mode(), c.mode);
    EXPECT_EQ(r->active_present_mode(), c.mode);
    EXPECT_EQ(log.count("frames in flight: 1"), c.vendor == 0x10DE ? 1u : 0u);
    if (c.line) EXPECT_TRUE(log.has_text(c.line));
    frames(*r, 5);
  }
  d->properties.vendorID = vendor;
  expect_no_validation_errors(*d);
}

void set_hdr(gfx::HdrMode mode, gfx::HdrFormat format) {
  gfx::OutputConfig c = gfx::output_config();
  c.hdr.mode = mode;
  c.hdr.format = format;
  gfx::set_output_config(c);
}

TEST(RendererHeadless, ForcedHdrPicksTheHdrTargets) {
  struct Case {
    gfx::HdrMode mode;
    gfx::HdrFormat format;
    gfx::OutputKind kind;
    VkFormat vk_format;
    VkColorSpaceKHR space;
  } cases[] = {
      {gfx::HdrMode::on, gfx::HdrFormat::hdr10, gfx::OutputKind::hdr10, VK_FORMAT_A2B10G10R10_UNORM_PACK32,
       VK_COLOR_SPACE_HDR10_ST2084_EXT},
      {gfx::HdrMode::on, gfx::HdrFormat::scrgb, gfx::OutputKind::scrgb, VK_FORMAT_R16G16B16A16_SFLOAT,
       VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT},
      {gfx::HdrMode::auto_, gfx::HdrFormat::hdr10, gfx::OutputKind::sdr8, VK_FORMAT_B8G8R8A8_UNORM,
       VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
  };
  auto d = lavapipe_device();
  ASSERT_TRUE(d);
  for (const auto& c : cases) {
    set_hdr(c.mode, c.format);
    auto r = make(*d);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output_kind(), c.kind);
    EXPECT_EQ(r->output_format(), c.vk_format);
    EXPECT_EQ(r->color_space(), static_cast<std::uint32_t>(c.space));
    EXPECT_EQ(gfx::read_hdr_state().output, c.kind);
    EXPECT_EQ(r->format_generation(), c.kind == gfx::OutputKind::sdr8 ? 0u : 1u);
    gfx::FrameInfo f;
    ASSERT_TRUE(r->begin_frame(&f));
    EXPECT_EQ(f.hdr_output, c.kind != gfx::OutputKind::sdr8);
    r->end_frame();
  }
  EXPECT_EQ(static_cast<int>(VK_FORMAT_A2B10G10R10_UNORM_PACK32), 64);
  EXPECT_EQ(static_cast<int>(VK_FORMAT_R16G16B16A16_SFLOAT), 97);
  expect_no_validation_errors(*d);
}

// Python's own PNG decoding (zlib, struct): the RGBA of pixel (x, y).
const char* kPngReader = R"(
import sys, zlib, struct
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat, w, h = 8, b'', 0, 0
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b'IHDR':
        w, h, depth, ctype = struct.unpack('>IIBB', body[:10])
        assert depth == 8 and ctype == 6
    if kind == b'IDAT':
        idat += body
    pos += 12 + n
raw = zlib.decompress(idat)
stride = w * 4
prev = bytearray(stride)
rows = []
for y in range(h):
    f = raw[y * (stride + 1)]
    line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - 4] if i >= 4 else 0
        b = prev[i]
        c = prev[i - 4] if i >= 4 else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line)
    prev = line
x, y = int(sys.argv[2]), int(sys.argv[3])
print(w, h, *rows[y][x * 4:x * 4 + 4])
)";

TEST(RendererHeadless, ScreenshotFileHoldsTheClearColourWithOpaqueAlpha) {
  auto d = lavapipe_device();
  ASSERT_TRUE(d);
  const fs::path dir = temp_dir();
  const std::string shot = (dir / "shot.png").string();
  {
    LogCapture log;
    auto r = make(*d);
    ASSERT_TRUE(r);
    r->request_screenshot(shot);
    EXPECT_TRUE(r->screenshot_pending());
    EXPECT_EQ(gfx::screenshots_pending(), 1);
    std::vector<std::uint8_t> raw;
    std::uint32_t w = 0, h = 0;
    gfx::FrameInfo f;
    ASSERT_TRUE(r->begin_frame(&f));
    clear(*d, f, {{0.2f, 0.4f, 0.6f, 0.0f}});
    r->end_frame();
    EXPECT_FALSE(r->screenshot_pending());
    // A capture and a file in one frame: the second request joins the first's frame.
    r->request_capture(&raw, &w, &h);
    ASSERT_TRUE(r->begin_frame(&f));
    clear(*d, f, {{1.0f, 0.0f, 0.0f, 0.0f}});
    r->end_frame();
    ASSERT_EQ(w, 1280u);
    ASSERT_EQ(h, 720u);
    ASSERT_EQ(raw.size(), 1280u * 720 * 4);
    EXPECT_EQ((std::vector<int>{raw[0], raw[1], raw[2], raw[3]}), (std::vector<int>{255, 0, 0, 255}));
    gfx::wait_screenshot_writes();
    EXPECT_EQ(gfx::screenshots_pending(), 0);
    EXPECT_TRUE(log.has_text("screenshot 1280x720 written to " + shot));
    EXPECT_EQ(r->frame_timing().screenshots, 2u);
    std::ofstream(dir / "reader.py") << kPngReader;
    EXPECT_EQ(run("python3 " + (dir / "reader.py").string() + " " + shot + " 17 300"), "1280 720 51 102 153 255\n");
    std::vector<std::uint8_t> px;
    ASSERT_TRUE(gfx::read_png(shot, px, w, h));
    EXPECT_EQ((std::vector<int>{px[0], px[1], px[2], px[3]}), (std::vector<int>{51, 102, 153, 255}));

    // A request that replaces an unserved one yields one file and one count.
    r->request_screenshot((dir / "first.png").string());
    r->request_screenshot((dir / "second.png").string());
    EXPECT_EQ(gfx::screenshots_pending(), 1);
    frames(*r, 1);
    gfx::wait_screenshot_writes();
    EXPECT_EQ(gfx::screenshots_pending(), 0);
    EXPECT_TRUE(fs::exists(dir / "second.png"));
    EXPECT_FALSE(fs::exists(dir / "first.png"));

    // A file that cannot be written still brings the count back.
    const std::string bad = (dir / "no" / "such.png").string();
    r->request_screenshot(bad);
    frames(*r, 1);
    gfx::wait_screenshot_writes();
    EXPECT_EQ(gfx::screenshots_pending(), 0);
    EXPECT_TRUE(log.has_text("could not write " + bad + ": No such file or directory"));
  }
  fs::remove_all(dir);
  expect_no_validation_errors(*d);
}

TEST(RendererHeadless, HdrScreenshotWritesCompanionFiles) {
  set_hdr(gfx::HdrMode::on, gfx::HdrFormat::hdr10);
  auto d = lavapipe_device();
  ASSERT_TRUE(d);
  const fs::path dir = temp_dir();
  {
    LogCapture log;
    auto r = make(*d);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->output_kind(), gfx::OutputKind::hdr10);
    struct Case {
      std::string path;
      std::vector<std::string> files;
    } cases[] = {
        {"shot.png", {"shot.png", "shot.hdrmap.png", "shot.pfm"}},
        {"plain", {"plain", "plain.hdrmap.png", "plain.pfm"}},
        {".png", {".png", ".png.hdrmap.png", ".png.pfm"}},
    };
    // Relative paths: ".png" alone must stay whole.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);
    for (const auto& c : cases) {
      r->request_screenshot(c.path);
      gfx::FrameInfo f;
      ASSERT_TRUE(r->begin_frame(&f));
      clear(*d, f, {{0.5f, 0.5f, 0.5f, 1.0f}});
      r->end_frame();
      gfx::wait_screenshot_writes();
      for (const auto& file : c.files) EXPECT_TRUE(fs::exists(dir / file)) << file;
    }
    fs::current_path(cwd);
    EXPECT_EQ(log.count("HDR screenshot: "), 3u);
    const auto lines = log.matching("HDR screenshot: ");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("(paper white 203 nits, peak 1000)"), std::string::npos) << lines[0];
    std::vector<std::uint8_t> px;
    std::uint32_t w = 0, h = 0;
    ASSERT_TRUE(gfx::read_png((dir / "shot.png").string(), px, w, h));
    EXPECT_EQ(w, 1280u);
    EXPECT_GT(px[0], 0);  // a tone-mapped grey, not the black of a failed analysis
    EXPECT_EQ(px[3], 255);
  }
  fs::remove_all(dir);
  expect_no_validation_errors(*d);
}

TEST(RendererHeadless, LatencyWatchNeverStartsHeadless) {
  auto d = lavapipe_device();
  ASSERT_TRUE(d);
  vexa::prof::trace_on.store(true);
  auto r = make(*d);
  ASSERT_TRUE(r);
  const std::int64_t before = gfx::vk_counter_semaphores().value.load();
  frames(*r, 10);
  EXPECT_EQ(gfx::vk_counter_semaphores().value.load(), before);
  vexa::prof::trace_on.store(false);
  EXPECT_TRUE(vexa::standin::prof_events().empty());
}

// --- windowed under Xvfb ---------------------------------------------------------------

int g_create_failures = 0;
PFN_vkCreateSwapchainKHR g_real_create = nullptr;
VkResult VKAPI_CALL failing_create(VkDevice d, const VkSwapchainCreateInfoKHR* ci, const VkAllocationCallbacks* a,
                                   VkSwapchainKHR* out) {
  if (g_create_failures > 0) {
    --g_create_failures;
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  return g_real_create(d, ci, a, out);
}

// Surface answers the tests choose, over the real X11 surface.
std::vector<VkPresentModeKHR> g_modes;
std::vector<VkSurfaceFormatKHR> g_formats;
int g_fake_format_calls = 0;  // fake answers for this many format listings
bool g_strip_transfer = false;
PFN_vkGetPhysicalDeviceSurfaceFormatsKHR g_real_formats = nullptr;
PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR g_real_caps = nullptr;
PFN_vkGetSemaphoreCounterValue g_real_counter = nullptr;
bool g_counter_lost = false;

VkResult VKAPI_CALL fake_modes(VkPhysicalDevice, VkSurfaceKHR, std::uint32_t* n, VkPresentModeKHR* out) {
  if (out) std::copy_n(g_modes.begin(), std::min<std::size_t>(*n, g_modes.size()), out);
  *n = static_cast<std::uint32_t>(g_modes.size());
  return VK_SUCCESS;
}
VkResult VKAPI_CALL fake_formats(VkPhysicalDevice p, VkSurfaceKHR s, std::uint32_t* n, VkSurfaceFormatKHR* out) {
  if (g_fake_format_calls <= 0) return g_real_formats(p, s, n, out);
  if (out) {
    --g_fake_format_calls;
    std::copy_n(g_formats.begin(), std::min<std::size_t>(*n, g_formats.size()), out);
  }
  *n = static_cast<std::uint32_t>(g_formats.size());
  return VK_SUCCESS;
}
VkResult VKAPI_CALL fake_caps(VkPhysicalDevice p, VkSurfaceKHR s, VkSurfaceCapabilitiesKHR* caps) {
  const VkResult r = g_real_caps(p, s, caps);
  if (g_strip_transfer) caps->supportedUsageFlags &= ~VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  return r;
}
VkResult VKAPI_CALL fake_counter(VkDevice d, VkSemaphore s, std::uint64_t* v) {
  const VkResult r = g_real_counter(d, s, v);
  if (g_counter_lost) *v = 0xFFFFFFFFFFFFFFFFull;
  return r;
}

void patch(gfx::RendererEntryPoints& t) {
  g_real_create = t.create_swapchain;
  t.create_swapchain = failing_create;
  g_real_formats = t.get_surface_formats;
  t.get_surface_formats = fake_formats;
  g_real_caps = t.get_surface_capabilities;
  t.get_surface_capabilities = fake_caps;
  g_real_counter = t.get_semaphore_counter_value;
  t.get_semaphore_counter_value = fake_counter;
  if (!g_modes.empty()) t.get_surface_present_modes = fake_modes;
}

class RendererWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(window_.ok) << "needs a display (xvfb-run)";
    gfx::set_renderer_entry_patch(patch);
  }
  void TearDown() override { gfx::set_renderer_entry_patch(nullptr); }
  std::unique_ptr<gfx::Device> device() { return lavapipe_device(0); }
  Window window_{320, 200};
};

// The surface minimum that vulkaninfo reports for the X11 surface.
std::uint32_t vulkaninfo_min_images() {
  const std::string out = run("vulkaninfo 2>/dev/null");
  const auto at = out.find("minImageCount");
  if (at == std::string::npos) return 0;
  const auto eq = out.find('=', at);
  return static_cast<std::uint32_t>(std::strtoul(out.c_str() + eq + 1, nullptr, 10));
}

TEST_F(RendererWindow, SwapchainPresentsEveryFrame) {
  const std::uint32_t min_images = vulkaninfo_min_images();
  ASSERT_GT(min_images, 0u) << "vulkaninfo lists no surface";
  auto d = device();
  ASSERT_TRUE(d);
  LogCapture log;
  {
    auto r = make(*d);
    ASSERT_TRUE(r);
    const std::uint32_t images = std::max(min_images, 4u);
    EXPECT_TRUE(log.has_text("swapchain 320x200, " + std::to_string(images) +
                             " images, format 44, color space 0 (sdr8), present mode fifo"))
        << first(log, "swapchain ");
    EXPECT_EQ(r->image_count(), images);
    EXPECT_FALSE(r->is_headless());
    EXPECT_TRUE(r->present_mode_available(PresentMode::fifo));
    frames(*r, 100);
    gfx::FrameTiming t = r->frame_timing();
    EXPECT_EQ(t.frames_ended, 100u);
    EXPECT_EQ(t.presents, 100u);

    // The window grows: the next frame builds at the new size.
    ASSERT_TRUE(vexa::platform::set_window_size(400, 300));
    SDL_PumpEvents();
    gfx::FrameInfo f;
    ASSERT_TRUE(r->begin_frame(&f));
    EXPECT_EQ(f.width, 400u);
    r->end_frame();

    EXPECT_TRUE(r->set_present_mode(PresentMode::mailbox));
    EXPECT_EQ(r->active_present_mode(), r->present_mode_available(PresentMode::mailbox) ? PresentMode::mailbox
                                                                                         : PresentMode::fifo);
    frames(*r, 3);
  }
  expect_no_validation_errors(*d);
}

TEST_F(RendererWindow, MailboxSettingAndMissingModeFallback) {
  vexa::config::load_text("[gfx]\npresent_mode = Mailbox\n");
  auto d = device();
  ASSERT_TRUE(d);
  {
    LogCapture log;
    auto r = make(*d);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->requested_present_mode(), PresentMode::mailbox);
    if (r->present_mode_available(PresentMode::mailbox)) {
      EXPECT_EQ(r->active_present_mode(), PresentMode::mailbox);
      EXPECT_EQ(log.count("present mode mailbox"), 1u);
    }
    frames(*r, 3);
  }
  g_modes = {VK_PRESENT_MODE_FIFO_KHR};
  vexa::config::load_text("[gfx]\npresent_mode = immediate\n");
  {
    LogCapture log;
    auto r = make(*d);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->active_present_mode(), PresentMode::fifo);
    EXPECT_FALSE(r->present_mode_available(PresentMode::immediate));
    const auto lines = log.matching("swapchain 320x200");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("present mode fifo (requested mode not available)"), std::string::npos) << lines[0];
    frames(*r, 3);
  }
  g_modes.clear();
  expect_no_validation_errors(*d);
}

TEST_F(RendererWindow, FailedBuildKeepsARebuildPending) {
  auto d = device();
  ASSERT_TRUE(d);
  {
    LogCapture log;
    auto r = make(*d);
    ASSERT_TRUE(r);
    frames(*r, 2);
    g_create_failures = 1;
    EXPECT_FALSE(r->set_present_mode(PresentMode::fifo_relaxed));
    EXPECT_EQ(r->swapchain(), VK_NULL_HANDLE);
    EXPECT_TRUE(log.has_text("vkCreateSwapchainKHR failed (-3)"));
    frames(*r, 3);  // the next frame rebuilds instead of acquiring from the destroyed swapchain
    EXPECT_NE(r->swapchain(), VK_NULL_HANDLE);
    EXPECT_EQ(r->frame_timing().swapchain_builds, 2u);
  }
  {
    g_create_failures = 1;
    std::string error;
    EXPECT_FALSE(gfx::Renderer::create(*d, entry_options(), &error));
    EXPECT_EQ(error, "could not create the swapchain");
  }
  expect_no_validation_errors(*d);
}

TEST_F(RendererWindow, HdrChoiceFromSurfaceAndMonitor) {
  static bool monitor_hdr = false;
  gfx::set_monitor_query([](void*, gfx::MonitorHdrInfo* info) {
    info->ok = true;
    info->hdr_on = monitor_hdr;
    info->max_luminance = 600;
    std::snprintf(info->status, sizeof info->status, "fake monitor");
    return true;
  });
  const VkSurfaceFormatKHR sdr{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  const VkSurfaceFormatKHR hdr10{VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT};
  const VkSurfaceFormatKHR scrgb{VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT};
  struct Case {
    gfx::HdrMode mode;
    gfx::HdrFormat format;
    bool monitor_on;
    std::vector<VkSurfaceFormatKHR> formats;
    const char* wanted;
    bool hdr_formats_line;
  } cases[] = {
      {gfx::HdrMode::auto_, gfx::HdrFormat::auto_, false, {sdr, hdr10, scrgb}, "sdr8", true},
      {gfx::HdrMode::on, gfx::HdrFormat::auto_, false, {sdr, hdr10, scrgb}, "hdr10", false},
      {gfx::HdrMode::auto_, gfx::HdrFormat::scrgb, true, {sdr, hdr10}, "sdr8", false},
      {gfx::HdrMode::auto_, gfx::HdrFormat::auto_, true, {sdr, hdr10}, "hdr10", false},
      {gfx::HdrMode::off, gfx::HdrFormat::auto_, true, {sdr, hdr10}, "sdr8", false},
  };
  auto d = device();
  ASSERT_TRUE(d);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    set_hdr(c.mode, c.format);
    monitor_hdr = c.monitor_on;
    g_formats = c.formats;
    g_fake_format_calls = c.mode == gfx::HdrMode::off ? 0 : 1;  // the choice sees them, the build the real list
    LogCapture log;
    auto r = make(*d);
    ASSERT_TRUE(r);
    EXPECT_EQ(log.count(std::string("wanted output ") + c.wanted), 1u) << first(log, "HDR: mode");
    EXPECT_EQ(log.count("HDR: the surface lists HDR formats but Windows does not report HDR on for this monitor "
                        "(fake monitor): SDR output (set [hdr] mode = on to force HDR)"),
              c.hdr_formats_line ? 1u : 0u);
    // The real X11 surface lists no HDR format: a wanted HDR output degrades.
    EXPECT_EQ(log.count("HDR output was chosen but the surface does not offer it any more"),
              std::string(c.wanted) == "sdr8" ? 0u : 1u);
    EXPECT_EQ(r->output_kind(), gfx::OutputKind::sdr8);
    EXPECT_EQ(gfx::read_hdr_state().scene_hdr, std::string(c.wanted) != "sdr8" || c.mode == gfx::HdrMode::on);
    frames(*r, 2);
  }
  gfx::set_monitor_query(nullptr);
  expect_no_validation_errors(*d);
}

TEST_F(RendererWindow, TimelineReadingMaxIsDeviceLoss) {
  auto d = device();
  ASSERT_TRUE(d);
  auto create_sem = reinterpret_cast<PFN_vkCreateSemaphore>(gfx::vkd::vkGetDeviceProcAddr(d->device, "vkCreateSemaphore"));
  auto destroy_sem =
      reinterpret_cast<PFN_vkDestroySemaphore>(gfx::vkd::vkGetDeviceProcAddr(d->device, "vkDestroySemaphore"));
  VkSemaphoreTypeCreateInfo ti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  si.pNext = &ti;
  VkSemaphore timeline = VK_NULL_HANDLE;
  ASSERT_EQ(create_sem(d->device, &si, nullptr, &timeline), VK_SUCCESS);
  LogCapture log;
  {
    auto r = make(*d);
    ASSERT_TRUE(r);
    frames(*r, 1);
    g_counter_lost = true;
    gfx::FrameInfo f;
    ASSERT_TRUE(r->begin_frame(&f));
    gfx::FrameSubmit fs;
    fs.wait_semaphore = timeline;
    fs.wait_value = 5;
    fs.submitted = true;
    r->end_frame(&fs);
    g_counter_lost = false;
    EXPECT_FALSE(fs.submitted);
    EXPECT_TRUE(log.has_text("VK_ERROR_DEVICE_LOST observed at Renderer::end_frame(timeline check)"))
        << first(log, "DEVICE_LOST");
    EXPECT_EQ(r->frame_timing().presents, 1u);
    EXPECT_EQ(r->frame_timing().frames_ended, 2u);
    EXPECT_FALSE(r->begin_frame(&f));  // the device counts as lost from here on
    EXPECT_EQ(r->frame_timing().frames_skipped, 1u);
  }
  destroy_sem(d->device, timeline, nullptr);
}

TEST_F(RendererWindow, MinimisedWindowSkipsUntilItHasASize) {
  SDL_MinimizeWindow(vexa::platform::sdl_window());
  for (int i = 0; i < 50 && !(SDL_GetWindowFlags(vexa::platform::sdl_window()) & SDL_WINDOW_MINIMIZED); ++i) {
    SDL_PumpEvents();
    usleep(10'000);
  }
  if (!(SDL_GetWindowFlags(vexa::platform::sdl_window()) & SDL_WINDOW_MINIMIZED))
    GTEST_SKIP() << "this X server has no window manager to minimise the window";
  auto d = device();
  ASSERT_TRUE(d);
  auto r = make(*d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->swapchain(), VK_NULL_HANDLE);
  gfx::FrameInfo f;
  EXPECT_FALSE(r->begin_frame(&f));
  EXPECT_EQ(r->frame_timing().frames_skipped, 1u);
  SDL_RestoreWindow(vexa::platform::sdl_window());
  for (int i = 0; i < 50 && (SDL_GetWindowFlags(vexa::platform::sdl_window()) & SDL_WINDOW_MINIMIZED); ++i) {
    SDL_PumpEvents();
    usleep(10'000);
  }
  ASSERT_TRUE(r->begin_frame(&f));
  r->end_frame();
  EXPECT_NE(r->swapchain(), VK_NULL_HANDLE);
  EXPECT_EQ(r->frame_timing().swapchain_builds, 1u);
}

TEST_F(RendererWindow, ScreenshotsOnAWindowAndOnImagesThatCannotBeCopied) {
  auto d = device();
  ASSERT_TRUE(d);
  const fs::path dir = temp_dir();
  {
    LogCapture log;
    auto r = make(*d);
    ASSERT_TRUE(r);
    std::vector<std::uint8_t> raw;
    std::uint32_t w = 0, h = 0;
    r->request_capture(&raw, &w, &h);
    gfx::FrameInfo f;
    ASSERT_TRUE(r->begin_frame(&f));
    clear(*d, f, {{0.0f, 1.0f, 0.0f, 0.0f}});
    r->end_frame();
    ASSERT_EQ(raw.size(), 320u * 200 * 4);
    EXPECT_EQ((std::vector<int>{raw[4], raw[5], raw[6], raw[7]}), (std::vector<int>{0, 255, 0, 255}));
    EXPECT_EQ(r->frame_timing().presents, 1u);
  }
  g_strip_transfer = true;
  {
    LogCapture log;
    auto r = make(*d);
    ASSERT_TRUE(r);
    r->request_screenshot((dir / "never.png").string());
    frames(*r, 2);
    EXPECT_FALSE(r->screenshot_pending());
    EXPECT_EQ(gfx::screenshots_pending(), 0);
    EXPECT_EQ(log.count("screenshot: the window images do not allow copies"), 1u);
    EXPECT_FALSE(fs::exists(dir / "never.png"));
  }
  g_strip_transfer = false;
  fs::remove_all(dir);
  expect_no_validation_errors(*d);
}

TEST_F(RendererWindow, LatencyWatchMarksEachPresentedFrame) {
  auto d = device();
  ASSERT_TRUE(d);
  {
    auto r = make(*d);
    ASSERT_TRUE(r);
    const std::int64_t before = gfx::vk_counter_semaphores().value.load();
    frames(*r, 3);
    EXPECT_EQ(gfx::vk_counter_semaphores().value.load(), before);  // profiler off: no semaphore
    vexa::prof::trace_on.store(true);
    frames(*r, 20);
    EXPECT_EQ(gfx::vk_counter_semaphores().value.load(), before + 1);
    r->wait_idle();
    std::vector<vexa::standin::ProfEvent> events;
    for (int i = 0; i < 200; ++i) {
      events.clear();
      for (const auto& e : vexa::standin::prof_events())
        if (const char* z = vexa::standin::prof_zone_name(e.zone); z && std::string(z) == "lat.gpudone")
          events.push_back(e);
      if (events.size() >= 20) break;
      usleep(5'000);
    }
    EXPECT_EQ(events.size(), 20u);
    const std::uint32_t id = r->latency_controller()->presented_frame_id();
    for (const auto& e : events) {
      EXPECT_EQ(e.value, id);
      EXPECT_EQ(e.start_ns, e.end_ns);
    }
  }
  vexa::prof::trace_on.store(false);
  EXPECT_EQ(gfx::vk_counter_semaphores().value.load(), 0);
  expect_no_validation_errors(*d);
}

}  // namespace
