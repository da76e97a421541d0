// More watch-only probes: the NS1 pad probes follow one pad state through
// the SDK's publish, return and output paths.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "config/log.h"
#include "guest/hooks.h"
#include "guest/guest_probes.h"
#include "kernel/region_map.h"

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
