// Watch-only probes: the NS1 pad probes follow one pad state through
// the SDK's publish, return and output paths; the default title's scans for
// frame-delta floats and for an object's unit floats, and the callers of its
// period getter.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "abi/hooks.h"
#include "patches/guest_probes.h"
#include "kernel/region_map.h"
#include "platform/host_thread.h"

namespace vexa::patches {
namespace {

using ull = unsigned long long;

template <typename T>
T read_or(std::uint64_t address, T fallback) {
  if (!mem::range_valid(address, sizeof(T))) return fallback;
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof(T));
  return value;
}

// A pad state as the probes print it: 40 bytes; false when unreadable.
struct PadState {
  std::uint64_t sampling, buttons;
  std::int32_t lx, ly;
  std::uint32_t attributes;
  bool zero;
};
bool read_pad_state(std::uint64_t address, PadState* out) {
  constexpr std::uint64_t kBytes = 40;
  if (address == 0 || !mem::range_valid(address, kBytes)) return false;
  unsigned char bytes[kBytes];
  std::memcpy(bytes, reinterpret_cast<const void*>(address), kBytes);
  std::memcpy(&out->sampling, bytes, 8);
  std::memcpy(&out->buttons, bytes + 8, 8);
  std::memcpy(&out->lx, bytes + 16, 4);
  std::memcpy(&out->ly, bytes + 20, 4);
  std::memcpy(&out->attributes, bytes + 32, 4);
  static const unsigned char kZero[kBytes] = {};
  out->zero = std::memcmp(bytes, kZero, kBytes) == 0;
  return true;
}

// Remembered by the entries; plain variables are good enough for a log.
std::uint64_t g_pub_state = 0, g_pub_lr = 0, g_out_state = 0;
std::uint32_t g_pub_id = 0;
std::atomic<std::uint32_t> g_pub_calls{0}, g_out_calls{0};
std::atomic<int> g_pub_logs{0}, g_ret_logs{0}, g_out_logs{0};

bool take(std::atomic<int>& logs, int limit) { return logs.fetch_add(1) < limit; }

std::int32_t pad_publish_entry(GuestContext* ctx, std::uint64_t, void*) {
  g_pub_state = ctx->x[0];
  g_pub_lr = ctx->x[30];
  g_pub_id = read_or<std::uint32_t>(ctx->x[1], 0);
  g_pub_calls.fetch_add(1);
  return 0;
}

std::int32_t pad_publish_mid(GuestContext*, std::uint64_t, void*) {
  PadState s;
  if (!read_pad_state(g_pub_state, &s) || (s.buttons == 0 && s.lx == 0 && s.ly == 0)) return 0;
  if (take(g_pub_logs, 60))
    log::message(log::kInfo, "ns1", "npad pub: buttons=%llx lx=%d ly=%d id=%u calls=%u lr=%llx",
                 static_cast<ull>(s.buttons), s.lx, s.ly, g_pub_id, g_pub_calls.load(), static_cast<ull>(g_pub_lr));
  return 0;
}

std::int32_t pad_return_mid(GuestContext* ctx, std::uint64_t, void*) {
  PadState s;
  if (!read_pad_state(read_or<std::uint64_t>(ctx->sp + 8, 0), &s) || s.zero) return 0;
  if (take(g_ret_logs, 80))
    log::message(log::kInfo, "ns1", "npad ret: buttons=%llx sampling=%llu lx=%d ly=%d attr=%x",
                 static_cast<ull>(s.buttons), static_cast<ull>(s.sampling), s.lx, s.ly, s.attributes);
  return 0;
}

// The output buffer is filled after the call, so each call logs the one the
// previous call was given.
std::int32_t pad_output_entry(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint32_t call = g_out_calls.fetch_add(1) + 1;
  PadState s;
  if (read_pad_state(g_out_state, &s) && !s.zero && take(g_out_logs, 60))
    log::message(log::kInfo, "ns1", "npad out: buttons=%llx sampling=%llu lx=%d ly=%d attr=%x (id %u, count %u, call %u)",
                 static_cast<ull>(s.buttons), static_cast<ull>(s.sampling), s.lx, s.ly, s.attributes,
                 read_or<std::uint32_t>(ctx->x[3], 0), static_cast<std::uint32_t>(ctx->x[2]), call);
  g_out_state = ctx->x[1];
  return 0;
}

}  // namespace

void arm_ns1_pad_probes() {
  hooks::add_entry_hook(0x750021406cull, &pad_publish_entry, nullptr);
  hooks::add_mid_hook(0x75002140a4ull, &pad_publish_mid, nullptr);
  hooks::add_mid_hook(0x7500203cb0ull, &pad_return_mid, nullptr);
  hooks::add_entry_hook(0x7500203a4cull, &pad_output_entry, nullptr);
}

}  // namespace vexa::patches

// ---- delta and object scans, period probe

namespace vexa::patches {
namespace {

constexpr std::uint64_t kDeltaScanBegin = 0x1171000, kDeltaScanEnd = 0x2acc1038, kDataEnd = 0x11c88e8;
constexpr std::uint64_t kObjectPointer = 0x11c5378;

bool frame_delta_like(float f) { return (f > 0.0149f && f < 0.0182f) || (f > 0.032f && f < 0.0352f); }

std::atomic<std::uint64_t> g_period_calls{0};
std::mutex g_callers_mutex;
std::uint64_t g_callers[64];
int g_caller_count = 0;

std::int32_t period_getter(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint64_t call = g_period_calls.fetch_add(1) + 1;
  const std::uint64_t lr = ctx->x[30];
  std::lock_guard lock(g_callers_mutex);
  for (int i = 0; i < g_caller_count; ++i)
    if (g_callers[i] == lr) return 0;
  if (g_caller_count == 64) return 0;
  g_callers[g_caller_count++] = lr;
  log::message(log::kInfo, "zm4", "period getter: new caller lr=0x%llx (call #%llu)", static_cast<ull>(lr),
               static_cast<ull>(call));
  return 0;
}

void period_report_thread() {
  std::uint64_t last = g_period_calls.load();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::uint64_t now = g_period_calls.load();
    int callers;
    {
      std::lock_guard lock(g_callers_mutex);
      callers = g_caller_count;
    }
    log::message(log::kInfo, "zm4", "period getter: %.1f calls/s, %d distinct callers",
                 static_cast<double>(now - last) / 2.0, callers);
    last = now;
  }
}

}  // namespace

void delta_scan(std::uint64_t main) {
  constexpr std::uint64_t kPiece = 64 * 1024;
  int hits = 0;
  for (std::uint64_t piece = main + kDeltaScanBegin; piece < main + kDeltaScanEnd && hits < 120; piece += kPiece) {
    const std::uint64_t bytes = std::min(kPiece, main + kDeltaScanEnd - piece) & ~std::uint64_t{3};
    if (!mem::range_valid(piece, bytes)) continue;
    for (std::uint64_t a = piece; a < piece + bytes && hits < 120; a += 4) {
      float f;
      std::memcpy(&f, reinterpret_cast<const void*>(a), 4);
      if (!frame_delta_like(f)) continue;
      ++hits;
      log::message(log::kInfo, "zm4", "delta scan: %s 0x%llx = %.6f", a < main + kDataEnd ? "data" : "bss",
                   static_cast<ull>(a), static_cast<double>(f));
    }
  }
  log::message(log::kInfo, "zm4", "delta scan done: %d hits", hits);
}

void object_scan(std::uint64_t main) {
  constexpr std::uint64_t kBytes = 16 * 1024;
  const std::uint64_t at = main + kObjectPointer;
  if (!mem::range_valid(at, 8)) {
    log::message(log::kInfo, "zm4", "obj scan: 0x%llx is not readable", static_cast<ull>(at));
    return;
  }
  const std::uint64_t object = read_or<std::uint64_t>(at, 0);
  log::message(log::kInfo, "zm4", "obj scan: [0x%llx] = 0x%llx", static_cast<ull>(at), static_cast<ull>(object));
  if (object != 0 && mem::range_valid(object, kBytes)) {
    std::vector<float> f(kBytes / 4);
    std::memcpy(f.data(), reinterpret_cast<const void*>(object), kBytes);
    for (std::size_t i = 0; i + 1 < f.size(); ++i)
      if (f[i] == 1.0f && f[i + 1] == 1.0f)
        log::message(log::kInfo, "zm4", "obj scan: two 1.0 floats at +0x%x and +0x%x", static_cast<unsigned>(i * 4),
                     static_cast<unsigned>(i * 4 + 4));
  }
  log::message(log::kInfo, "zm4", "obj scan done");
}

void arm_scans_and_period_probe(std::uint64_t main) {
  const std::int64_t delta_at = config::get_int("zm4", "delta_scan_at", 0);
  if (delta_at > 0)
    platform::start_thread([main, delta_at] {
      std::this_thread::sleep_for(std::chrono::seconds(delta_at));
      delta_scan(main);
    }).detach();
  if (config::get_bool("zm4", "period_probe", false)) {
    hooks::add_entry_hook(main + 0x73a8f4, &period_getter, nullptr);
    platform::start_thread(&period_report_thread).detach();
  }
  const std::int64_t obj_at = config::get_int("zm4", "obj_scan_at", 0);
  if (obj_at > 0)
    platform::start_thread([main, obj_at] {
      std::this_thread::sleep_for(std::chrono::seconds(obj_at));
      object_scan(main);
    }).detach();
}

}  // namespace vexa::patches
