#pragma once
// What the kernel asks of the media decoders, which sit above it: they
// install these once a decoder exists; until then nothing is delivered and
// no decoder is active.

#include "plexon/ctx.h"

namespace vexa::kernel {
struct MediaSignalHooks {
  // Runs at every supervisor call: hands the guest the decoder signals due.
  void (*deliver_pending_signals)(GuestContext* ctx) = nullptr;
  // True while a host video decoder is live.
  bool (*decoder_active)() = nullptr;
};
void set_media_signal_hooks(const MediaSignalHooks& hooks);
using MediaSignalDelivery = void (*)(GuestContext* ctx);
MediaSignalDelivery media_signal_delivery();
bool media_decoder_active();
}  // namespace vexa::kernel
