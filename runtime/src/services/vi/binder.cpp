// The binder driver: the buffer-producer transactions a layer's native window
// names, answered from the layer slot with fixed values. Frames never take
// this road, so the three buffer-moving transactions answer failure statuses.

#include <atomic>
#include <cstring>
#include <vector>

#include "config/log.h"
#include "services/vi/vi_state.h"

namespace vexa::services {

namespace {

using ipc::Request;
using ipc::Response;
using ipc::Service;

constexpr std::int32_t kStatusOk = 0;
constexpr std::int32_t kStatusNoInit = -19;
constexpr std::int32_t kStatusBusy = -16;
constexpr std::int32_t kStatusBadValue = -22;
constexpr std::uint64_t kMaxParcel = 0x10000;

std::atomic<std::uint32_t> g_logged{0};

// Logs `text` for `code` the first time bit `bit` is seen in the process.
void log_once(std::uint32_t bit, std::uint32_t code, const char* text) {
  const std::uint32_t mask = 1u << (bit % 32);
  if (g_logged.fetch_or(mask) & mask) return;
  log::message(log::kWarn, "vi", "binder transaction %u %s", code, text);
}

// The request parcel's words as far as they lie within its first S bytes.
struct Args {
  const std::uint8_t* parcel;
  std::uint64_t end;
  std::uint64_t at;
  bool present(std::uint64_t index) const { return at + 4 * (index + 1) <= end; }
  std::uint32_t word(std::uint64_t index) const {
    std::uint32_t v = 0;
    if (present(index)) std::memcpy(&v, parcel + at + 4 * index, 4);
    return v;
  }
};

std::uint32_t read32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::vector<std::int32_t> transact_slot(LayerSlot& slot, std::uint32_t code, const Args& args) {
  switch (code) {
    case 1:
      log_once(1, code, "RequestBuffer: no buffer in the queue, NO_INIT");
      return {0, kStatusNoInit};
    case 2: {
      const auto count = static_cast<std::int32_t>(args.word(0));
      if (!args.present(0) || count <= 0) return {kStatusBadValue};
      slot.buffer_count = count;
      return {kStatusOk};
    }
    case 3:
      log_once(3, code, "DequeueBuffer: no free buffer, -EBUSY");
      return {-1, kStatusBusy};
    case 4:
    case 5:
    case 6:
    case 8:
    case 13:
    case 14:
      return {kStatusOk};
    case 7:
      log_once(7, code, "QueueBuffer: nothing dequeued, NO_INIT");
      return {kStatusNoInit};
    case 9: {
      if (!args.present(0)) return {static_cast<std::int32_t>(slot.width), kStatusOk};
      switch (args.word(0)) {
        case 0:
        case 6:
          return {static_cast<std::int32_t>(slot.width), kStatusOk};
        case 1:
        case 7:
          return {static_cast<std::int32_t>(slot.height), kStatusOk};
        case 2:
        case 3:
          return {1, kStatusOk};
        case 9:
        case 10:
        case 11:
          return {0, kStatusOk};
        case 12:
          return {slot.buffer_count, kStatusOk};
        default:
          return {0, kStatusBadValue};
      }
    }
    case 10:
      slot.connected = true;
      return {static_cast<std::int32_t>(slot.width), static_cast<std::int32_t>(slot.height), 16, 0, kStatusOk};
    case 11: {
      const bool was = slot.connected;
      slot.connected = false;
      return {was ? kStatusOk : kStatusNoInit};
    }
    case 17:
      return {0, kStatusOk};
    default:
      log_once(code, code, "is not implemented: answered with success");
      return {kStatusOk};
  }
}

// The first buffer of `list` with a non-zero address, else the first of
// `fallback`; none when both are empty.
const ipc::Buffer* pick(const std::vector<ipc::Buffer>& list, const std::vector<ipc::Buffer>& fallback) {
  for (const auto& b : list)
    if (b.address != 0) return &b;
  return fallback.empty() ? nullptr : &fallback[0];
}

std::uint32_t transact_parcel(Request& request, Response&) {
  const auto binder_id = static_cast<std::int32_t>(request.u32(0));
  const std::uint32_t code = request.u32(4);
  const ipc::Buffer* in = pick(request.a_buffers, request.x_buffers);
  const ipc::Buffer* out = pick(request.b_buffers, request.c_buffers);
  return binder_transact(binder_id, code, in ? in->address : 0, in ? in->size : 0, out ? out->address : 0,
                         out ? out->size : 0);
}

std::uint32_t get_native_handle(Request& request, Response& response) {
  if (request.size < 4) return kResultBinderNotFound;
  const std::uint32_t binder_id = request.u32(0);
  if (binder_id < 1 || binder_id > kLayerSlots) return kResultBinderNotFound;
  std::shared_ptr<kernel::EventState> state;
  {
    ViState& vi = vi_state();
    std::lock_guard lock(vi.mutex);
    const LayerSlot& slot = vi.layers[binder_id - 1];
    if (!slot.open) return kResultBinderNotFound;
    state = slot.buffer_event;
  }
  const std::uint32_t handle = kernel::make_event(state);
  if (handle == 0) return kResultViInvalid;
  response.copy_handles.push_back(handle);
  return 0;
}

}  // namespace

std::uint32_t binder_transact(std::int32_t binder_id, std::uint32_t code, std::uint64_t parcel,
                              std::uint64_t parcel_size, std::uint64_t reply, std::uint64_t reply_size) {
  if (parcel == 0 || parcel_size < 16) return kResultViInvalid;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(parcel);
  const std::uint64_t s = std::min(parcel_size, kMaxParcel);
  const std::uint64_t d = std::min<std::uint64_t>(read32(bytes + 4), s);
  std::uint64_t at = s;
  if (d + 8 <= s) {
    const std::uint32_t n = read32(bytes + d + 4);
    at = n <= 255 ? std::min<std::uint64_t>(d + 8 + ((2ull * n + 5) & ~3ull), s) : d + 8;
  }
  const Args args{bytes, s, at};

  std::vector<std::int32_t> words;
  {
    ViState& vi = vi_state();
    std::lock_guard lock(vi.mutex);
    if (binder_id < 1 || binder_id > static_cast<std::int32_t>(kLayerSlots) || !vi.layers[binder_id - 1].open)
      return kResultBinderNotFound;
    words = transact_slot(vi.layers[binder_id - 1], code, args);
  }

  const std::uint32_t payload = static_cast<std::uint32_t>(words.size() * 4);
  std::vector<std::uint8_t> out(16 + payload);
  const std::uint32_t header[4] = {payload, 16, 0, 16 + payload};
  std::memcpy(out.data(), header, sizeof header);
  std::memcpy(out.data() + 16, words.data(), payload);
  if (reply_size < out.size())
    log::message(log::kWarn, "vi", "binder reply of %llu bytes doesn't fit the game's %llu",
                 static_cast<unsigned long long>(out.size()), static_cast<unsigned long long>(reply_size));
  if (reply != 0) std::memcpy(reinterpret_cast<void*>(reply), out.data(), std::min<std::uint64_t>(out.size(), reply_size));
  return 0;
}

void setup_binder_driver(Service& s) {
  s.add_command(0, "TransactParcel", transact_parcel);
  accept_cmd(s, 1, "AdjustRefcount", "vi");
  s.add_command(2, "GetNativeHandle", get_native_handle);
  s.add_command(3, "TransactParcelAuto", transact_parcel);
}

}  // namespace vexa::services
