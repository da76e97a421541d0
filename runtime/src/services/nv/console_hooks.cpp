// Host answers of the newer console model's SDK functions that expect a real
// GPU driver and display stack: the driver boot is skipped (NVN runs on the
// host), display objects are host placeholders, and the vsync event is the
// runtime's own.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "abi/dispatch.h"
#include "config/log.h"
#include "config/settings.h"
#include "diag/immortal.h"
#include "gfx/display_hdr.h"
#include "guest/fibers.h"
#include "kernel/guest_pointer.h"
#include "kernel/region_map.h"
#include "loader/linker.h"
#include "loader/module.h"
#include "media/media_hooks.h"
#include "platform/process_clock.h"
#include "services/am/am_state.h"
#include "services/hid/hid.h"
#include "services/nv/nv_services.h"
#include "services/vi/vi_state.h"
#include "title/game_profile.h"

namespace vexa::services {

namespace {

constexpr std::uint32_t kResultNetworkNotResolved = 0x1A906E;
constexpr std::uint32_t kResultMovieUnavailable = 0x1A4CB;

constexpr const char* kCheckGraphicsSystemInitialized = "_ZN2nn2gs3sdk30CheckGraphicsSystemInitializedEPKcm";
constexpr const char* kInitCheck = "_ZN2nv9InitCheckEv";
constexpr const char* kAttachReadableHandle =
    "_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE";
constexpr const char* kTryWaitSystemEvent = "_ZN2nn2os18TryWaitSystemEventEPNS0_15SystemEventTypeE";
constexpr const char* kWaitSystemEvent = "_ZN2nn2os15WaitSystemEventEPNS0_15SystemEventTypeE";

// Opaque objects handed to the game; nothing reads or writes them.
alignas(64) std::uint8_t g_driver_placeholder[4096];
alignas(64) std::uint8_t g_window_placeholder[256];
alignas(64) std::uint8_t g_display_placeholder[256];
alignas(64) std::uint8_t g_layer_placeholder[256];

std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uint64_t>(p); }
unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// Several guest threads call the hooks at once: every value kept between
// calls is an atomic.
std::atomic<std::uint64_t> g_vsync_event{0};

// A guest function looked up once per process.
struct CachedSymbol {
  const char* name;
  std::atomic<bool> looked{false};
  std::atomic<std::uint64_t> address{0};

  std::uint64_t get() {
    if (!looked.load(std::memory_order_acquire)) {
      address.store(loader::find_symbol(name), std::memory_order_relaxed);
      looked.store(true, std::memory_order_release);
    }
    return address.load(std::memory_order_relaxed);
  }
};
CachedSymbol g_attach{kAttachReadableHandle};
CachedSymbol g_try_wait{kTryWaitSystemEvent};
CachedSymbol g_wait{kWaitSystemEvent};

// The buffer resolution setting, read once (kUnread until then).
constexpr std::int64_t kUnread = INT64_MIN;
std::atomic<std::int64_t> g_buffer_max_resolution{kUnread};
std::atomic<bool> g_resolution_logged{false};
std::atomic<bool> g_movie_logged{false};

std::atomic<std::int64_t (*)()> g_clock{nullptr};

std::int64_t now_ms() {
  auto* fake = g_clock.load();
  return fake ? fake() : static_cast<std::int64_t>(qpc_now_ns() / 1'000'000);
}

struct WaitStats {
  std::mutex mutex;
  bool started = false;
  std::int64_t start_ms = 0;
  std::uint64_t waits = 0;
  std::map<std::uint64_t, std::uint64_t> callers;
};
WaitStats& wait_stats() {
  static diag::Immortal<WaitStats> stats;
  return stats.value;
}

bool readable(std::uint64_t address, std::uint64_t size) {
  return address != 0 && mem::guest_range_ok(address, size) && mem::range_mapped(address, size);
}

bool read_u32(std::uint64_t address, std::uint32_t* out) {
  if (!readable(address, 4)) return false;
  std::memcpy(out, reinterpret_cast<const void*>(address), 4);
  return true;
}

bool read_u64(std::uint64_t address, std::uint64_t* out) {
  if (!readable(address, 8)) return false;
  std::memcpy(out, reinterpret_cast<const void*>(address), 8);
  return true;
}

// Guest pointers are written through only when the guest may write there.
template <class T>
bool store(std::uint64_t address, T value) {
  if (address == 0 || !mem::guest_range_writable(address, sizeof value)) return false;
  std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
  return true;
}

// ---- instruction decoding ----

bool is_adrp(std::uint32_t insn) { return (insn & 0x9F000000u) == 0x90000000u; }

// The 4 KiB page an ADRP at `pc` names.
std::uint64_t adrp_page(std::uint64_t pc, std::uint32_t insn) {
  const std::uint64_t immlo = (insn >> 29) & 0x3;
  const std::uint64_t immhi = (insn >> 5) & 0x7FFFF;
  std::int64_t imm = static_cast<std::int64_t>((immhi << 2) | immlo);
  if (imm & (1 << 20)) imm -= (1 << 21);
  return (pc & ~0xFFFull) + static_cast<std::uint64_t>(imm * 4096);
}

// ADD Xd, Xn, #imm12 without shift.
bool is_add_imm64(std::uint32_t insn) { return (insn & 0xFFC00000u) == 0x91000000u; }
// LDR Xt, [Xn, #imm12 * 8].
bool is_ldr_imm64(std::uint32_t insn) { return (insn & 0xFFC00000u) == 0xF9400000u; }
std::uint32_t imm12(std::uint32_t insn) { return (insn >> 10) & 0xFFF; }

// The graphics system's initialised flag, from the ADRP + ADD that start
// CheckGraphicsSystemInitialized; 0 when the code does not match.
std::uint64_t gs_initialized_flag() {
  const std::uint64_t fn = loader::find_symbol(kCheckGraphicsSystemInitialized);
  std::uint32_t first = 0, second = 0;
  if (fn == 0 || !read_u32(fn, &first) || !read_u32(fn + 4, &second)) return 0;
  if (!is_adrp(first) || !is_add_imm64(second)) return 0;
  return adrp_page(fn, first) + imm12(second);
}

// The driver pointer nv::InitCheck tests: ADRP, LDR from the page, then
// CBZ on the loaded value.
std::uint64_t driver_pointer() {
  const std::uint64_t fn = loader::find_symbol(kInitCheck);
  if (fn == 0) return 0;
  for (std::uint64_t i = 0; i < 24; ++i) {
    const std::uint64_t pc = fn + 4 * i;
    std::uint32_t a = 0, b = 0, c = 0;
    if (!read_u32(pc, &a)) return 0;
    if (!is_adrp(a)) continue;
    if (!read_u32(pc + 4, &b) || !read_u32(pc + 8, &c)) return 0;
    if (is_ldr_imm64(b) && (c >> 24) == 0xB4) return adrp_page(pc, a) + 8ull * imm12(b);
  }
  return 0;
}

// Runs the guest's own function on the caller's context; the caller's
// return address and current function survive it.
void call_guest(GuestContext* ctx, std::uint64_t fn) {
  const std::uint64_t lr = ctx->x[30];
  const std::uint64_t current = ctx->current_function;
  dispatch::call(ctx, fn);
  ctx->x[30] = lr;
  ctx->current_function = current;
}

std::uint64_t answer(GuestContext* ctx, std::uint64_t value) {
  ctx->x[0] = value;
  return 0;
}

// ---- host answers without state ----

std::uint64_t returns_zero(GuestContext* ctx) { return answer(ctx, 0); }

std::uint64_t nifm_handle_error(GuestContext* ctx) {
  log::message(log::kInfo, "console",
               "nn::nifm::HandleNetworkRequestErrorResult -> not resolved (no network applet): the game stays offline");
  return answer(ctx, kResultNetworkNotResolved);
}

std::uint64_t streamplay_window(GuestContext* ctx) { return answer(ctx, address_of(g_window_placeholder)); }

std::uint64_t vi_open_default_display(GuestContext* ctx) {
  if (ctx->x[0] != 0) store(ctx->x[0], address_of(g_display_placeholder));
  log::message(log::kInfo, "console", "nn::vi::OpenDefaultDisplay -> host display");
  return answer(ctx, 0);
}

std::uint64_t vi_create_layer(GuestContext* ctx) {
  if (ctx->x[0] != 0) store(ctx->x[0], address_of(g_layer_placeholder));
  log::message(log::kInfo, "console", "nn::vi::CreateLayer -> host layer");
  return answer(ctx, 0);
}

std::uint64_t vi_get_native_window(GuestContext* ctx) {
  if (ctx->x[0] != 0) store(ctx->x[0], address_of(g_window_placeholder));
  log::message(log::kInfo, "console", "nn::vi::GetNativeWindow -> host window handle");
  return answer(ctx, 0);
}

std::uint64_t vi_extended_luminance(GuestContext* ctx) {
  gfx::note_vi_luminance(true, static_cast<std::uint16_t>(ctx->x[2]));
  return answer(ctx, 0);
}

std::uint64_t vi_standard_luminance(GuestContext* ctx) {
  gfx::note_vi_luminance(false, static_cast<std::uint16_t>(ctx->x[2]));
  return answer(ctx, 0);
}

std::uint64_t movie_initialize_refused(GuestContext* ctx) {
  if (!g_movie_logged.exchange(true))
    log::message(log::kInfo, "console",
                 "nn::movie::Initialize -> unavailable (no host video decoder): movies are left out");
  return answer(ctx, kResultMovieUnavailable);
}

struct Replacement {
  const char* symbol;
  dispatch::HostFunction fn;
};

const Replacement kReplacements[] = {
    {"_ZN2nv18InitializeGraphicsEPvm", nv_initialize_graphics_host},
    {"_ZN2nv18InitializeGraphicsEv", nv_initialize_graphics_host},
    {"_ZN2nv26InitializeGraphicsDevtoolsEPvm", nv_initialize_graphics_host},
    {"_ZN2nv21GetGraphicsMemoryInfoEPNS_10MemoryInfoE", nv_get_graphics_memory_info_host},
    {"_ZN2nn2ro6detail4PutsEPKc", ro_puts_host},
    {"_ZN2nn2oe30SetGraphicsTargetFrameRateAutoEv", returns_zero},
    {"_ZN2nn4chat10InitializeEv", returns_zero},
    {"_ZN2nn4chat10IsChattingEv", returns_zero},
    {"_ZN2nn2gs3sdk26SetGraphicsFrameLengthModeENS1_23GraphicsFrameLengthModeE", returns_zero},
    {"_ZN2nn2gs3sdk27SetGraphicsFrameRestartModeENS1_24GraphicsFrameRestartModeE", returns_zero},
    {"_ZN2nn2gs3sdk32SetGraphicsFrameGpuTimesliceModeENS1_29GraphicsFrameGpuTimesliceModeE", returns_zero},
    {"_ZN2nn2gs3sdk27BootGraphicsFrameManagementEv", returns_zero},
    {"_ZN2nn2gs3sdk26BootNativeMemoryManagementENS_3gsv19MemoryBlockModeBitsE", returns_zero},
    {"_ZN2nn5codec5video10InitializeEv", returns_zero},
    {"_ZN2nn5codec5video8FinalizeEv", returns_zero},
    {"_ZN2nn4nifm31HandleNetworkRequestErrorResultEv", nifm_handle_error},
    {"_ZN2nn4nifm17NetworkConnection31HandleNetworkRequestErrorResultEv", nifm_handle_error},
    {"_ZN2nn10streamplay24CreateIndividualDisplaysEi", returns_zero},
    {"_ZN2nn10streamplay21GetNativeWindowHandleENS0_7GuestIdE", streamplay_window},
    {"_ZN2nn2vi10InitializeEv", returns_zero},
    {"_ZN2nn2vi8FinalizeEv", returns_zero},
    {"_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", vi_open_default_display},
    {"_ZN2nn2vi12CloseDisplayEPNS0_7DisplayE", returns_zero},
    {"_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", vi_create_layer},
    {"_ZN2nn2vi12DestroyLayerEPNS0_5LayerE", returns_zero},
    {"_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", vi_get_native_window},
    {"_ZN2nn2vi23SetDisplayVrrCapabilityEPNS0_7DisplayEb", returns_zero},
    {"_ZN2nn2vi19SetLayerScalingModeEPNS0_5LayerENS0_11ScalingModeE", returns_zero},
    {"_ZN2nn2vi31QueryDisplayBufferMaxResolutionEPNS0_19BufferMaxResolutionEPKNS0_7DisplayE",
     vi_query_display_buffer_max_resolution_host},
    {"_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE", vi_get_display_vsync_event_host},
    {"_ZN2nn2vi52SetLayerNextHdrExtendedContentLuminanceRangeMetadataEPNS0_5LayerEtt", vi_extended_luminance},
    {"_ZN2nn2vi52SetLayerNextHdrStandardContentLuminanceRangeMetadataEPNS0_5LayerEtt", vi_standard_luminance},
    {"_ZN2nn2vi35SetLayerNextHdrContentGamutMetadataEPNS0_5LayerENS0_15HdrContentGamutE", returns_zero},
};

void bind(const char* symbol, dispatch::HostFunction fn) {
  dispatch::register_hle(symbol, fn);
  loader::add_override(symbol);
}

const char* resolution_name(std::uint32_t value) {
  switch (value) {
    case 1: return "1080p";
    case 2: return "1440p";
    case 3: return "2160p";
    default: return "720p";
  }
}

// The longest text one Puts call reads: a string without its NUL must not
// walk (and commit) the whole heap.
constexpr std::uint64_t kPutsReadLimit = 1 << 20;
constexpr std::size_t kPutsLineMax = 512;

}  // namespace

std::uint64_t nv_initialize_graphics_host(GuestContext* ctx) {
  const std::uint64_t flag = gs_initialized_flag();
  if (flag != 0) store<std::uint32_t>(flag, 1);
  const std::uint64_t pointer = driver_pointer();
  std::uint64_t current = 1;
  if (pointer != 0 && read_u64(pointer, &current) && current == 0)
    store(pointer, address_of(g_driver_placeholder));
  log::message(log::kInfo, "console", "nv driver pointer at %llx set to a host stand-in", ull(pointer));
  log::message(log::kInfo, "console",
               "nv::InitializeGraphics(%llx, %llx): GPU driver boot skipped (NVN runs on the host); gs initialized "
               "flag at %llx",
               ull(ctx->x[0]), ull(ctx->x[1]), ull(flag));
  return 0;
}

std::uint64_t nv_get_graphics_memory_info_host(GuestContext* ctx) {
  const std::uint64_t at = ctx->x[0];
  if (at != 0 && mem::guest_range_writable(at, 64)) std::memset(reinterpret_cast<void*>(at), 0, 64);
  return 0;
}

std::uint64_t ro_puts_host(GuestContext* ctx) {
  // Freed with the thread; a partial line is dropped then.
  thread_local std::string line;
  const std::uint64_t text = ctx->x[0];
  if (text != 0) {
    std::uint64_t checked_page = ~0ull;
    for (std::uint64_t i = 0; i < kPutsReadLimit; ++i) {
      const std::uint64_t at = text + i;
      if (at < text) break;
      // Access is decided per page.
      if ((at >> 12) != checked_page) {
        if (!readable(at, 1)) break;
        checked_page = at >> 12;
      }
      const char c = *reinterpret_cast<const char*>(at);
      if (c == '\0') break;
      if (c == '\n') {
        log::message(log::kWarn, "ro", "%s", line.c_str());
        line.clear();
      } else if (line.size() < kPutsLineMax) {
        line.push_back(c);
      }
    }
  }
  return answer(ctx, 0);
}

std::uint64_t vi_query_display_buffer_max_resolution_host(GuestContext* ctx) {
  std::int64_t setting = g_buffer_max_resolution.load();
  if (setting == kUnread) {
    std::int64_t expected = kUnread;
    g_buffer_max_resolution.compare_exchange_strong(expected, config::get_int("vi", "buffer_max_resolution", -1));
    setting = g_buffer_max_resolution.load();
  }
  std::uint32_t value;
  if (setting >= 0 && setting <= 3)
    value = static_cast<std::uint32_t>(setting);
  else
    value = operation_mode() == 0 ? 1 : 3;
  if (!g_resolution_logged.exchange(true))
    log::message(log::kInfo, "console", "nn::vi::QueryDisplayBufferMaxResolution -> %u (%s)", value,
                 resolution_name(value));
  if (ctx->x[0] != 0) store<std::uint32_t>(ctx->x[0], value);
  return answer(ctx, 0);
}

std::uint64_t vi_get_display_vsync_event_host(GuestContext* ctx) {
  const std::uint64_t attach = g_attach.get();
  const std::uint32_t handle = start_vsync_event();
  const std::uint64_t event = ctx->x[0];
  if (handle == 0 || event == 0 || attach == 0) {
    log::message(log::kWarn, "console", "nn::vi::GetDisplayVsyncEvent: no event (handle %x, attach %llx)", handle,
                 ull(attach));
    return answer(ctx, kResultViInvalid);
  }
  ctx->x[0] = event;
  ctx->x[1] = handle;
  ctx->x[2] = 1;
  ctx->x[3] = 1;
  call_guest(ctx, attach);
  g_vsync_event.store(event);
  log::message(log::kInfo, "console", "nn::vi::GetDisplayVsyncEvent -> host 60 Hz vsync (handle %x)", handle);
  return answer(ctx, 0);
}

std::uint64_t os_try_wait_system_event_host(GuestContext* ctx) {
  if (ctx->x[0] != 0 && ctx->x[0] == g_vsync_event.load() && vsync_keep_pending()) return answer(ctx, 1);
  const std::uint64_t own = g_try_wait.get();
  if (own == 0) {
    log::message(log::kError, "console", "nn::os::TryWaitSystemEvent: the guest's own function is missing");
    return answer(ctx, 0);
  }
  call_guest(ctx, own);
  return 0;
}

std::uint64_t os_wait_system_event_host(GuestContext* ctx) {
  if (ctx->x[0] != 0 && ctx->x[0] == g_vsync_event.load()) {
    std::uint64_t caller = 0;
    const std::uint64_t fp = ctx->x[29];
    if (fp != 0 && fp <= UINT64_MAX - 8 && read_u64(fp + 8, &caller)) caller &= 0xFFFFFFFFFFFFull;
    else caller = 0;
    WaitStats& stats = wait_stats();
    std::lock_guard lock(stats.mutex);
    const std::int64_t now = now_ms();
    if (!stats.started) {
      stats.started = true;
      stats.start_ms = now;
    }
    ++stats.waits;
    ++stats.callers[caller];
    const std::int64_t elapsed = now - stats.start_ms;
    if (elapsed > 4999) {
      std::string list;
      char item[64];
      for (const auto& [address, count] : stats.callers) {
        std::snprintf(item, sizeof item, " %llx x%llu", ull(address), ull(count));
        list += item;
      }
      log::message(log::kInfo, "console", "vsync waits: %.1f/s, callers:%s",
                   static_cast<double>(stats.waits) * 1000.0 / static_cast<double>(elapsed), list.c_str());
      stats.waits = 0;
      stats.start_ms = now;
      stats.callers.clear();
    }
  }
  const std::uint64_t own = g_wait.get();
  if (own == 0) {
    log::message(log::kError, "console", "nn::os::WaitSystemEvent: the guest's own function is missing");
    return 0;
  }
  call_guest(ctx, own);
  return 0;
}

namespace testing {
void set_console_clock(std::int64_t (*now)()) { g_clock.store(now); }
std::uint64_t remembered_vsync_event() { return g_vsync_event.load(); }
}  // namespace testing

}  // namespace vexa::services

void install_console_hooks() {
  using namespace vexa;
  using namespace vexa::services;
  if (profile_or_fallback().console_model != 1) return;
  for (const Replacement& r : kReplacements) bind(r.symbol, r.fn);
  if (config::get_bool("tsr", "fps_keep_pending", false)) bind(kTryWaitSystemEvent, os_try_wait_system_event_host);
  const char* trace = std::getenv("VEXA_VSYNC_TRACE");
  if (trace && trace[0] == '1') bind(kWaitSystemEvent, os_wait_system_event_host);
  // This title's profile picks the movie start-up, not the media extractor.
  if (!media::movie_decoder_installed() && !media::codec_hooks_installed())
    bind("_ZN2nn5movie10InitializeEv", movie_initialize_refused);
  install_fiber_replacements();
  install_npad_states_hle();
  log::message(log::kInfo, "console", "Console platform: graphics system boot answered on the host");
}
