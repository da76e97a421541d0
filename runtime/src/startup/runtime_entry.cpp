// The runtime entry: the start-up sequence on the thread that calls
// zm4_rt_main, the host input threads and the end of the run.
#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "kernel/kthread.h"
#include "title/game_profile.h"
#include "startup/guest_bringup.h"
#include "title/launch_environment.h"
#include "startup/render_overrides.h"
#include "patches/render_plan.h"
#include "title/runtime_environment.h"
#include "startup/runtime_init.h"
#include "startup/shader_prepare.h"
#include "play/play.h"
#include "window/platform.h"
#include "gfx/renderer.h"
#include "startup/crash_handler.h"
#include "kestrin/kestrin.h"
#include "nvn_backend/backend.h"
#include "hid/input_source.h"
#include "startup/startup_fatal.h"
#include "startup/startup_options.h"
#include "startup/startup_state.h"
#include "startup/title_defaults.h"
#include "vexa/runtime.h"
#include "platform/host_thread.h"

namespace vexa::startup {
namespace {

std::atomic<const LiftedModuleEntry*> g_module_table{nullptr};
std::atomic<int> g_module_count{0};
std::atomic<bool> g_rebuilt_launch{false};
std::atomic<play::PlayState*> g_play_state{nullptr};
std::atomic<gfx::Renderer*> g_renderer{nullptr};
std::atomic<std::uint64_t> g_input_epoch_ns{0};
std::atomic<bool> g_this_game{false};

constexpr const char* kInputHelp =
    "input: live keyboard/gamepad on (WASD or arrows = move, IJKL = camera, Space/Enter = A, Backspace/Esc = B, "
    "U = X, O = Y, Q = L, E = R, 1/2 = ZL/ZR, Tab or + = PLUS, - = MINUS, Shift/Ctrl = stick clicks, F12 = "
    "screenshot into shots_manual\\\\); ZM4_NO_INPUT=1 turns it off";

// The host performance counter (the monotonic clock, in ns) as nanoseconds.
std::uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t count = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
  return counter_to_ns(count, 1'000'000'000ull);
}

struct RouteRequest {
  std::shared_ptr<hid::LiveInput> source;
  std::vector<RouteEvent> events;
  std::int64_t delay_ms = 0;
};

void route_thread(std::unique_ptr<RouteRequest> request) {
  const std::uint64_t epoch = g_input_epoch_ns.load();
  for (const RouteEvent& e : request->events) {
    const std::int64_t due = (e.time_ms + request->delay_ms) * 1'000'000 + static_cast<std::int64_t>(epoch);
    for (;;) {
      const std::int64_t now = static_cast<std::int64_t>(now_ns());
      if (now >= due) break;
      std::int64_t ms = (due - now + 999'999) / 1'000'000;
      if (ms > 86'400'000) ms = 86'400'000;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    hid::LiveInput& live = *request->source;
    std::lock_guard lock(live.mutex);
    hid::PadState& pad = live.frame.pads[0];
    if (e.kind == 'B') {
      if (e.down)
        pad.buttons |= e.mask;
      else
        pad.buttons &= ~e.mask;
    } else if (e.kind == 'R') {
      pad.rx = e.x;
      pad.ry = e.y;
    } else {
      pad.lx = e.x;
      pad.ly = e.y;
    }
  }
}

// Starts a detached thread; the request is freed whether or not it starts.
template <typename Request, typename Body>
void start_detached(std::unique_ptr<Request> request, Body body) {
  try {
    platform::start_thread(std::move(body), std::move(request)).detach();
  } catch (const std::system_error&) {
  }
}

std::shared_ptr<hid::LiveInput> start_host_input() {
  auto live = std::make_shared<hid::LiveInput>();
  {
    std::lock_guard lock(live->mutex);
    live->frame = hid::InputFrame{};
    live->frame.pads[0].connected = 1;
    live->frame.pads[0].style = 1;
    live->frame.pads[9].connected = 1;
    live->frame.pads[9].style = 2;
  }
  hid::set_input_source(live);
  g_input_epoch_ns.store(now_ns());
  std::fprintf(stderr, "%s\n", kInputHelp);

  if (const char* press = std::getenv("ZM4_PRESS")) {
    auto request = std::make_unique<hid::ScriptRequest>();
    request->source = live;
    request->script = press;
    start_detached(std::move(request),
                   [](std::unique_ptr<hid::ScriptRequest> r) { hid::scripted_input_thread(r.release()); });
    std::fprintf(stderr, "scripted input armed: %s\n", press);
  }

  if (const char* route = std::getenv("ZM4_ROUTE")) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(route, "rb"), &std::fclose);
    if (!file) {
      std::fprintf(stderr, "route: cannot open %s\n", route);
    } else {
      auto request = std::make_unique<RouteRequest>();
      request->source = live;
      request->events = read_route(file.get());
      const char* delay = std::getenv("ZM4_ROUTE_DELAY");
      request->delay_ms = delay ? std::strtoll(delay, nullptr, 10) : 0;
      std::fprintf(stderr, "route: %zu events from %s, starting at +%lld ms\n", request->events.size(), route,
                   static_cast<long long>(request->delay_ms));
      start_detached(std::move(request), [](std::unique_ptr<RouteRequest> r) { route_thread(std::move(r)); });
    }
  }
  return live;
}

void open_window(const title::Selection& selection, const play::DisplaySettings& display, WindowMode mode) {
  platform::InitOptions init;
  init.gamepads = true;
  platform::init(init);
  const std::string title_text =
      selection.window_title.empty() ? title::profile_display_title() : selection.window_title;
  const int ini_w = static_cast<int>(config::get_int("gfx", "window_width", 0));
  const int ini_h = static_cast<int>(config::get_int("gfx", "window_height", 0));
  std::int32_t screen_w = 0, screen_h = 0;
  platform::desktop_size(&screen_w, &screen_h);
  const WindowSize size = choose_window_size(mode, ini_w, ini_h, display.width, display.height, screen_w, screen_h);
  const char* mode_text = mode == WindowMode::kExclusive ? "exclusive" : mode == WindowMode::kBorderless ? "borderless" : "windowed";
  log::message(log::kInfo, "boot", "window %dx%d (%s, %s)", size.width, size.height, mode_text, size.source);
  platform::WindowOptions request;
  request.title = title_text.c_str();
  request.width = size.width;
  request.height = size.height;
  request.resizable = true;
  request.hidden = false;
  if (!platform::create_window(request)) startup_fatal("cannot create the window");
}

}  // namespace

void set_rebuilt_launch(bool rebuilt) { g_rebuilt_launch.store(rebuilt); }
play::PlayState* published_play_state() { return g_play_state.load(); }
gfx::Renderer* published_renderer() { return g_renderer.load(); }
std::uint64_t input_epoch_ns() { return g_input_epoch_ns.load(); }
bool this_game() { return g_this_game.load(); }
bool rebuilt_launch() { return g_rebuilt_launch.load(); }

void startup_fatal(const char* format, ...) {
  char message[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  if (rebuilt_launch()) platform::message_box("The game could not start", message);
  log::flush();
  std::exit(2);
}

}  // namespace vexa::startup

using namespace vexa;
using namespace vexa::startup;

VEXA_EXPORT void zm4_rt_set_modules(const LiftedModuleEntry* table, int count) {
  g_module_table.store(table);
  g_module_count.store(count);
}

VEXA_EXPORT int zm4_rt_main(int argc, char** argv) {
  // 1. A start without --exefs or --prepare-shaders is rebuilt from launch.env.
  std::vector<std::string> rebuilt;
  std::vector<char*> rebuilt_argv;
  if (parse_launch_environment(argc, argv, rebuilt)) {
    set_rebuilt_launch(true);
    for (std::string& a : rebuilt) rebuilt_argv.push_back(a.data());
    rebuilt_argv.push_back(nullptr);
    argc = static_cast<int>(rebuilt.size());
    argv = rebuilt_argv.data();
  }

  // 2. Command line.
  StartOptions options;
  std::string fatal;
  if (!parse_command_line(argc, argv, options, &fatal)) startup_fatal("%s", fatal.c_str());

  // 3-4. Game profile, runtime initialisation.
  static std::once_flag profile_once;
  std::call_once(profile_once, [] { title::prepare_run_profile(); });
  // Runtime initialisation starts the first other threads: from here on the
  // runtime's own variables live only in its record.
  title::close_runtime_environment();
  RuntimeInitOptions init;
  init.settings_path = nullptr;
  init.log_file = options.log_path;
  if (!runtime_init(init)) startup_fatal("runtime start-up failed (address-space layout)");
  log_launch_environment_skipped();

  // 5-7. Play controls, graphics options, title selection.
  load_controls();
  const play::DisplaySettings display = play::display_settings();
  parse_graphics_options(argc, argv, std::getenv("VEXA_NVN_BACKEND"), options);
  const title::Selection selection = title::select_title(argc, argv);
  title::announce_selection(selection);
  g_this_game.store(selection.this_game);

  // 8. The Kestrin renderer needs a window and must be in this build.
  if (options.kestrin) {
    if (options.headless) startup_fatal("--nvn n2vel needs a window");
    if (!kestrin::available())
      startup_fatal("this build has no n2vel Kestrin (configure the runtime with VEXA_N2VEL_DIST)");
  }

  // 9-10. NVN shell, window.
  nvn::shell_install();
  const WindowMode mode = window_mode_of(display.window_mode);
  if (!options.headless) open_window(selection, display, mode);

  // 11. Graphics path.
  std::unique_ptr<gfx::Device> device;
  std::unique_ptr<gfx::Renderer> renderer;
  if (options.kestrin) {
    g_play_state.store(play::state());
    play::StartOptions start;
    start.window = 1;
    start.overlay = 1;
    start.overlay_without_device = 1;
    play::start(start);
  } else {
    gfx::DeviceOptions device_options;
    device_options.app_name = "vexa";
    device_options.validation = -1;
    device_options.gpu = "";
    device_options.headless = options.headless ? 1 : 0;
    std::string error;
    gfx::set_crash_report_path_source(&diag::crash_report_path);
    device = gfx::Device::create(device_options, &error);
    if (!device) startup_fatal("graphics device: %s", error.c_str());
    gfx::RendererOptions renderer_options;
    renderer_options.present_mode = gfx::PresentMode::fifo;
    renderer_options.frames_in_flight = 3;
    renderer_options.width = 1280;
    renderer_options.height = 720;
    renderer = gfx::Renderer::create(*device, renderer_options, &error);
    if (!renderer) startup_fatal("renderer: %s", error.c_str());
    if (!options.headless && mode != WindowMode::kWindowed)
      platform::set_fullscreen(mode == WindowMode::kBorderless ? 1 : 2, 0, 0, 0);
    g_renderer.store(renderer.get());
    g_play_state.store(play::state());
    mark_in_engine_scale(read_startup_resolution_once().mode);

    nvn::be::InstallOptions install;
    install.device = device.get();
    install.renderer = renderer.get();
    install.play = g_play_state.load();
    install.keep_aspect = display.keep_aspect;
    install.register_entry_points = 1;
    if (!nvn::be::install(install)) startup_fatal("NVN back end failed to start (see the log)");

    const auto end_early = [&](int status, bool shutdown_platform) {
      nvn::be::uninstall();
      renderer.reset();
      device.reset();
      if (shutdown_platform) platform::shutdown();
      log_run_summary();
      return status;
    };
    if (options.prepare_only) {
      const bool ok = run_shader_prepare(false, options.force_prepare, options.programs, nullptr);
      return end_early(ok ? 0 : 1, false);
    }
    if (!options.headless && config::get_bool("nvn", "auto_prepare", true)) {
      bool cancelled = false;
      run_shader_prepare(true, options.force_prepare, options.programs, &cancelled);
      if (cancelled || platform::quit_requested()) return end_early(0, true);
    }
    play::StartOptions start;
    start.device = device.get();
    start.renderer = renderer.get();
    start.window = options.headless ? 0 : 1;
    start.overlay = options.headless ? 0 : 1;
    start.overlay_without_device = 0;
    play::start(start);
  }

  // 12. Host input.
  std::shared_ptr<hid::LiveInput> live = start_host_input();

  // 13. Linker settings, then the title's defaults.
  BringupOptions bringup;
  bringup.exefs = options.exefs;
  bringup.link_mode = options.link_mode;
  bringup.entry_mode = options.entry_mode;
  bringup.entry_address = options.entry_address;
  bringup.kestrin = options.kestrin;
  bringup.this_game = selection.this_game;
  bringup.title_id = selection.title_id;
  store_link_settings(bringup);
  title::apply_title_defaults();

  // 14. The guest.
  const std::uint64_t x0 = run_guest(g_module_table.load(), g_module_count.load(), bringup);

  // 15. End of run.
  log::message(log::kInfo, "boot", "the entry function returned (x0 = 0x%llx)", static_cast<unsigned long long>(x0));
  kernel::release_main_thread();
  kestrin::stop();
  log_run_summary();
  const int status = static_cast<int>(x0 & 0xFF);
  live.reset();
  g_renderer.store(nullptr);
  renderer.reset();
  device.reset();
  return status;
}
