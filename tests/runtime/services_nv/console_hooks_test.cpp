// The host answers of the newer console model's platform functions, run on
// guest memory with a small module whose symbols name the guest's own code.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "abi/dispatch.h"
#include "config/settings.h"
#include "gfx/output_config.h"
#include "kernel/address_space.h"
#include "loader/linker.h"
#include "loader/module.h"
#include "runtime/support/console_model.h"
#include "runtime/support/log_capture.h"
#include "runtime/support/symbol_module.h"
#include "services/am/am_state.h"
#include "services/nv/nv_services.h"
#include "services/service_list.h"
#include "services/vi/vi_state.h"

namespace vexa::services {
namespace {

constexpr const char* kInitializeGraphics = "_ZN2nv18InitializeGraphicsEPvm";
constexpr const char* kCheckGs = "_ZN2nn2gs3sdk30CheckGraphicsSystemInitializedEPKcm";
constexpr const char* kInitCheck = "_ZN2nv9InitCheckEv";
constexpr const char* kAttach =
    "_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE";
constexpr const char* kTryWait = "_ZN2nn2os18TryWaitSystemEventEPNS0_15SystemEventTypeE";
constexpr const char* kWait = "_ZN2nn2os15WaitSystemEventEPNS0_15SystemEventTypeE";
constexpr const char* kPuts = "_ZN2nn2ro6detail4PutsEPKc";
constexpr const char* kVsyncEvent = "_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE";
constexpr const char* kBufferResolution =
    "_ZN2nn2vi31QueryDisplayBufferMaxResolutionEPNS0_19BufferMaxResolutionEPKNS0_7DisplayE";
constexpr const char* kMovieInitialize = "_ZN2nn5movie10InitializeEv";

// Encodings from `llvm-mc -triple=aarch64 -show-encoding`.
constexpr std::uint32_t kAdrpX8Plus4096 = 0xB0000008;   // adrp x8, #4096
constexpr std::uint32_t kAddX8Imm16 = 0x91004108;       // add x8, x8, #16
constexpr std::uint32_t kAddX8Imm16Lsl12 = 0x91404108;  // add x8, x8, #16, lsl #12
constexpr std::uint32_t kAdrpX9Minus4096 = 0xF0FFFFE9;  // adrp x9, #-4096
constexpr std::uint32_t kLdrX9At24 = 0xF9400D29;        // ldr x9, [x9, #24]
constexpr std::uint32_t kCbzX9 = 0xB4000049;            // cbz x9, #8
constexpr std::uint32_t kNop = 0xD503201F;

template <class T>
T at(std::uint64_t address) {
  T v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
  return v;
}
template <class T>
void put(std::uint64_t address, T v) {
  std::memcpy(reinterpret_cast<void*>(address), &v, sizeof v);
}

// What the guest's own functions saw.
struct GuestSeen {
  std::uint64_t x[4] = {};
  int calls = 0;
};
GuestSeen g_attach_seen, g_try_wait_seen, g_wait_seen;

std::uint64_t guest_attach(GuestContext* ctx) {
  for (int i = 0; i < 4; ++i) g_attach_seen.x[i] = ctx->x[i];
  ++g_attach_seen.calls;
  ctx->x[0] = 0xDEAD;
  ctx->x[30] = 0xBAD;
  ctx->current_function = 0xBAD;
  return 0;
}
std::uint64_t guest_try_wait(GuestContext* ctx) {
  ++g_try_wait_seen.calls;
  ctx->x[0] = 0;
  return 0;
}
std::uint64_t guest_wait(GuestContext* ctx) {
  ++g_wait_seen.calls;
  ctx->x[0] = 0;
  return 0;
}

std::int64_t g_now_ms = 0;
std::int64_t fake_ms() { return g_now_ms; }

class ConsoleHooks : public ::testing::Test {
 protected:
  vexa::testing::LogCapture log;
  // Guest memory: code at +0 and +0x2000, data at +0x1000, text at +0x3000.
  std::uint64_t block = mem::alloc_kernel(0x4000, 0x1000);
  std::uint64_t guest_fns = 0;
  GuestContext ctx{};

  void SetUp() override {
    ASSERT_NE(block, 0u);
    vexa::testing::set_console_model(1);
  }
  void TearDown() override { reset_vi_nv(); }

  // A module defining `symbols` at guest addresses; the ones with a host
  // function run it.
  void load_module(const std::vector<std::pair<std::string, std::uint64_t>>& symbols) {
    std::string error;
    ASSERT_TRUE(vexa::testing::load_symbol_module("sdk", symbols, &error)) << error;
  }
  // Guest functions the host answers call back into.
  void load_guest_os_functions(bool with_attach = true) {
    guest_fns = mem::alloc_kernel(0x100, 0x10);
    std::vector<std::pair<std::string, std::uint64_t>> symbols = {{kTryWait, guest_fns + 0x10},
                                                                   {kWait, guest_fns + 0x20}};
    if (with_attach) symbols.push_back({kAttach, guest_fns});
    dispatch::register_function(guest_fns, guest_attach);
    dispatch::register_function(guest_fns + 0x10, guest_try_wait);
    dispatch::register_function(guest_fns + 0x20, guest_wait);
    load_module(symbols);
  }
  std::uint64_t call(const char* symbol, std::uint64_t x0 = 0, std::uint64_t x1 = 0, std::uint64_t x2 = 0) {
    dispatch::HostFunction fn = dispatch::hle_function(symbol);
    EXPECT_NE(fn, nullptr) << symbol;
    ctx.x[0] = x0;
    ctx.x[1] = x1;
    ctx.x[2] = x2;
    if (fn) fn(&ctx);
    return ctx.x[0];
  }
};

TEST_F(ConsoleHooks, OtherConsoleModelsGetNothing) {
  vexa::testing::set_console_model(0);
  install_console_hooks();
  EXPECT_EQ(dispatch::hle_function(kInitializeGraphics), nullptr);
  EXPECT_FALSE(loader::is_overridden(kVsyncEvent));
  EXPECT_EQ(log.count("Console platform: graphics system boot answered on the host"), 0);
}

TEST_F(ConsoleHooks, NewerModelBindsTheReplacements) {
  unsetenv("VEXA_VSYNC_TRACE");
  install_console_hooks();
  for (const char* symbol : {kInitializeGraphics, kPuts, kVsyncEvent, kBufferResolution, kMovieInitialize}) {
    EXPECT_NE(dispatch::hle_function(symbol), nullptr) << symbol;
    EXPECT_TRUE(loader::is_overridden(symbol)) << symbol;
  }
  // The two nn::os answers only with their switches.
  EXPECT_EQ(dispatch::hle_function(kTryWait), nullptr);
  EXPECT_EQ(dispatch::hle_function(kWait), nullptr);
  EXPECT_EQ(log.count("Console platform: graphics system boot answered on the host"), 1);

  EXPECT_EQ(call("_ZN2nn4nifm31HandleNetworkRequestErrorResultEv"), 0x1A906Eu);
  EXPECT_EQ(call("_ZN2nn4nifm17NetworkConnection31HandleNetworkRequestErrorResultEv"), 0x1A906Eu);
  EXPECT_EQ(log.count("nn::nifm::HandleNetworkRequestErrorResult -> not resolved (no network applet)"), 2);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call(kMovieInitialize), 0x1A4CBu);
  EXPECT_EQ(log.count("nn::movie::Initialize -> unavailable (no host video decoder): movies are left out"), 1);
  EXPECT_EQ(call("_ZN2nn2gs3sdk27BootGraphicsFrameManagementEv", 5), 0u);
}

TEST_F(ConsoleHooks, SwitchesBindTheEventWaits) {
  config::set("tsr", "fps_keep_pending", "true");
  setenv("VEXA_VSYNC_TRACE", "1", 1);
  install_console_hooks();
  EXPECT_EQ(dispatch::hle_function(kTryWait), &os_try_wait_system_event_host);
  EXPECT_EQ(dispatch::hle_function(kWait), &os_wait_system_event_host);
  unsetenv("VEXA_VSYNC_TRACE");
}

TEST_F(ConsoleHooks, GraphicsBootMarksTheFlagAndGivesTheDriverAPointer) {
  // CheckGraphicsSystemInitialized at +0: its flag is the page after it +16.
  put<std::uint32_t>(block, kAdrpX8Plus4096);
  put<std::uint32_t>(block + 4, kAddX8Imm16);
  // nv::InitCheck at +0x2000: two other instructions, then the driver
  // pointer at the page before it +24.
  const std::uint32_t init_check[] = {kNop, kNop, kAdrpX9Minus4096, kLdrX9At24, kCbzX9};
  std::memcpy(reinterpret_cast<void*>(block + 0x2000), init_check, sizeof init_check);
  load_module({{kCheckGs, block}, {kInitCheck, block + 0x2000}});
  install_console_hooks();

  call(kInitializeGraphics, 0x1234, 0x5678);
  EXPECT_EQ(ctx.x[0], 0x1234u);  // left as it was
  EXPECT_EQ(at<std::uint32_t>(block + 0x1010), 1u);
  const std::uint64_t pointer = at<std::uint64_t>(block + 0x1018);
  EXPECT_NE(pointer, 0u);
  char text[160];
  std::snprintf(text, sizeof text, "nv driver pointer at %llx set to a host stand-in",
                static_cast<unsigned long long>(block + 0x1018));
  EXPECT_EQ(log.count(text), 1);
  std::snprintf(text, sizeof text,
                "nv::InitializeGraphics(1234, 5678): GPU driver boot skipped (NVN runs on the host); gs initialized "
                "flag at %llx",
                static_cast<unsigned long long>(block + 0x1010));
  EXPECT_EQ(log.count(text), 1);

  // A pointer already set is kept.
  put<std::uint64_t>(block + 0x1018, 0x4242);
  call("_ZN2nv18InitializeGraphicsEv");
  EXPECT_EQ(at<std::uint64_t>(block + 0x1018), 0x4242u);
  EXPECT_EQ(log.count("nv driver pointer at"), 2);
}

TEST_F(ConsoleHooks, GraphicsBootWithOtherCodeTouchesNothing) {
  // ADD with a shifted immediate, and an InitCheck without the CBZ.
  put<std::uint32_t>(block, kAdrpX8Plus4096);
  put<std::uint32_t>(block + 4, kAddX8Imm16Lsl12);
  const std::uint32_t init_check[] = {kAdrpX9Minus4096, kLdrX9At24, kNop};
  std::memcpy(reinterpret_cast<void*>(block + 0x2000), init_check, sizeof init_check);
  load_module({{kCheckGs, block}, {kInitCheck, block + 0x2000}});
  install_console_hooks();
  call(kInitializeGraphics);
  EXPECT_EQ(at<std::uint32_t>(block + 0x1010), 0u);
  EXPECT_EQ(at<std::uint64_t>(block + 0x1018), 0u);
  EXPECT_EQ(log.count("nv driver pointer at 0 set to a host stand-in"), 1);
  EXPECT_EQ(log.count("gs initialized flag at 0"), 1);
}

TEST_F(ConsoleHooks, GraphicsBootWithoutTheFunctionsStillSucceeds) {
  install_console_hooks();
  call("_ZN2nv26InitializeGraphicsDevtoolsEPvm", 1, 2);
  EXPECT_EQ(log.count("nv driver pointer at 0 set to a host stand-in"), 1);
}

TEST_F(ConsoleHooks, DisplayObjectsArePlaceholders) {
  install_console_hooks();
  const std::uint64_t out = block + 0x3000;
  call("_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", out);
  call("_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", out + 8);
  call("_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", out + 16);
  const std::uint64_t display = at<std::uint64_t>(out), layer = at<std::uint64_t>(out + 8),
                      window = at<std::uint64_t>(out + 16);
  EXPECT_NE(display, 0u);
  EXPECT_NE(layer, 0u);
  EXPECT_NE(window, 0u);
  EXPECT_NE(display, layer);
  EXPECT_NE(layer, window);
  EXPECT_EQ(call("_ZN2nn10streamplay21GetNativeWindowHandleENS0_7GuestIdE"), window);
  EXPECT_EQ(log.count("nn::vi::OpenDefaultDisplay -> host display"), 1);
  EXPECT_EQ(log.count("nn::vi::CreateLayer -> host layer"), 1);
  EXPECT_EQ(log.count("nn::vi::GetNativeWindow -> host window handle"), 1);
  // Null and unmapped pointers are not written through.
  EXPECT_EQ(call("_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", 0), 0u);
  EXPECT_EQ(call("_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", 0x10), 0u);

  std::memset(reinterpret_cast<void*>(out), 0x5A, 64);
  call("_ZN2nv21GetGraphicsMemoryInfoEPNS_10MemoryInfoE", out);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(at<std::uint8_t>(out + i), 0u) << i;

  // Layer luminance reaches the HDR state with the second value.
  call("_ZN2nn2vi52SetLayerNextHdrExtendedContentLuminanceRangeMetadataEPNS0_5LayerEtt", layer, 7, 1000);
  call("_ZN2nn2vi52SetLayerNextHdrStandardContentLuminanceRangeMetadataEPNS0_5LayerEtt", layer, 7, 0x10000 + 300);
  const gfx::HdrState hdr = gfx::read_hdr_state();
  EXPECT_EQ(hdr.vi_luminance_extended, 1000.0f);
  EXPECT_EQ(hdr.vi_luminance_standard, 300.0f);
}

TEST_F(ConsoleHooks, BufferResolutionFromTheSetting) {
  config::set("vi", "buffer_max_resolution", "2");
  install_console_hooks();
  const std::uint64_t out = block + 0x3000;
  for (int i = 0; i < 2; ++i) {
    put<std::uint32_t>(out, 0xEEEE);
    EXPECT_EQ(call(kBufferResolution, out), 0u);
    EXPECT_EQ(at<std::uint32_t>(out), 2u);
  }
  EXPECT_EQ(log.count("nn::vi::QueryDisplayBufferMaxResolution -> 2 (1440p)"), 1);
  EXPECT_EQ(call(kBufferResolution, 0), 0u);
}

TEST_F(ConsoleHooks, BufferResolutionOutOfRangeFollowsTheOperationMode) {
  config::set("vi", "buffer_max_resolution", "7");
  install_console_hooks();
  const std::uint64_t out = block + 0x3000;
  set_operation_mode(1);
  call(kBufferResolution, out);
  EXPECT_EQ(at<std::uint32_t>(out), 3u);
  set_operation_mode(0);
  call(kBufferResolution, out);
  EXPECT_EQ(at<std::uint32_t>(out), 1u);
  EXPECT_EQ(log.count("nn::vi::QueryDisplayBufferMaxResolution -> 3 (2160p)"), 1);
  EXPECT_EQ(log.count("QueryDisplayBufferMaxResolution ->"), 1);
}

TEST_F(ConsoleHooks, DebugTextIsLoggedByLinePerThread) {
  install_console_hooks();
  const std::uint64_t text = block + 0x3000;
  auto puts = [&](const std::string& s) {
    std::memcpy(reinterpret_cast<char*>(text), s.c_str(), s.size() + 1);
    EXPECT_EQ(call(kPuts, text), 0u);
  };
  // The text of the "ro" lines, as warnings.
  auto ro_lines = [&] {
    std::vector<std::string> out;
    std::lock_guard lock(log.mutex);
    for (const auto& l : log.lines) {
      const auto tag = l.find("] ro: ");
      if (tag != std::string::npos) {
        EXPECT_NE(l.find(" W t"), std::string::npos) << l;
        out.push_back(l.substr(tag + 6));
      }
    }
    return out;
  };
  puts("ab\ncd");
  EXPECT_EQ(ro_lines(), std::vector<std::string>{"ab"});
  // Another thread has its own line.
  std::thread other([&] {
    GuestContext own{};
    std::memcpy(reinterpret_cast<char*>(text + 0x100), "zz\n", 4);
    own.x[0] = text + 0x100;
    ro_puts_host(&own);
  });
  other.join();
  puts("e\n");
  EXPECT_EQ(ro_lines(), (std::vector<std::string>{"ab", "zz", "cde"}));

  // Lines are cut at 512 characters.
  puts(std::string(600, 'x') + "\n");
  ASSERT_EQ(ro_lines().size(), 4u);
  EXPECT_EQ(ro_lines().back(), std::string(512, 'x'));

  // Text running into memory the guest cannot read ends there.
  const std::uint64_t page = mem::alloc_kernel(0x2000, 0x1000);
  ASSERT_TRUE(mem::guest_decommit(page + 0x1000, 0x1000));
  std::memset(reinterpret_cast<void*>(page + 0x1000 - 3), 'q', 3);
  EXPECT_EQ(call(kPuts, page + 0x1000 - 3), 0u);
  puts("\n");
  ASSERT_EQ(ro_lines().size(), 5u);
  EXPECT_EQ(ro_lines().back(), "qqq");
  EXPECT_EQ(call(kPuts, 0), 0u);
  EXPECT_EQ(call(kPuts, 0x10), 0u);
  EXPECT_EQ(ro_lines().size(), 5u);
}

TEST_F(ConsoleHooks, VsyncEventWithoutTheAttachFunctionIsRefused) {
  load_guest_os_functions(false);
  install_console_hooks();
  EXPECT_EQ(call(kVsyncEvent, block + 0x3000), 0x272u);
  EXPECT_EQ(log.count("nn::vi::GetDisplayVsyncEvent: no event (handle "), 1);
  EXPECT_EQ(log.count(", attach 0)"), 1);
  EXPECT_EQ(testing::remembered_vsync_event(), 0u);
}

TEST_F(ConsoleHooks, VsyncEventIsAttachedToTheGuestEvent) {
  load_guest_os_functions();
  config::set("tsr", "fps_keep_pending", "true");
  install_console_hooks();
  const std::uint64_t event = block + 0x3000;
  ctx.x[30] = 0x7100001234;
  ctx.current_function = 0x7100001000;
  EXPECT_EQ(call(kVsyncEvent, 0), 0x272u);
  EXPECT_EQ(call(kVsyncEvent, event), 0u);
  EXPECT_EQ(g_attach_seen.calls, 1);
  EXPECT_EQ(g_attach_seen.x[0], event);
  EXPECT_NE(g_attach_seen.x[1], 0u);
  EXPECT_EQ(g_attach_seen.x[2], 1u);
  EXPECT_EQ(g_attach_seen.x[3], 1u);
  EXPECT_EQ(ctx.x[30], 0x7100001234u);
  EXPECT_EQ(ctx.current_function, 0x7100001000u);
  EXPECT_EQ(testing::remembered_vsync_event(), event);
  char text[96];
  std::snprintf(text, sizeof text, "nn::vi::GetDisplayVsyncEvent -> host 60 Hz vsync (handle %x)",
                static_cast<unsigned>(g_attach_seen.x[1]));
  EXPECT_EQ(log.count(text), 1);

  // Keep-pending: the vsync event polls as signalled, others reach the guest.
  set_vsync_keep_pending(1);
  EXPECT_EQ(call(kTryWait, event), 1u);
  EXPECT_EQ(g_try_wait_seen.calls, 0);
  EXPECT_EQ(call(kTryWait, event + 0x40), 0u);
  EXPECT_EQ(g_try_wait_seen.calls, 1);
  set_vsync_keep_pending(0);
  EXPECT_EQ(call(kTryWait, event), 0u);
  EXPECT_EQ(g_try_wait_seen.calls, 2);
  EXPECT_EQ(ctx.x[30], 0x7100001234u);
}

TEST_F(ConsoleHooks, VsyncWaitTraceCountsWaitsByCaller) {
  load_guest_os_functions();
  setenv("VEXA_VSYNC_TRACE", "1", 1);
  install_console_hooks();
  unsetenv("VEXA_VSYNC_TRACE");
  testing::set_console_clock(fake_ms);
  const std::uint64_t event = block + 0x3000;
  ASSERT_EQ(call(kVsyncEvent, event), 0u);
  const std::uint64_t frame = block + 0x3100;
  put<std::uint64_t>(frame + 8, 0xFFFF007100abcdefull);  // the top 16 bits are dropped
  ctx.x[29] = frame;
  g_now_ms = 10'000;
  call(kWait, event);
  g_now_ms += 2000;
  call(kWait, event);
  ctx.x[29] = 0;
  call(kWait, event + 8);  // another event: not counted
  g_now_ms += 3000;
  call(kWait, event);
  EXPECT_EQ(g_wait_seen.calls, 4);
  EXPECT_EQ(log.count("vsync waits: 0.6/s, callers: 0 x1 7100abcdef x2"), 1) << log.find("vsync waits");
  // The count starts again.
  g_now_ms += 1000;
  call(kWait, event);
  EXPECT_EQ(log.count("vsync waits:"), 1);
  testing::set_console_clock(nullptr);
}

}  // namespace
}  // namespace vexa::services
