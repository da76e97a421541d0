// The default title's render-size hook: a second render-size floor, the
// write watch on the size record, the anti-aliasing sharpness and the
// settings and render-size diagnostics. Runs after the rebuild hook at the
// same entry.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/log.h"
#include "patches/default_title_patches.h"
#include "abi/hooks.h"
#include "kernel/region_map.h"
#include "patches/render_size_watch.h"

namespace vexa::patches {
namespace {

using ull = unsigned long long;

template <typename T>
bool read(std::uint64_t address, T* out) {
  if (!mem::range_valid(address, sizeof(T))) return false;
  std::memcpy(out, reinterpret_cast<const void*>(address), sizeof(T));
  return true;
}
template <typename T>
void store(std::uint64_t address, T value) {
  std::memcpy(reinterpret_cast<void*>(address), &value, sizeof(T));
}

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

std::atomic<int> g_floor_decided{0};
RenderSizeFloor g_floor;
std::atomic<int> g_dumped{0}, g_scanned{0};
std::uint32_t g_last_w = 0, g_last_h = 0;
int g_size_logs = 0;

float sharpness() {
  static const float value = [] {
    const char* text = std::getenv("ZM4_TAA_SHARP");
    return text ? static_cast<float>(std::strtod(text, nullptr)) : -1.0f;
  }();
  return value;
}

void dump_settings(std::uint64_t s) {
  if (!mem::range_valid(s + 0x2f80, 512)) return;
  for (std::uint32_t off = 0x2f80; off < 0x3180; off += 16) {
    float f[4];
    std::memcpy(f, reinterpret_cast<const void*>(s + off), sizeof f);
    log::message(log::kInfo, "settings", "+0x%04x  %11.6g %11.6g %11.6g %11.6g", off, f[0], f[1], f[2], f[3]);
  }
}

bool run_at(const float* f, std::size_t n, std::size_t i, const float* want, std::size_t count, int any = -1) {
  if (i + count > n) return false;
  for (std::size_t k = 0; k < count; ++k)
    if (static_cast<int>(k) != any && f[i + k] != want[k]) return false;
  return true;
}

void scan_settings(std::uint64_t s) {
  constexpr std::size_t kBytes = 16 * 1024, kFloats = kBytes / 4;
  if (!mem::range_valid(s, kBytes)) return;
  std::vector<float> f(kFloats);
  std::memcpy(f.data(), reinterpret_cast<const void*>(s), kBytes);
  static const float kSharpRun[] = {0.4f, 0.6f, 0.6f, 0.72f, 0.8f, 0.9f};
  static const float kRedBlock[] = {1, 1, 1, 1, 0, 1, 1, 0.7f, 0.7f, 97};
  static const struct {
    float value;
    const char* name;
  } kSingles[] = {{80000.0f, "cam_far"},
                  {8.0f, "AA_Sharpness"},
                  {0.75f, "ao_blurScale"},
                  {0.35f, "tssaoOutputAO"},
                  {0.2f, "blurStr / godray-ish"}};
  for (std::size_t i = 0; i < kFloats; ++i) {
    const unsigned off = static_cast<unsigned>(i * 4);
    if (run_at(f.data(), kFloats, i, kSharpRun, 6))
      log::message(log::kInfo, "settings", "%s at +0x%x (%.6g)", "tmaaSharpness_0..5 run", off, f[i]);
    if (run_at(f.data(), kFloats, i, kRedBlock, 10, 4))
      log::message(log::kInfo, "settings", "%s at +0x%x (%.6g)", "red_sclX..red_AtRate block", off, f[i]);
    for (const auto& single : kSingles)
      if (f[i] == single.value) log::message(log::kInfo, "settings", "%s at +0x%x (%.6g)", single.name, off, f[i]);
  }
}

std::int32_t render_size_hook(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint64_t r = ctx->x[0];
  std::uint64_t s = 0, z = 0;
  if (!read(r + 8, &s) || !read(s + 0x5e0, &z) || !mem::range_valid(z + 24, 16)) return 0;
  std::uint32_t size[4];
  std::memcpy(size, reinterpret_cast<const void*>(z + 24), sizeof size);
  std::uint32_t w = size[0], h = size[1];
  if (!g_floor_decided.exchange(1)) g_floor = render_size_floor();
  if (h <= 1080 && w <= 1920 && g_floor.set() && (w < g_floor.width || h < g_floor.height)) {
    w = g_floor.width;
    h = g_floor.height;
    store(z + 24, w);
    store(z + 28, h);
  }
  if ((env_set("ZM4_RENDER_SIZE_WATCH") || env_set("ZM4_RENDER_SIZE_WRITE_PIN")) && w > 0 && w <= 1920 && h > 0 &&
      h <= 1080)
    watch_render_size(z);
  const float sharp = sharpness();
  if (sharp >= 0.0f && mem::range_valid(s + 0x3114, 24))
    for (int i = 0; i < 6; ++i) store(s + 0x3114 + 4 * static_cast<std::uint64_t>(i), sharp);
  if (env_set("ZM4_SETTINGS_DUMP") && !g_dumped.exchange(1)) dump_settings(s);
  if (env_set("ZM4_SETTINGS_SCAN") && !g_scanned.exchange(1)) scan_settings(s);
  if (env_set("ZM4_RENDER_SIZE_PROBE") && (w != g_last_w || h != g_last_h) && g_size_logs < 40) {
    g_last_w = w;
    g_last_h = h;
    ++g_size_logs;
    log::message(log::kInfo, "rsize", "render size: %u x %u (v2 %u v3 %u) obj %llx +5E0 %llx", w, h, size[2], size[3],
                 static_cast<ull>(s), static_cast<ull>(z));
  }
  return 0;
}

}  // namespace

void arm_render_size_hook(std::uint64_t main) {
  if (env_set("ZM4_RENDER_SIZE_PROBE") || env_set("ZM4_RENDER_SIZE_WATCH") || env_set("ZM4_RENDER_SIZE_WRITE_PIN") ||
      render_size_locked())
    hooks::add_entry_hook(main + 0x844120, &render_size_hook, nullptr);
}

}  // namespace vexa::patches
