// The host answer of the SDK's npad-state reads: the active input source,
// read straight into the caller's array, bypassing the shared memory.

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "abi/dispatch.h"
#include "config/log.h"
#include "loader/linker.h"
#include "services/hid/hid.h"
#include "services/hid/hid_internal.h"

namespace vexa::services {
namespace {

constexpr const char* kSymbols[] = {
    "_ZN2nn3hid6detail13GetNpadStatesEPiPNS0_16NpadFullKeyStateEiRKj",
    "_ZN2nn3hid6detail13GetNpadStatesEPiPNS0_17NpadHandheldStateEiRKj",
    "_ZN2nn3hid6detail13GetNpadStatesEPiPNS0_16NpadJoyDualStateEiRKj",
    "_ZN2nn3hid6detail13GetNpadStatesEPiPNS0_16NpadJoyLeftStateEiRKj",
    "_ZN2nn3hid6detail13GetNpadStatesEPiPNS0_17NpadJoyRightStateEiRKj",
};

constexpr std::uint64_t kStateSize = 40;

std::atomic<std::uint64_t> g_sampling{0};

}  // namespace

std::uint64_t nn_hid_GetNpadStates_host(GuestContext* ctx) {
  const std::uint64_t count_at = ctx->x[0], states_at = ctx->x[1], id_at = ctx->x[3];
  const std::int32_t wanted = static_cast<std::int32_t>(static_cast<std::uint32_t>(ctx->x[2]));

  int pad = 0;
  if (id_at != 0 && hid_detail::guest_readable(id_at, 4)) {
    std::uint32_t id;
    std::memcpy(&id, reinterpret_cast<const void*>(id_at), 4);
    pad = frame_pad_of(id);
  }
  hid::InputFrame frame;
  if (auto source = hid::active_input_source()) source->poll(frame);

  std::uint8_t state[kStateSize] = {};
  if (pad >= 0) {
    const hid::PadState& p = frame.pads[pad];
    const std::uint64_t buttons = p.buttons | stick_direction_bits(p.lx, p.ly, p.rx, p.ry);
    const std::int32_t sticks[4] = {clamp_stick(p.lx), clamp_stick(p.ly), clamp_stick(p.rx), clamp_stick(p.ry)};
    const std::uint32_t attributes = p.connected == 1 ? 3 : 0;
    std::memcpy(state + 0x08, &buttons, 8);
    std::memcpy(state + 0x10, sticks, 16);
    std::memcpy(state + 0x20, &attributes, 4);
  }

  // Only the states actually written are reported: a count above them would
  // have the game read entries nobody filled.
  std::int32_t written = 0;
  for (std::int32_t n = 0; n < wanted; ++n) {
    const std::uint64_t at = states_at + kStateSize * static_cast<std::uint64_t>(n);
    if (at < states_at || !hid_detail::guest_writable(at, kStateSize)) break;
    const std::uint64_t sampling = g_sampling.fetch_add(1) + 1;
    std::memcpy(state, &sampling, 8);
    std::memcpy(reinterpret_cast<void*>(at), state, kStateSize);
    ++written;
  }
  if (count_at != 0 && hid_detail::guest_writable(count_at, 4)) std::memcpy(reinterpret_cast<void*>(count_at), &written, 4);
  ctx->x[0] = 0;
  return 0;
}

void install_npad_states_hle() {
  if (!std::getenv("VEXA_HID_NPAD_HLE")) return;
  for (const char* symbol : kSymbols) {
    dispatch::register_hle(symbol, nn_hid_GetNpadStates_host);
    loader::add_override(symbol);
  }
  log::message(log::kInfo, "hid", "nn::hid::detail::GetNpadStates answered on the host (%zu styles, VEXA_HID_NPAD_HLE)",
               std::size(kSymbols));
}

}  // namespace vexa::services
