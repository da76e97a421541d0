#include "patches/render_plan.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "config/log.h"
#include "config/settings.h"
#include "window/platform.h"
#include "kernel/address_space.h"
#include "kernel/region_map.h"
#include "platform/vm.h"
#include "patches/frame_rate.h"

namespace vexa {

const std::uint32_t kLimitSiteOffsets[kLimitSiteCount] = {
    0x5b64860, 0x5b64864, 0x5b64868, 0x5b64870, 0x5b64878, 0x5b64880, 0x5b64888, 0x5b64890, 0x5b64b48, 0x5b64b50,
    0x5b64b60, 0x5b64b68, 0x5b64d14, 0x5b64f08, 0x5b64f10, 0x5b64f14, 0x5b64f1c, 0x5b64f20, 0x5b64ff4, 0x5b64ffc,
    0x5b65000, 0x5b65008, 0x5b6500c, 0x5b651c0, 0x5b651c8, 0x5b651cc, 0x5b651d4, 0x5b651d8,
};

namespace {

constexpr std::size_t kStatusMax = 159;
constexpr std::uint64_t kLimitSpanStart = kTsrMainBase + 0x5b64860;
constexpr std::uint64_t kLimitSpanSize = 0x5b651dc - 0x5b64860;

struct QualityRow {
  const char* text;
  QualityEntry entry;
};
constexpr QualityRow kQualities[] = {
    {"native", {1.0, "Native"}},
    {"quality", {0.6666666666666666, "Quality"}},
    {"balanced", {0.5833333333333334, "Balanced"}},
    {"performance", {0.5, "Performance"}},
    {"ultra_performance", {0.3333333333333333, "Ultra Performance"}},
};
constexpr QualityEntry kConsole{0, "Console"};

// Base values: the scale table and the limit-site words as the game had them.
struct Bases {
  bool floats_taken = false;
  float floats[7] = {};
  bool words_taken = false;
  std::uint32_t words[kLimitSiteCount] = {};
};
Bases g_bases;  // plan writer only

std::atomic<bool> g_rescale_output{false};
std::mutex g_status_mutex;
std::string g_status;

StartupResolution g_startup_resolution;

bool env_starts_with(const char* name, char c) {
  const char* v = std::getenv(name);
  return v && v[0] == c;
}

bool native_output_switch() {
  static const bool on = !env_starts_with("TSR_NATIVE_OUT", '0');
  return on;
}

bool native_floor_switch() {
  static const bool on = env_starts_with("TSR_NATIVE_FLOOR", '1');
  return on;
}

// The decimal number at the start of p (reading stops at a non-digit).
std::uint32_t leading_u32(const char* p) {
  std::uint64_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + static_cast<std::uint64_t>(*p - '0');
    if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;
  }
  return static_cast<std::uint32_t>(n);
}

const char* separator(const std::string& text) {
  const std::size_t at = text.find_first_of("xX");
  return at == std::string::npos ? nullptr : text.c_str() + at;
}

std::uint32_t ceil_scaled(std::uint32_t value, double scale) {
  return static_cast<std::uint32_t>(std::ceil(static_cast<double>(value) * scale - 0.000001));
}

void set_status(const std::string& status) {
  const std::string cut = status.substr(0, kStatusMax);
  {
    std::lock_guard lock(g_status_mutex);
    g_status = cut;
  }
  publish_env("VEXA_RENDER_STATUS", cut.c_str());
}

void set_rescale_output(bool on) {
  g_rescale_output.store(on);
  publish_env("VELM_RI2_RESCALE_OUTPUT", on ? "1" : "0");
}

float scaled_float(float base, bool is_table_entry0, const RenderPlan& plan) {
  const double rs = plan.render_scale.load();
  const bool native = plan.native_output.load();
  if (!is_table_entry0) {
    if (native && rs > 0) return static_cast<float>(rs);
    if (rs > 0 && rs > base) return static_cast<float>(rs);
  }
  if (rs == 0 && plan.is_4k.load()) {
    if (!native && base < 0.75f) return 0.75f;
    if (native && native_floor_switch() && base < 0.5f) return 0.5f;
  }
  return base;
}

std::uint32_t limit_word(std::uint32_t w, const RenderPlan& plan) {
  const std::uint32_t lw = plan.input_limit_width.load(), lh = plan.input_limit_height.load();
  if (((w >> 23) & 0xFF) == 0xA5) {
    const std::uint32_t imm = (w >> 5) & 0xFFFF;
    const std::uint32_t rep = imm == 1152 ? lh : imm == 2048 ? lw : imm;
    return (w & 0xd2e0001fu) | (rep << 5);
  }
  const std::uint32_t imm = (w >> 10) & 0xFFF;
  std::uint32_t rep = imm;
  if (w & (1u << 22)) {
    const std::uint32_t area = (lw * lh + 4095) / 4096;
    if (imm == 576) rep = area;
  } else {
    rep = imm == 2048 ? lw : imm == 1152 ? lh : imm;
  }
  return (w & 0xffc003ffu) | ((rep << 10) & 0x3ffc00u);
}

void apply_scale_table(const RenderPlan& plan) {
  if (!mem::range_valid(kScaleTable, sizeof g_bases.floats)) {
    log::message(log::kWarn, "tsr", "scale table at 0x%llx is not mapped: left alone",
                 static_cast<unsigned long long>(kScaleTable));
    return;
  }
  if (!g_bases.floats_taken) {
    std::memcpy(g_bases.floats, reinterpret_cast<const void*>(kScaleTable), sizeof g_bases.floats);
    g_bases.floats_taken = true;
  }
  for (int i = 0; i < 7; ++i) {
    const float value = scaled_float(g_bases.floats[i], i == 0, plan);
    write_guest_protected(kScaleTable + 4u * i, &value, sizeof value);
  }
}

void apply_limit_sites(const RenderPlan& plan) {
  if (!mem::range_valid(kLimitSpanStart, kLimitSpanSize)) {
    log::message(log::kWarn, "tsr", "render-size limit sites at main+0x%x.. are not mapped: left alone",
                 kLimitSiteOffsets[0]);
    return;
  }
  if (!g_bases.words_taken) {
    for (std::size_t i = 0; i < kLimitSiteCount; ++i)
      std::memcpy(&g_bases.words[i], reinterpret_cast<const void*>(kTsrMainBase + kLimitSiteOffsets[i]), 4);
    g_bases.words_taken = true;
  }
  for (std::size_t i = 0; i < kLimitSiteCount; ++i) {
    const std::uint64_t at = kTsrMainBase + kLimitSiteOffsets[i];
    const std::uint32_t word = limit_word(g_bases.words[i], plan);
    write_guest_protected(at, &word, sizeof word);
    if (i <= 3 || i == 8) {
      std::uint32_t now = 0;
      std::memcpy(&now, reinterpret_cast<const void*>(at), 4);
      log::message(log::kInfo, "tsr", "limit site main+0x%x: %08x -> %08x (reads %08x)", kLimitSiteOffsets[i],
                   g_bases.words[i], word, now);
    }
  }
}

}  // namespace

bool write_guest_protected(std::uint64_t address, const void* data, std::size_t size) {
  if (size == 0) return true;
  if (!mem::range_valid(address, size)) return false;
  if (std::memcmp(reinterpret_cast<const void*>(address), data, size) == 0) return true;
  const std::uint64_t first = address & ~(mem::kPage - 1);
  const std::uint64_t end = (address + size + mem::kPage - 1) & ~(mem::kPage - 1);
  // Previous protection per page (a write of a few bytes spans two at most).
  platform::Access previous[2] = {platform::Access::kNone, platform::Access::kNone};
  const std::size_t pages = static_cast<std::size_t>((end - first) / mem::kPage);
  if (pages > 2) return false;
  bool changed[2] = {false, false};
  bool ok = true;
  for (std::size_t p = 0; p < pages && ok; ++p) {
    platform::Block block;
    const std::uint64_t page = first + p * mem::kPage;
    if (!platform::query(page, &block)) {
      ok = false;
      break;
    }
    previous[p] = block.access;
    if (block.access == platform::Access::kReadWrite || block.access == platform::Access::kReadWriteExecute) continue;
    ok = mem::protect(page, mem::kPage, mem::kProtReadWrite);
    changed[p] = ok;
  }
  if (ok) std::memcpy(reinterpret_cast<void*>(address), data, size);
  for (std::size_t p = 0; p < pages; ++p)
    if (changed[p]) mem::protect(first + p * mem::kPage, mem::kPage, static_cast<int>(previous[p]));
  return ok;
}

RenderPlan& render_plan() {
  static RenderPlan plan;
  return plan;
}

QualityEntry quality_entry(const std::string& text) {
  for (const QualityRow& row : kQualities)
    if (text == row.text) return row.entry;
  return kConsole;
}

bool rescale_output() { return g_rescale_output.load(); }

std::string render_status() {
  std::lock_guard lock(g_status_mutex);
  return g_status;
}

void plan_render_output() {
  RenderPlan& plan = render_plan();
  plan.resolution_text = config::get_string("am", "resolution", "");
  plan.quality_text = config::get_string("upscale", "render_quality", "console");

  std::uint32_t requested = 0;
  if (const char* sep = separator(plan.resolution_text)) requested = leading_u32(sep + 1);
  if (requested == 0) {
    const std::int32_t h = platform::window_display_height();
    requested = h > 0 ? static_cast<std::uint32_t>(h) : 0;
  }

  const bool native = native_output_switch();
  plan.native_output = native;
  std::uint32_t height = requested;
  if (native) {
    if (height < 721) height = 720;
    if (height > 2160) height = 2160;
    height &= ~7u;
    const std::uint32_t width = (((height * 932080u) >> 19) + 7u) & ~7u;
    plan.output_width = width;
    plan.output_height = height;
  }
  const bool is_4k = height >= 2160;
  plan.is_4k = is_4k;
  const double factor = quality_entry(plan.quality_text).factor;

  if (native) {
    const double rs = factor < 0.8 ? factor : 0.8;
    plan.render_scale = rs;
    plan.scale_clamped = factor > 0.8;
    const double used = rs > 0 ? rs : 0.8;
    const std::uint32_t lw = ceil_scaled(plan.output_width, used), lh = ceil_scaled(plan.output_height, used);
    plan.input_limit_width = lw;
    plan.input_limit_height = lh;
    log::message(log::kInfo, "tsr", "native output %ux%u, render scale %s (%.3f, input limit %ux%u)",
                 plan.output_width.load(), plan.output_height.load(), rs > 0 ? "fixed" : "dynamic", used, lw, lh);
    return;
  }

  double f = is_4k ? factor * 1.5 : factor;
  const bool clamped = is_4k && f > 0.8;
  if (clamped) f = 0.8;
  plan.render_scale = f;
  plan.scale_clamped = clamped;
  std::uint32_t lw = 2048, lh = 1152;
  if (f > 0) {
    lw = static_cast<std::uint32_t>(2560.0 * f + 0.5);
    lh = static_cast<std::uint32_t>(1440.0 * f + 0.5);
    if (lw > 2560) lw = 2560;
    if (lh > 1440) lh = 1440;
  }
  plan.input_limit_width = lw;
  plan.input_limit_height = lh;
  log::message(log::kInfo, "tsr", "output %s, render scale %s (%.3f of 2560x1440, input limit %ux%u)",
               is_4k ? "3840x2160" : "2560x1440", f > 0 ? "fixed" : "dynamic", f, lw, lh);
}

void apply_render_plan() {
  RenderPlan& plan = render_plan();
  apply_scale_table(plan);
  apply_limit_sites(plan);

  const bool is_4k = plan.is_4k.load();
  std::string status;
  if (plan.native_output.load()) {
    if (!plan.output_written.load()) {
      const std::uint32_t size[2] = {plan.output_width.load(), plan.output_height.load()};
      if (write_guest_protected(kOutputSizeWord, size, sizeof size))
        plan.output_written = true;
      else
        log::message(log::kWarn, "tsr", "output size word at 0x%llx is not mapped: left alone",
                     static_cast<unsigned long long>(kOutputSizeWord));
    }
    set_rescale_output(false);
    status = quality_entry(plan.quality_text).display_name;
  } else {
    set_rescale_output(is_4k);
    char text[kStatusMax + 1];
    if (plan.render_scale.load() > 0)
      std::snprintf(text, sizeof text, "%s, scene %ux%u fixed%s", is_4k ? "3840x2160" : "2560x1440",
                    plan.input_limit_width.load(), plan.input_limit_height.load(),
                    plan.scale_clamped.load() ? " (4K max)" : "");
    else
      std::snprintf(text, sizeof text, "%s, scene dynamic%s", is_4k ? "3840x2160" : "2560x1440",
                    is_4k ? " (1920x1080..2048x1152)" : " (up to 2048x1152)");
    status = text;
  }
  set_status(status);
}

void watch_display_settings_pass() {
  // The texts the run started with (native output: the plan stays as started).
  static std::once_flag start_once;
  static std::string start_resolution, start_quality;
  RenderPlan& plan = render_plan();
  apply_frame_rate();
  const std::string resolution = config::get_string("am", "resolution", "");
  const std::string quality = config::get_string("upscale", "render_quality", "console");
  if (resolution == plan.resolution_text && quality == plan.quality_text) return;
  const char* shown = resolution.empty() ? "auto" : resolution.c_str();
  if (plan.native_output.load()) {
    std::call_once(start_once, [&plan] {
      start_resolution = plan.resolution_text;
      start_quality = plan.quality_text;
    });
    plan.resolution_text = resolution;
    plan.quality_text = quality;
    const bool pending = resolution != start_resolution || quality != start_quality;
    std::string status = quality_entry(start_quality).display_name;
    if (quality != start_quality) {
      status += " (";
      status += quality_entry(quality).display_name;
      status += " after restart)";
    } else if (resolution != start_resolution) {
      status += " (restart)";
    }
    set_status(status);
    log::message(log::kWarn, "tsr", "F1 output %s, render scale %s: %s", shown, quality.c_str(),
                 pending ? "applies at the next start" : "as running");
  } else {
    plan_render_output();
    apply_render_plan();
    log::message(log::kWarn, "tsr", "F1 settings applied live (output %s, render scale %s)",
                 plan.resolution_text.empty() ? "auto" : plan.resolution_text.c_str(), plan.quality_text.c_str());
  }
}

void watch_display_settings() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    watch_display_settings_pass();
  }
}

void read_startup_resolution() {
  std::uint32_t width = 1920, height = 1080;
  bool valid = false;
  const std::string text = config::get_string("am", "resolution", "");
  if (const char* sep = separator(text)) {
    const std::uint32_t w = leading_u32(text.c_str()), h = leading_u32(sep + 1);
    if (w >= 1280 && w <= 7680 && h >= 720 && h <= 4320) {
      width = w;
      height = h;
      valid = true;
    }
  }
  const std::int64_t mode = config::get_int("zm4", "native_res", 0);
  const std::int64_t res_class = config::get_int("zm4", "res_class", 0);
  if (mode >= 1) {
    const std::int64_t nw = config::get_int("zm4", "native_w", 0);
    const std::int64_t nh = config::get_int("zm4", "native_h", 0);
    width = nw > 0 ? static_cast<std::uint32_t>(nw) : valid ? width : 2560;
    height = nh > 0 ? static_cast<std::uint32_t>(nh) : valid ? height : 1440;
  }
  g_startup_resolution.mode = mode >= 1 ? mode : 0;
  g_startup_resolution.resolution_class = res_class;
  g_startup_resolution.width = width;
  g_startup_resolution.height = height;
}

const StartupResolution& read_startup_resolution_once() {
  static std::once_flag once;
  std::call_once(once, read_startup_resolution);
  return g_startup_resolution;
}

const StartupResolution& startup_resolution() { return g_startup_resolution; }

}  // namespace vexa
