#include "kernel/media_signals.h"

#include <atomic>

namespace vexa::kernel {
namespace {
std::atomic<MediaSignalDelivery> g_deliver{nullptr};
std::atomic<bool (*)()> g_active{nullptr};
}  // namespace

void set_media_signal_hooks(const MediaSignalHooks& hooks) {
  g_deliver.store(hooks.deliver_pending_signals, std::memory_order_release);
  g_active.store(hooks.decoder_active, std::memory_order_release);
}

MediaSignalDelivery media_signal_delivery() { return g_deliver.load(std::memory_order_acquire); }

bool media_decoder_active() {
  auto active = g_active.load(std::memory_order_acquire);
  return active && active();
}
}  // namespace vexa::kernel
