#include "gfx/output_config.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <type_traits>

#include "config/log.h"
#include "config/settings.h"

namespace vexa::gfx {

namespace {

constexpr std::array<std::int32_t, 5> kQualityPercent{100, 67, 59, 50, 33};

std::mutex g_mutex;
OutputConfig g_config;
bool g_loaded = false;

std::atomic<std::int32_t> g_upscale_mode{-1};
std::atomic<std::uint32_t> g_sharpness_bits{std::bit_cast<std::uint32_t>(0.8f)};
std::atomic<std::int32_t> g_scene_scale{100};
std::atomic<std::int32_t> g_quality{1};

std::atomic<std::uint32_t> g_picture_bits[4] = {std::bit_cast<std::uint32_t>(1.0f), std::bit_cast<std::uint32_t>(1.0f),
                                                std::bit_cast<std::uint32_t>(0.0f), std::bit_cast<std::uint32_t>(1.0f)};
std::atomic<bool> g_picture_active{false};

static_assert(std::is_trivially_copyable_v<HdrState>);
static_assert(sizeof(HdrState) % sizeof(std::uint32_t) == 0);
constexpr std::size_t kHdrWords = sizeof(HdrState) / sizeof(std::uint32_t);

std::atomic<std::uint32_t> g_hdr_seq{0};
std::atomic<std::uint32_t> g_hdr_words[kHdrWords];

struct HdrWordsInit {
  HdrWordsInit() {
    std::uint32_t w[kHdrWords];
    HdrState s{};
    std::memcpy(w, &s, sizeof s);
    for (std::size_t i = 0; i < kHdrWords; ++i) g_hdr_words[i].store(w[i], std::memory_order_relaxed);
  }
} g_hdr_words_init;

HdrState load_hdr_words() {
  std::uint32_t w[kHdrWords];
  for (std::size_t i = 0; i < kHdrWords; ++i) w[i] = g_hdr_words[i].load(std::memory_order_relaxed);
  HdrState s;
  std::memcpy(&s, w, sizeof s);
  return s;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

double clamp_nits(double v, double low, double high) {
  if (v < 0) return 0;
  if (v > high) return high;
  if (v != 0 && v < low) return low;
  return v;
}

// NaN from a setting would slip through every comparison below.
double finite_or(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

bool has_parent_component(const std::filesystem::path& p) {
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}

bool inside(const std::filesystem::path& root, const std::filesystem::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // trailing separator of the root
    if (q == p.end() || *r != *q) return false;
  }
  return q != p.end();
}

// An upscaler library setting decides which native code the upscalers load,
// so only paths inside the upscaler folder are taken: relative ones resolve
// there, absolute ones must already point there, no ".." anywhere.
std::string upscaler_library_path(const char* key, const std::string& text) {
  if (text.empty()) return {};
  std::string unified = text;
  std::replace(unified.begin(), unified.end(), '\\', '/');
  const std::filesystem::path given(unified);
  const std::filesystem::path root = std::filesystem::path(upscaler_root()).lexically_normal();
  bool ok = !root.empty() && !has_parent_component(given) && unified.find('\0') == std::string::npos;
  std::filesystem::path candidate;
  if (ok) {
    candidate = (given.is_absolute() ? given : root / given).lexically_normal();
    ok = inside(root, candidate);
  }
  if (ok) {
    // A symbolic link inside the folder must not lead out of it.
    std::error_code ec;
    const auto real_root = std::filesystem::weakly_canonical(root, ec);
    std::error_code ec2;
    const auto real = std::filesystem::weakly_canonical(candidate, ec2);
    if (!ec && !ec2) ok = inside(real_root, real);
  }
  if (!ok) {
    log::message(log::kWarn, "gfx", "[upscale] %s = %s is not a library inside %s: ignored", key, text.c_str(),
                 root.c_str());
    return {};
  }
  return candidate.string();
}

void publish_picture(const PictureAdjustments& in) {
  PictureAdjustments p = in;
  clamp_picture_adjustments(p);
  const float v[4] = {static_cast<float>(p.contrast), static_cast<float>(p.saturation), static_cast<float>(p.black),
                      static_cast<float>(p.gamma)};
  for (int i = 0; i < 4; ++i) g_picture_bits[i].store(std::bit_cast<std::uint32_t>(v[i]), std::memory_order_relaxed);
  g_picture_active.store(p.contrast != 1 || p.saturation != 1 || p.black != 0 || p.gamma != 1,
                         std::memory_order_relaxed);
}

void publish_locked(const OutputConfig& c) {
  g_upscale_mode.exchange(static_cast<std::int32_t>(c.upscale.mode));
  g_sharpness_bits.exchange(std::bit_cast<std::uint32_t>(static_cast<float>(c.upscale.sharpness)));
  g_scene_scale.exchange(c.upscale.scene_scale);
  g_quality.exchange(static_cast<std::int32_t>(c.upscale.quality));
  publish_picture(c.picture);
}

void ensure_loaded() {
  if (g_upscale_mode.load() == -1) (void)output_config();
}

}  // namespace

std::mutex& output_config_mutex() { return g_mutex; }

std::string upscaler_root() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return (std::filesystem::path(buf).parent_path() / "upscalers").string();
}

OutputConfig read_output_config() {
  OutputConfig c;
  const std::string hdr_mode = lower(config::get_string("hdr", "mode", "off"));
  if (hdr_mode == "off" || hdr_mode == "0" || hdr_mode == "false")
    c.hdr.mode = HdrMode::off;
  else if (hdr_mode == "on" || hdr_mode == "1" || hdr_mode == "true")
    c.hdr.mode = HdrMode::on;
  else if (hdr_mode == "native")
    c.hdr.mode = HdrMode::native;
  else
    c.hdr.mode = HdrMode::auto_;
  const std::string format = lower(config::get_string("hdr", "format", "auto"));
  c.hdr.format = format == "hdr10" ? HdrFormat::hdr10 : format == "scrgb" ? HdrFormat::scrgb : HdrFormat::auto_;
  c.hdr.peak_nits = clamp_nits(finite_or(config::get_float("hdr", "peak_nits", 0), 0), 200, 10000);
  c.hdr.paper_white_nits = clamp_nits(finite_or(config::get_float("hdr", "paper_white_nits", 0), 0), 80, 500);
  c.hdr.highlight_boost = std::clamp(finite_or(config::get_float("hdr", "highlight_boost", 1.0), 1.0), 0.0, 2.0);
  c.hdr.ui_white_nits = clamp_nits(finite_or(config::get_float("hdr", "ui_white_nits", 0), 0), 80, 500);
  c.hdr.deband = config::get_bool("hdr", "deband", true);

  const std::string mode = lower(config::get_string("upscale", "mode", "off"));
  if (mode == "spatial" || mode == "fsr1")
    c.upscale.mode = UpscaleMode::spatial;
  else if (mode == "fsr3")
    c.upscale.mode = UpscaleMode::fsr3;
  else if (mode == "dlss")
    c.upscale.mode = UpscaleMode::dlss;
  else if (mode == "xess")
    c.upscale.mode = UpscaleMode::xess;
  else if (mode == "nis")
    c.upscale.mode = UpscaleMode::nis;
  else if (mode == "dlaa")
    c.upscale.mode = UpscaleMode::dlaa;
  else
    c.upscale.mode = UpscaleMode::off;
  const std::string quality = lower(config::get_string("upscale", "quality", "quality"));
  if (quality == "aa" || quality == "native" || quality == "nativeaa")
    c.upscale.quality = UpscaleQuality::native_aa;
  else if (quality == "balanced")
    c.upscale.quality = UpscaleQuality::balanced;
  else if (quality == "performance")
    c.upscale.quality = UpscaleQuality::performance;
  else if (quality == "ultra_performance" || quality == "ultraperformance")
    c.upscale.quality = UpscaleQuality::ultra_performance;
  else if (quality == "custom")
    c.upscale.quality = UpscaleQuality::custom;
  else
    c.upscale.quality = UpscaleQuality::quality;
  c.upscale.sharpness = std::clamp(finite_or(config::get_float("upscale", "sharpness", 0.8), 0.8), 0.0, 1.0);
  const std::int64_t scale = config::get_int("upscale", "scene_scale", 100);
  c.upscale.scene_scale = scale < 26 ? 25 : scale > 100 ? 100 : static_cast<std::int32_t>(scale);
  c.upscale.fsr_dll = upscaler_library_path("fsr_dll", config::get_string("upscale", "fsr_dll", ""));
  c.upscale.dlss_dll = upscaler_library_path("dlss_dll", config::get_string("upscale", "dlss_dll", ""));
  c.upscale.xess_dll = upscaler_library_path("xess_dll", config::get_string("upscale", "xess_dll", ""));
  c.upscale.frame_generation = config::get_bool("upscale", "frame_generation", false);

  const std::string lat = lower(config::get_string("latency", "mode", "off"));
  if (lat == "auto")
    c.latency.mode = LatencyMode::auto_;
  else if (lat == "on" || lat == "1" || lat == "true")
    c.latency.mode = LatencyMode::on;
  else if (lat == "boost")
    c.latency.mode = LatencyMode::boost;
  else
    c.latency.mode = LatencyMode::off;
  const std::int64_t ahead = config::get_int("latency", "frames_ahead", 1);
  c.latency.frames_ahead = ahead < 0 ? -1 : ahead > 3 ? 3 : static_cast<std::int32_t>(ahead);
  c.latency.log_timings = config::get_bool("latency", "log_timings", false);

  const bool vivid = lower(config::get_string("picture", "preset", "neutral")) == "vivid";
  const double dc = vivid ? 1.1 : 1.0, ds = vivid ? 1.15 : 1.0, db = vivid ? -0.03 : 0.0;
  c.picture.contrast = finite_or(config::get_float("picture", "contrast", dc), dc);
  c.picture.saturation = finite_or(config::get_float("picture", "saturation", ds), ds);
  c.picture.black = finite_or(config::get_float("picture", "black", db), db);
  c.picture.gamma = finite_or(config::get_float("picture", "gamma", 1.0), 1.0);
  clamp_picture_adjustments(c.picture);
  return c;
}

OutputConfig output_config() {
  std::lock_guard lock(g_mutex);
  if (!g_loaded) {
    g_config = read_output_config();
    g_loaded = true;
    publish_locked(g_config);
  }
  return g_config;
}

void set_output_config(const OutputConfig& config) {
  std::lock_guard lock(g_mutex);
  g_config = config;
  g_loaded = true;
  publish_locked(g_config);
}

PictureAdjustments clamp_picture_adjustments(PictureAdjustments& p) {
  // A NaN would survive std::clamp; the identity value stands in for it.
  p.contrast = std::clamp(finite_or(p.contrast, 1.0), 0.5, 1.5);
  p.saturation = std::clamp(finite_or(p.saturation, 1.0), 0.0, 2.0);
  p.black = std::clamp(finite_or(p.black, 0.0), -0.5, 0.25);
  p.gamma = std::clamp(finite_or(p.gamma, 1.0), 0.5, 2.0);
  return p;
}

void apply_picture_adjustments(const PictureAdjustments& picture) { publish_picture(picture); }

PictureConstants picture_constants() {
  ensure_loaded();
  PictureConstants out;
  if (!g_picture_active.load(std::memory_order_relaxed)) return out;
  out.contrast = std::bit_cast<float>(g_picture_bits[0].load(std::memory_order_relaxed));
  out.saturation = std::bit_cast<float>(g_picture_bits[1].load(std::memory_order_relaxed));
  out.black = std::bit_cast<float>(g_picture_bits[2].load(std::memory_order_relaxed));
  out.gamma = std::bit_cast<float>(g_picture_bits[3].load(std::memory_order_relaxed));
  out.active = true;
  return out;
}

std::int32_t upscale_mode() {
  ensure_loaded();
  return g_upscale_mode.load();
}

float upscale_sharpness() { return std::bit_cast<float>(g_sharpness_bits.load()); }

bool upscale_is_temporal() {
  const auto m = static_cast<UpscaleMode>(upscale_mode());
  return m == UpscaleMode::fsr3 || m == UpscaleMode::dlss || m == UpscaleMode::dlaa;
}

std::int32_t upscale_quality() {
  ensure_loaded();
  return g_quality.load();
}

std::int32_t upscale_render_percent() {
  const auto m = static_cast<UpscaleMode>(upscale_mode());
  if (m == UpscaleMode::dlaa) return 100;
  const std::int32_t q = g_quality.load();
  if ((m == UpscaleMode::fsr3 || m == UpscaleMode::dlss) && q >= 0 && q < 5) return kQualityPercent[q];
  return g_scene_scale.load();
}

std::int32_t quality_render_percent(std::uint8_t quality) {
  return quality < kQualityPercent.size() ? kQualityPercent[quality] : -1;
}

HdrState read_hdr_state() {
  for (;;) {
    const std::uint32_t before = g_hdr_seq.load(std::memory_order_acquire);
    if (before & 1) continue;
    HdrState s = load_hdr_words();
    std::atomic_thread_fence(std::memory_order_acquire);
    if (g_hdr_seq.load(std::memory_order_relaxed) == before) return s;
  }
}

namespace detail {

HdrState hdr_state_begin_write() {
  const std::uint32_t c = g_hdr_seq.load(std::memory_order_relaxed);
  g_hdr_seq.store(c + 1, std::memory_order_relaxed);
  // The odd count must be visible before any field changes.
  std::atomic_thread_fence(std::memory_order_release);
  return load_hdr_words();
}

void hdr_state_end_write(const HdrState& state) {
  std::uint32_t w[kHdrWords];
  std::memcpy(w, &state, sizeof state);
  for (std::size_t i = 0; i < kHdrWords; ++i) g_hdr_words[i].store(w[i], std::memory_order_relaxed);
  g_hdr_seq.store(g_hdr_seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

}  // namespace detail

void publish_hdr_state(const HdrState& state) {
  std::lock_guard lock(g_mutex);
  (void)detail::hdr_state_begin_write();
  detail::hdr_state_end_write(state);
}

}  // namespace vexa::gfx
