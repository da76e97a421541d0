// Native render size of the default title: the target size pinned into the
// game's scale and size records, the display class forced, a render-size
// floor, and the size handed to the NVN back end.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/log.h"
#include "config/settings.h"
#include "patches/default_title_patches.h"
#include "abi/hooks.h"
#include "nvn_backend/backend.h"
#include "kernel/region_map.h"
#include "patches/render_plan.h"

namespace vexa::patches {
namespace {

using ull = unsigned long long;

std::int64_t g_mode = 0;
std::int64_t g_class = 0;
std::int32_t g_target_w = 2560, g_target_h = 1440;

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

std::int32_t even_min(std::int32_t target, std::int32_t value) { return std::min(target, value) & ~1; }

// The size record Z of render object R (R -> S at +8 -> Z at S+0x5e0), with
// its width, height, base width and base height; false when any step is
// unreadable.
struct SizeRecord {
  std::uint64_t z = 0;
  std::int32_t w = 0, h = 0, bw = 0, bh = 0;
};
bool read_size_record(std::uint64_t r, SizeRecord* out) {
  std::uint64_t s = 0;
  if (!read(r + 8, &s) || !read(s + 0x5e0, &out->z) || !mem::range_valid(out->z + 24, 16)) return false;
  read(out->z + 24, &out->w);
  read(out->z + 28, &out->h);
  read(out->z + 32, &out->bw);
  read(out->z + 36, &out->bh);
  return true;
}

// ---- render-target rebuild

std::atomic<int> g_floor_decided{0};
RenderSizeFloor g_floor;
std::int32_t g_last[4] = {0, 0, 0, 0};
int g_rebuild_logs = 0;

std::int32_t render_target_rebuild(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint64_t r = ctx->x[0];
  if (r == 0) return 0;
  SizeRecord z;
  const bool have = read_size_record(r, &z);
  if (have) {
    if (!g_floor_decided.exchange(1)) g_floor = render_size_floor();
    if (g_mode == 0 && g_floor.set() && z.w > 0 && z.w <= 1920 && z.h > 0 && z.h <= 1080 &&
        (static_cast<std::uint32_t>(z.w) < g_floor.width || static_cast<std::uint32_t>(z.h) < g_floor.height)) {
      z.w = static_cast<std::int32_t>(g_floor.width);
      z.h = static_cast<std::int32_t>(g_floor.height);
      store(z.z + 24, z.w);
      store(z.z + 28, z.h);
    }
    if (z.bw > 0 && z.bh > 0 && z.w > 0 && z.h > 0)
      nvn::be::set_native_render_size(z.w, z.h, z.bw, z.bh, g_class > 0, true);
    const std::int32_t now[4] = {z.w, z.h, z.bw, z.bh};
    if (std::memcmp(now, g_last, sizeof now) != 0 || g_rebuild_logs < 3) {
      std::memcpy(g_last, now, sizeof now);
      log::message(log::kInfo, "zm4", "native_res: rt_rebuild #%d render=%dx%d base=%dx%d w1=%llu", ++g_rebuild_logs,
                   z.w, z.h, z.bw, z.bh, static_cast<ull>(ctx->x[1]));
    }
  }
  if (g_mode == 2 && mem::range_valid(r + 0x928, 4)) {
    const float d = have && z.bw > 0 && z.bh > 0 ? static_cast<float>(z.bw) : 3840.0f;
    store(r + 0x928, std::min(static_cast<float>(g_target_w) / d, 1.0f));
    if (z.bh > 0 && mem::range_valid(r + 0x90c, 28)) {
      store<std::uint32_t>(r + 0x90c, 0);
      std::uint64_t record = 0;
      read(r + 0x920, &record);
      if (record != 0 && mem::range_valid(record, 88)) {
        store<std::uint32_t>(record + 0x1c, 0);
        store(record + 0x30, z.bw);
        store(record + 0x34, z.bh);
        store<std::uint8_t>(record + 0x40, 1);
      }
    }
  }
  return 0;
}

// ---- display class

std::int32_t display_class(GuestContext* ctx, std::uint64_t, void* user) {
  ctx->x[0] = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(user));
  return 1;
}

// ---- mode 2

std::int32_t force_on(GuestContext* ctx, std::uint64_t, void*) {
  ctx->x[0] = 1;
  return 1;
}

std::int32_t scale_record(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint64_t p = ctx->x[0];
  const auto w = static_cast<std::int32_t>(ctx->x[3]), h = static_cast<std::int32_t>(ctx->x[4]);
  if (p == 0 || w <= 0 || h <= 0 || !mem::range_valid(p + 0x57c, 64)) return 0;
  const float fx = static_cast<float>(even_min(g_target_w, w)) / static_cast<float>(w);
  const float fy = static_cast<float>(even_min(g_target_h, h)) / static_cast<float>(h);
  store<std::uint8_t>(p + 0x57e, 1);
  store(p + 0x584, fx);
  store(p + 0x588, fy);
  store(p + 0x598, 1.0f);
  store(p + 0x59c, 1.0f);
  ctx->x[2] = 1;
  const std::uint64_t q = ctx->x[1];
  if (q != 0 && mem::range_valid(q, 0x44)) {
    store<std::uint8_t>(q, 1);
    store(q + 0x24, fx);
    store(q + 0x28, fy);
    store<std::uint64_t>(q + 0x38, 0);
    store<std::uint32_t>(q + 0x40, 3);
  }
  return 0;
}

std::int32_t upscale_record(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint64_t p = ctx->x[0];
  if (p != 0 && mem::range_valid(p, 0x44)) {
    store<std::uint8_t>(p, 1);
    store<std::uint64_t>(p + 0x38, 0);
    store<std::uint32_t>(p + 0x40, 3);
  }
  return 1;
}

std::int32_t target_size(GuestContext* ctx, std::uint64_t, void*) {
  const auto w = static_cast<std::int32_t>(ctx->x[3]), h = static_cast<std::int32_t>(ctx->x[4]);
  const std::uint64_t out = ctx->x[1];
  if (w <= 0 || h <= 0 || out == 0 || !mem::range_valid(out, 8)) return 0;
  store(out, even_min(g_target_w, w));
  store(out + 4, even_min(g_target_h, h));
  return 1;
}

std::int32_t upscale_step(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint64_t q = ctx->x[0];
  std::uint64_t object = 0, record = 0;
  if (q != 0 && mem::range_valid(q, 88) && read(q, &object) && read(object + 0x5e0, &record) &&
      mem::range_valid(record + 40, 8)) {
    std::int32_t w = 0, h = 0, pending = 0;
    read(record + 40, &w);
    read(record + 44, &h);
    read(q + 28, &pending);
    if (w > 0 && h > 0 && g_target_w >= w && g_target_h >= h && pending != 0) {
      store<std::uint32_t>(q + 28, 0);
      store(q + 48, w);
      store(q + 52, h);
      store<std::uint8_t>(q + 64, 1);
      std::uint64_t owner = 0;
      if (read(q + 8, &owner) && mem::range_valid(owner + 0x90c, 4)) store<std::uint32_t>(owner + 0x90c, 0);
    }
  }
  // Only the runtime's own simple filters replace the game's upscale step;
  // any other upscaler needs the game's.
  const std::string upscaler = config::get_string("dlss", "upscaler", "bilinear");
  if (upscaler != "bilinear" && upscaler != "nearest" && upscaler != "none") return 0;
  if (mem::range_valid(ctx->x[8], 8)) store<std::uint64_t>(ctx->x[8], 0);
  return 1;
}

std::int32_t size_pair(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint64_t pw = ctx->x[1], ph = ctx->x[2];
  std::int32_t w = 0, h = 0;
  if (pw == 0 || ph == 0 || !read(pw, &w) || !read(ph, &h) || w <= 0 || h <= 0) return 1;
  const std::int32_t nw = even_min(g_target_w, w), nh = even_min(g_target_h, h);
  store(pw, nw);
  store(ph, nh);
  const std::uint64_t p = ctx->x[0];
  if (p != 0 && mem::range_valid(p + 0x58c, 8)) {
    store(p + 0x58c, static_cast<float>(nw) / static_cast<float>(w));
    store(p + 0x590, static_cast<float>(nh) / static_cast<float>(h));
  }
  return 1;
}

void scale_inline(GuestContext* ctx, std::uint64_t, void*) {
  float d = 3840.0f;
  std::uint64_t record = 0;
  std::int32_t width = 0;
  if (read(ctx->x[19] + 0x5e0, &record) && read(record + 40, &width) && width > 0) d = static_cast<float>(width);
  ctx->v[0].f32[0] = std::min(static_cast<float>(g_target_w) / d, 1.0f);
}

// ---- mode 1

std::int32_t force_off(GuestContext* ctx, std::uint64_t, void*) {
  ctx->x[0] = 0;
  return 1;
}

std::int32_t clear_x2(GuestContext* ctx, std::uint64_t, void*) {
  ctx->x[2] = 0;
  return 0;
}

std::int32_t unit_scale(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint64_t p = ctx->x[0];
  if (p != 0 && mem::range_valid(p + 0x58c, 8)) {
    store(p + 0x58c, 1.0f);
    store(p + 0x590, 1.0f);
  }
  return 1;
}

}  // namespace

bool render_size_locked() {
  static const bool locked = [] {
    if (read_startup_resolution_once().mode > 0) return false;
    const std::string quality = config::get_string("upscale", "render_quality", "console");
    return quality_entry(quality).factor > 0 || config::get_bool("upscale", "lock_render_size", false);
  }();
  return locked;
}

RenderSizeFloor render_size_floor() {
  RenderSizeFloor floor;
  if (const char* pin = std::getenv("ZM4_RENDER_SIZE_PIN")) {
    unsigned w = 0, h = 0;
    if (std::sscanf(pin, "%ux%u", &w, &h) == 2 && w != 0 && h != 0) {
      floor.width = w;
      floor.height = h;
      return floor;
    }
  }
  if (render_size_locked()) {
    floor.width = 1280;
    floor.height = 720;
  }
  return floor;
}

void arm_native_resolution_patches(std::uint64_t main) {
  const StartupResolution& res = read_startup_resolution_once();
  g_mode = res.mode;
  g_class = res.resolution_class;
  g_target_w = static_cast<std::int32_t>(res.width);
  g_target_h = static_cast<std::int32_t>(res.height);

  hooks::add_entry_hook(main + 0x844120, &render_target_rebuild, nullptr);
  if (g_class > 0) {
    const std::int64_t effective = g_class == 1 ? 0 : g_class == 3 ? 2 : g_class;
    const std::uint64_t docked = main + 0xc346cc;
    std::uint32_t base[2] = {0, 0};
    if (g_class == 3 && read(docked, &base) && base[0] == 2560 && base[1] == 1440) {
      const std::uint32_t smaller[2] = {1920, 1080};
      if (write_guest_protected(docked, smaller, sizeof smaller))
        log::message(log::kInfo, "zm4", "native_res: patched docked mode 5 base dimensions 2560x1440 -> 1920x1080");
    }
    hooks::add_entry_hook(main + 0x8d9ce0, &display_class,
                          reinterpret_cast<void*>(static_cast<std::uintptr_t>(effective)));
    log::message(log::kInfo, "zm4", "native_res: display res_class forced to %lld (effective %lld)",
                 static_cast<long long>(g_class), static_cast<long long>(effective));
  }
  if (g_mode == 2) {
    hooks::add_entry_hook(main + 0x84d230, &force_on, nullptr);
    hooks::add_entry_hook(main + 0x85f090, &scale_record, nullptr);
    hooks::add_entry_hook(main + 0x7b8b30, &upscale_record, nullptr);
    hooks::add_entry_hook(main + 0x8eab90, &target_size, nullptr);
    hooks::add_entry_hook(main + 0x83f660, &upscale_step, nullptr);
    hooks::add_entry_hook(main + 0x85f3c0, &size_pair, nullptr);
    hooks::add_inline_hook(main + 0x7cfc2c, &scale_inline, nullptr);
  } else if (g_mode == 1) {
    hooks::add_entry_hook(main + 0x84d230, &force_off, nullptr);
    hooks::add_entry_hook(main + 0x85f090, &clear_x2, nullptr);
    hooks::add_entry_hook(main + 0x85f3c0, &unit_scale, nullptr);
  }
  if (g_mode > 0)
    log::message(log::kInfo, "zm4", "native_res: armed mode %lld (target %dx%d)", static_cast<long long>(g_mode),
                 g_target_w, g_target_h);
}

}  // namespace vexa::patches
