// This game's display patches: the render plan's sizes and the frame-rate
// target carried into the places where the game uses its console values.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "config/log.h"
#include "abi/hooks.h"
#include "patches/title_patches.h"
#include "kernel/region_map.h"
#include "patches/frame_rate.h"
#include "patches/render_plan.h"
#include "platform/host_thread.h"

namespace vexa::patches {
namespace {

using ull = unsigned long long;

constexpr std::uint64_t kDocked = 0x0000'05a0'0000'0a00ull;       // 2560x1440
constexpr std::uint64_t kRenderLimit = 0x0000'0480'0000'0800ull;  // 2048x1152
constexpr std::uint64_t kScreenObjectPointer = 0x71'08b8'7a00ull;
constexpr int kScreenPasses = 40000;

std::uint64_t pack(std::uint32_t w, std::uint32_t h) { return static_cast<std::uint64_t>(h) << 32 | w; }
std::uint32_t width_of(std::uint64_t s) { return static_cast<std::uint32_t>(s); }
std::uint32_t height_of(std::uint64_t s) { return static_cast<std::uint32_t>(s >> 32); }

template <typename T>
bool read_guest(std::uint64_t address, T* out) {
  if (address == 0 || !mem::range_valid(address, sizeof(T))) return false;
  std::memcpy(out, reinterpret_cast<const void*>(address), sizeof(T));
  return true;
}
template <typename T>
void store(std::uint64_t address, T value) {
  std::memcpy(reinterpret_cast<void*>(address), &value, sizeof(T));
}

// The game's output-size word; false when it cannot be read.
bool output_word(std::uint64_t* out) { return read_guest(kOutputSizeWord, out); }

// Counts calls of one message group; true while below the limit.
bool below(std::atomic<std::uint32_t>& counter, std::uint32_t limit) {
  if (counter.load(std::memory_order_relaxed) >= limit) return false;
  return counter.fetch_add(1) < limit;
}

std::atomic<std::uint32_t> g_output_logs{0};
std::atomic<std::uint32_t> g_register_logs{0};
std::atomic<std::uint32_t> g_screen_info_logs{0};
std::atomic<std::uint32_t> g_display_config_logs{0};
std::atomic<std::uint32_t> g_engine_window_logs{0};
std::atomic<std::uint32_t> g_dlss_logs{0};
std::atomic<std::uint32_t> g_reported_kinds{0};
thread_local std::uint32_t t_render_target_kind = 0xFFFFFFFFu;
std::int32_t g_out_scale = 0;

std::uint32_t g_register_numbers[3] = {9, 20, 9};

struct SizeSwitch {
  bool set = false;
  int parsed = 0;  // how many of the two numbers parsed
  std::uint32_t w = 0, h = 0;
  bool empty_text = false;
};
SizeSwitch read_size_switch(const char* name) {
  SizeSwitch s;
  const char* v = std::getenv(name);
  if (!v) return s;
  s.set = true;
  unsigned w = 0, h = 0;
  s.parsed = std::sscanf(v, "%ux%u", &w, &h);
  if (s.parsed < 0) s.parsed = 0;
  s.w = s.parsed >= 1 ? w : 0;
  s.h = s.parsed >= 2 ? h : 0;
  s.empty_text = *v == '\0';
  return s;
}

void frame_rate_caps(GuestContext* ctx, std::uint64_t, void*) {
  const std::int32_t t = target_frame_rate();
  if (t <= 60) return;
  auto* first = reinterpret_cast<double*>(ctx->x[8]);
  auto* second = reinterpret_cast<double*>(ctx->x[21]);
  if (!first || !second) return;
  if (*first > 0 && *first < t) *first = t;
  if (*second < t) *second = t;
}

void output_size(GuestContext* ctx, std::uint64_t site, void*) {
  std::uint64_t word = 0;
  if (!output_word(&word) || ctx->x[8] == word) return;
  if (below(g_output_logs, 6))
    log::message(log::kWarn, "tsr", "output size at main+0x%llx: %llux%llu -> %llux%llu",
                 static_cast<ull>(site - kTsrMainBase), static_cast<ull>(width_of(ctx->x[8])),
                 static_cast<ull>(height_of(ctx->x[8])), static_cast<ull>(width_of(word)),
                 static_cast<ull>(height_of(word)));
  ctx->x[8] = word;
}

void output_size_in_register(GuestContext* ctx, std::uint64_t site, void* user) {
  const std::uint32_t reg = *static_cast<const std::uint32_t*>(user);
  std::uint64_t word = 0;
  if (ctx->x[reg] != kDocked || !output_word(&word) || word == kDocked) return;
  if (below(g_register_logs, 6))
    log::message(log::kWarn, "tsr", "output size at main+0x%llx (x%d): 2560x1440 -> %llux%llu",
                 static_cast<ull>(site - kTsrMainBase), static_cast<int>(reg), static_cast<ull>(width_of(word)),
                 static_cast<ull>(height_of(word)));
  ctx->x[reg] = word;
}

void screen_information(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint64_t record = ctx->x[0];
  std::uint64_t size = 0;
  if (record == 0 || !read_guest(record + 16, &size)) return;
  if (below(g_screen_info_logs, 4))
    log::message(log::kInfo, "tsr", "screen info record 0x%llx: %ux%u", static_cast<ull>(record), width_of(size),
                 height_of(size));
  std::uint64_t word = 0;
  const bool have_word = output_word(&word);
  if (have_word && size == kDocked && word != kDocked) {
    log::message(log::kWarn, "tsr", "screen info %ux%u -> %ux%u", 2560u, 1440u, width_of(word), height_of(word));
    store(record + 16, word);
  }
  const std::uint64_t config = ctx->x[21];
  std::uint64_t shown = 0;
  if (!read_guest(config, &shown)) return;
  if (below(g_display_config_logs, 4))
    log::message(log::kInfo, "tsr", "display config 0x%llx: %ux%u", static_cast<ull>(config), width_of(shown),
                 height_of(shown));
  if (have_word && shown == kDocked && word != shown) {
    log::message(log::kWarn, "tsr", "display buffers %ux%u -> %ux%u", 2560u, 1440u, width_of(word), height_of(word));
    store(config, word);
  }
}

void engine_window_maximum(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint64_t object = ctx->x[29];
  std::uint32_t hw[2] = {};  // height at +0x18, width at +0x1c
  if (object == 0 || !read_guest(object + 0x18, &hw)) return;
  log::message(log::kInfo, "tsr", "engine window maximum %ux%u (MaxWindow settings)", hw[1], hw[0]);
  static const SizeSwitch win_max = read_size_switch("TSR_WIN_MAX");
  const RenderPlan& plan = render_plan();
  const bool native = plan.native_output.load();
  std::uint32_t w = 0, h = 0;
  if (!win_max.set) {
    if (!native) return;
    w = plan.output_width.load();
    h = plan.output_height.load();
  } else if (win_max.parsed == 2) {
    w = win_max.w;
    h = win_max.h;
  } else if (native) {
    w = plan.output_width.load();
    h = plan.output_height.load();
  } else {
    w = win_max.w;
    h = win_max.h;
  }
  if (w == 0 || h == 0) return;
  store(object + 0x1c, w);
  store(object + 0x18, h);
  log::message(log::kWarn, "tsr", "engine window maximum -> %ux%u", w, h);
}

void engine_window(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint64_t object = ctx->x[20];
  std::uint32_t maximum[2] = {};
  const bool have_maximum = object != 0 && read_guest(object + 984, &maximum);
  if (below(g_engine_window_logs, 6))
    log::message(log::kInfo, "tsr", "engine window 0x%llx: %llux%llu (maximum %ux%u)", static_cast<ull>(object),
                 static_cast<ull>(ctx->x[24]), static_cast<ull>(ctx->x[23]), maximum[0], maximum[1]);
  static const SizeSwitch win_wh = read_size_switch("TSR_WIN_WH");
  if (!win_wh.set || win_wh.empty_text || object == 0 || !mem::range_valid(object + 40, 8)) return;
  if (win_wh.parsed != 2 || win_wh.w == 0 || win_wh.h == 0) return;
  ctx->x[24] = win_wh.w;
  ctx->x[23] = win_wh.h;
  store(object + 40, win_wh.w);
  store(object + 44, win_wh.h);
  if (have_maximum && (maximum[0] < win_wh.w || maximum[1] < win_wh.h)) {
    store(object + 984, maximum[0] > win_wh.w ? maximum[0] : win_wh.w);
    store(object + 988, maximum[1] > win_wh.h ? maximum[1] : win_wh.h);
  }
}

void render_target_kind(GuestContext* ctx, std::uint64_t, void*) {
  std::uint32_t kind = 0;
  if (read_guest(ctx->x[0], &kind)) t_render_target_kind = kind;
}

// True the first time a kind of 0..31 is seen.
bool first_report(std::uint32_t kind) {
  if (kind > 31) return false;
  const std::uint32_t bit = 1u << kind;
  std::uint32_t seen = g_reported_kinds.load();
  while (!(seen & bit))
    if (g_reported_kinds.compare_exchange_weak(seen, seen | bit)) return true;
  return false;
}

void render_target_size(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint64_t at = ctx->x[0];
  std::uint64_t size = 0;
  if (!read_guest(at, &size)) return;
  const std::uint32_t kind = t_render_target_kind;
  const RenderPlan& plan = render_plan();
  const std::uint64_t limit = pack(plan.input_limit_width.load(), plan.input_limit_height.load());
  if (size == kRenderLimit && plan.native_output.load() && limit != kRenderLimit) {
    if (first_report(kind))
      log::message(log::kInfo, "tsr", "rt kind %u: 2048x1152 -> input limit %ux%u", kind, width_of(limit),
                   height_of(limit));
    store(at, limit);
    return;
  }
  std::uint64_t word = 0;
  const bool docked_to_output = size == kDocked && output_word(&word) && word != kDocked;
  if (first_report(kind))
    log::message(log::kInfo, "tsr", "rt kind %u: %llux%llu%s", kind, static_cast<ull>(width_of(size)),
                 static_cast<ull>(height_of(size)), docked_to_output ? " -> docked output" : "");
  if (docked_to_output) store(at, word);
}

void dlss_output_scale(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint32_t p = static_cast<std::uint32_t>(g_out_scale);
  const std::uint32_t w = static_cast<std::uint32_t>(ctx->x[8]), h = static_cast<std::uint32_t>(ctx->x[9]);
  const std::uint32_t w2 = w * p / 100, h2 = h * p / 100;
  if (below(g_dlss_logs, 8)) log::message(log::kWarn, "tsr", "DLSS output %ux%u -> %ux%u", w, h, w2, h2);
  ctx->x[8] = w2;
  ctx->x[9] = h2;
}

void screen_object_thread() {
  const SizeSwitch wh = read_size_switch("TSR_SCREEN_WH");
  const std::uint32_t w = wh.parsed >= 1 ? wh.w : 0, h = wh.parsed >= 2 ? wh.h : 0;
  std::uint64_t logged[2] = {0, 0};
  bool any_logged = false;
  for (int pass = 0; pass < kScreenPasses; ++pass) {
    std::uint64_t holder = 0, object = 0;
    std::uint64_t sizes[2] = {};
    if (read_guest(kScreenObjectPointer, &holder) && read_guest(holder, &object) && object != 0 &&
        read_guest(object + 0x210, &sizes)) {
      const std::uint64_t wanted = pack(w, h);
      if (w && h && sizes[0] != 0 && width_of(sizes[0]) != w) store(object + 0x210, sizes[0] = wanted);
      if (w && h && sizes[1] != 0 && width_of(sizes[1]) != w) store(object + 0x218, sizes[1] = wanted);
      if (!any_logged || sizes[0] != logged[0] || sizes[1] != logged[1]) {
        log::message(log::kInfo, "tsr", "screen object 0x%llx at %d ms: +0x210 %ux%u, +0x218 %ux%u",
                     static_cast<ull>(object), pass, width_of(sizes[0]), height_of(sizes[0]), width_of(sizes[1]),
                     height_of(sizes[1]));
        logged[0] = sizes[0];
        logged[1] = sizes[1];
        any_logged = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

void arm_tsr_display_patches(std::uint64_t main) {
  hooks::add_inline_hook(main + 0xfb2350, &frame_rate_caps, nullptr);
  for (std::uint64_t site : {0x71'05b6'2858ull, 0x71'05b6'4758ull, 0x71'05b6'47e8ull})
    hooks::add_inline_hook(site, &output_size, nullptr);
  hooks::add_inline_hook(0x71'05b6'0ad8ull, &output_size_in_register, &g_register_numbers[0]);
  hooks::add_inline_hook(0x71'05b6'790cull, &output_size_in_register, &g_register_numbers[1]);
  hooks::add_inline_hook(0x71'05b7'42a8ull, &output_size_in_register, &g_register_numbers[2]);
  hooks::add_inline_hook(main + 0xf344a4, &screen_information, nullptr);
  hooks::add_inline_hook(main + 0x4c3de00, &engine_window_maximum, nullptr);
  hooks::add_inline_hook(main + 0x4c3e10c, &engine_window, nullptr);
  hooks::add_inline_hook(main + 0x5b7484c, &render_target_kind, nullptr);
  hooks::add_inline_hook(main + 0x5b7540c, &render_target_size, nullptr);
}

bool arm_dlss_output_scale(std::uint64_t main) {
  const char* v = std::getenv("TSR_OUT_SCALE");
  if (!v) return false;
  char* end = nullptr;
  const long p = std::strtol(v, &end, 10);
  if (end == v || p <= 0 || p > 0x7FFFFFFF) return false;
  g_out_scale = static_cast<std::int32_t>(p);
  hooks::add_inline_hook(main + 0x5ae21b0, &dlss_output_scale, nullptr);
  return true;
}

void start_screen_object_thread() { platform::start_thread(&screen_object_thread).detach(); }

}  // namespace vexa::patches
