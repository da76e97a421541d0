// TEMPORARY: the least of each neighbouring entry point that start-up and the
// crash handler call, so they build and run before the owning areas land.
// Each function has its final name and signature; counters read zero and the
// background services do not start. Removed when the real ones land.
#include "startup/standins.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "config/log.h"
#include "guest/fibers.h"
#include "startup/host_memory.h"


// Of the platform's boot hooks only the fibers exist yet.
void install_platform_hooks() { install_fiber_replacements(); }

namespace vexa::audio {
std::string sink_summary() { return "no audio sink"; }
}  // namespace vexa::audio

void install_movie_hooks() {}
void install_codec_hooks() {}
void install_movie_decoder() {}

namespace vexa::timestep {
void install() {}
void log_end_of_run() {}
}  // namespace vexa::timestep

std::uint64_t load_host_symbols(const char*) { return 0; }
std::uint64_t guest_name_count() { return 0; }
std::string host_symbol_map_path() { return {}; }
void arm_trace_sites() {}
void start_memory_monitor(const MemoryMonitorOptions&) {}
void stop_memory_monitor() {}
void start_sampling_profiler() {}
void stop_sampling_profiler() {}

// Frame-pointer walk: enough for reports from code built with frame pointers.
std::size_t walk_host_stack(const vexa::diag::ThreadContext* context, std::uint64_t* frames, std::size_t max_frames) {
  if (!context || !frames || max_frames == 0) return 0;
#if defined(__x86_64__)
  std::uint64_t ip = static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
  std::uint64_t fp = static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RBP]);
#else
  std::uint64_t ip = 0, fp = 0;
#endif
  if (ip == 0) return 0;
  std::size_t n = 0;
  frames[n++] = ip;
  while (n < max_frames && fp) {
    std::uint64_t next = 0, ret = 0;
    if (!vexa::diag::read_u64(fp, &next) || !vexa::diag::read_u64(fp + 8, &ret) || ret == 0) break;
    frames[n++] = ret;
    if (next <= fp) break;
    fp = next;
  }
  return n;
}

namespace vexa::diag {
void watchdog_start(const WatchdogOptions&) {}
void watchdog_stop() {}
void start_hitch_log() {}
void stop_hitch_log() {}
void start_soak_sampler() {}
void stop_soak_sampler() {}

std::string describe_host_address(std::uint64_t address) {
  char buf[512];
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) && info.dli_fname && info.dli_fbase) {
    const char* name = std::strrchr(info.dli_fname, '/');
    name = name ? name + 1 : info.dli_fname;
    std::snprintf(buf, sizeof(buf), "%s+0x%" PRIx64, name, address - reinterpret_cast<std::uint64_t>(info.dli_fbase));
  } else {
    std::snprintf(buf, sizeof(buf), "0x%" PRIx64, address);
  }
  return buf;
}

std::string describe_guest_function(std::uint64_t guest_address) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "f_%" PRIx64, guest_address);
  return buf;
}

std::string frame_times_report(double) { return "frame times: no frame was presented yet\n"; }
std::string collect_report_sections() { return {}; }
}  // namespace vexa::diag

namespace vexa::prof {
void start_frame_trace() {}
}  // namespace vexa::prof

void test_harness_init() {}
namespace vexa::tt {
void finish_at_exit() {}
}  // namespace vexa::tt

// --- Runtime entry's neighbours (see the second half of standins.h) ---------

void load_controls() {}

namespace vexa::platform {
namespace {
std::atomic<bool> g_initialised{false};
}
bool init(const InitOptions&) {
  if (!g_initialised.exchange(true))
    vexa::log::message(vexa::log::kError, "platform", "SDL_Init failed: %s", "no window back end in this build");
  return false;
}
bool create_window(const WindowRequest&) {
  vexa::log::message(vexa::log::kError, "platform", "SDL_CreateWindow failed: %s", "no window back end in this build");
  return false;
}
void* native_window() { return nullptr; }
void client_size(std::int32_t* width, std::int32_t* height) {
  if (width) *width = 0;
  if (height) *height = 0;
}
void desktop_size(std::int32_t* width, std::int32_t* height) {
  if (width) *width = 0;
  if (height) *height = 0;
}
void set_fullscreen(int, int, int, int) {}
void shutdown() {}
void message_box(const char*, const char*) {}
}  // namespace vexa::platform

namespace vexa::gfx {
std::unique_ptr<Device> Device::create(const DeviceOptions& options, std::string* error) {
  if (options.headless == 0) {
    const char* text = "no Vulkan device back end in this build";
    vexa::log::message(vexa::log::kError, "gfx", "device creation failed: %s", text);
    if (error) *error = text;
    return nullptr;
  }
  auto device = std::make_unique<Device>();
  device->headless = true;
  return device;
}
std::unique_ptr<Renderer> Renderer::create(Device&, const RendererOptions&, std::string*) {
  return std::make_unique<Renderer>();
}
}  // namespace vexa::gfx

namespace vexa::play {
struct PlayState {};
DisplaySettings display_settings() { return {}; }
PlayState* state() {
  static PlayState s;
  return &s;
}
bool start(const StartOptions&) { return true; }
void* overlay_target() { return nullptr; }
}  // namespace vexa::play

namespace vexa::kestrin {
bool available() { return false; }
bool start(StartConfig& config, std::string* error) {
  config.error = "the Kestrin renderer is not part of this build";
  if (error) *error = config.error;
  return false;
}
void stop() {}
void set_overlay(void*) {}
}  // namespace vexa::kestrin

namespace vexa::nvn {
void shell_install() {}
namespace be {
bool install(const InstallOptions& options) { return options.device != nullptr; }
void uninstall() {}
}  // namespace be
}  // namespace vexa::nvn

namespace vexa::hid {
namespace {
std::mutex g_source_mutex;
std::shared_ptr<InputSource> g_source;
}  // namespace
void set_input_source(std::shared_ptr<InputSource> source) {
  std::shared_ptr<InputSource> previous;
  std::lock_guard lock(g_source_mutex);
  previous = std::move(g_source);
  g_source = std::move(source);
}
void scripted_input_thread(ScriptRequest* request) { std::unique_ptr<ScriptRequest> owned(request); }
}  // namespace vexa::hid

namespace vexa::services {
void ro_register_premapped(const std::uint8_t*, std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t) {}
}
