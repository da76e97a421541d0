#include "media/codec_signals.h"

#include <atomic>
#include <cstring>

#include "config/log.h"
#include "kernel/guest_pointer.h"
#include "media/codec_decoder.h"
#include "media/codec_state.h"

namespace vexa::media {
namespace {
std::atomic<std::uint32_t> g_sync_waits{0};
}  // namespace

bool native_sync_reached(std::uint64_t a, std::uint64_t b) {
  const std::uint32_t n = g_sync_waits.fetch_add(1) + 1;
  if (n <= 16)
    log::message(log::kInfo, "vcodec", "sync wait on %llx/%llx (call %u)", static_cast<unsigned long long>(a),
                 static_cast<unsigned long long>(b), n);
  // Handles that are not ours (also the zeros of a failed Acquire) never hold
  // a client up.
  if ((a >> 32) != kSyncTag) return true;
  const auto decoder = decoder_by_id(static_cast<std::uint32_t>(a));
  const auto index = static_cast<std::uint32_t>(b);
  if (!decoder || index > 31 || index >= decoder->slots.size()) return true;
  std::lock_guard lock(decoder->state_mutex);
  const BufferSlot& slot = decoder->slots[index];
  return slot.filled && slot.filled_generation >= (b >> 32);
}

std::uint64_t try_wait_native_sync_answer(GuestContext* ctx) {
  const std::uint64_t handle = ctx->x[0];
  bool reached = true;
  if (handle != 0) {
    std::uint64_t words[2] = {0, 0};
    if (mem::guest_range_ok(handle, sizeof words)) std::memcpy(words, reinterpret_cast<const void*>(handle), sizeof words);
    reached = native_sync_reached(words[0], words[1]);
  }
  ctx->x[0] = reached ? 1 : 0;
  return 0;
}

}  // namespace vexa::media
