// Vibration: device queries, the last value per device, and routing every
// value to the host rumble sink.

#include <algorithm>
#include <cstring>
#include <vector>

#include "config/log.h"
#include "services/hid/hid.h"
#include "services/hid/hid_internal.h"

namespace vexa::services::hid_detail {
namespace {

constexpr const char* kTag = "hid";

using Value = std::array<std::uint32_t, 4>;

// After the HidState lock is released: the sink may take locks of its own.
void route(std::uint32_t handle, const Value& value) {
  const std::uint32_t npad_id = (handle >> 8) & 0xFF;
  const std::uint32_t device = (handle >> 16) & 0xFF;
  const int pad = frame_pad_of(npad_id);
  if (pad < 0 || device >= 2) return;
  hid::send_rumble(static_cast<unsigned>(pad), device, value.data());
}

const ipc::Buffer* nth_buffer(const ipc::Request& in, std::size_t n) {
  if (in.a_buffers.size() > n && in.a_buffers[n].address != 0) return &in.a_buffers[n];
  if (in.x_buffers.size() > n) return &in.x_buffers[n];
  return nullptr;
}

std::uint32_t send_batch(ipc::Request& in, bool values2) {
  const ipc::Buffer* handles_buffer = nth_buffer(in, 0);
  const ipc::Buffer* values_buffer = nth_buffer(in, 1);
  std::uint64_t n = 0;
  if (handles_buffer && values_buffer) n = std::min<std::uint64_t>({values_buffer->size / 16, handles_buffer->size / 4, 16});
  std::uint32_t handles[16] = {};
  Value values[16] = {};
  if (n > 0) {
    if (handles_buffer->address) std::memcpy(handles, reinterpret_cast<const void*>(handles_buffer->address), n * 4);
    if (values_buffer->address) std::memcpy(values, reinterpret_cast<const void*>(values_buffer->address), n * 16);
  }
  {
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    for (std::uint64_t i = 0; i < n; ++i) st.vibration_values[handles[i]] = values[i];
    if (values2 && n > 0 && !st.values2_reported) {
      st.values2_reported = true;
      log::message(log::kInfo, kTag, "SendVibrationValues2 (214): %u values, first handle %x, routed to the pad rumble",
                   static_cast<unsigned>(n), handles[0]);
    }
  }
  for (std::uint64_t i = 0; i < n; ++i) route(handles[i], values[i]);
  return 0;
}

}  // namespace

std::shared_ptr<ipc::Service> make_vibration_list() {
  return ipc::make_service("nn::hid::IActiveVibrationDeviceList",
                           [](ipc::Service& s) { ignore_cmd(s, 0, "ActivateVibrationDevice", 0); });
}

void add_vibration_commands(ipc::Service& s) {
  s.add_command(200, "GetVibrationDeviceInfo", [](ipc::Request& in, ipc::Response& out) -> std::uint32_t {
    if (in.size < 4) {
      out.push_u32(0);
      out.push_u32(0);
      return 0;
    }
    const std::uint32_t handle = in.u32(0);
    const std::uint32_t style = handle & 0xFF, npad_id = (handle >> 8) & 0xFF, device = (handle >> 16) & 0xFF;
    if (npad_entry_of(npad_id) < 0) return kResultHidBadNpadId;
    if (device > 1) return kResultHidBadDeviceIndex;
    std::uint32_t type = 0, position = 0;
    if ((style >= 3 && style <= 7) || style == 32 || style == 33) {
      type = 1;
      position = device + 1;
    } else {
      type = style == 8 ? 2 : 0;
    }
    out.push_u32(type);
    out.push_u32(position);
    return 0;
  });
  s.add_command(201, "SendVibrationValue", [](ipc::Request& in, ipc::Response&) -> std::uint32_t {
    const std::uint32_t handle = in.u32(0);
    const Value value = {in.u32(4), in.u32(8), in.u32(12), in.u32(16)};
    {
      HidState& st = hid_state();
      std::lock_guard lock(st.lock);
      st.vibration_values[handle] = value;
    }
    route(handle, value);
    return 0;
  });
  s.add_command(202, "GetActualVibrationValue", [](ipc::Request& in, ipc::Response& out) -> std::uint32_t {
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    Value value{};
    auto it = st.vibration_values.find(in.u32(0));
    if (it != st.vibration_values.end()) value = it->second;
    for (std::uint32_t w : value) out.push_u32(w);
    return 0;
  });
  s.add_command(203, "CreateActiveVibrationDeviceList", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
    out.objects.push_back(make_vibration_list());
    return 0;
  });
  s.add_command(204, "PermitVibration", [](ipc::Request& in, ipc::Response&) -> std::uint32_t {
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    st.vibration_permitted = in.size >= 1 && in.data[0] != 0;
    return 0;
  });
  s.add_command(205, "IsVibrationPermitted", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    out.data.push_back(st.vibration_permitted ? 1 : 0);
    return 0;
  });
  s.add_command(206, "SendVibrationValues", [](ipc::Request& in, ipc::Response&) { return send_batch(in, false); });
  s.add_command(211, "IsVibrationDeviceMounted", [](ipc::Request& in, ipc::Response& out) -> std::uint32_t {
    const int entry = in.size >= 4 ? npad_entry_of((in.u32(0) >> 8) & 0xFF) : 0;
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    out.data.push_back(entry >= 0 && st.live_entries[entry] ? 1 : 0);
    return 0;
  });
  s.add_command(214, "SendVibrationValues2", [](ipc::Request& in, ipc::Response&) { return send_batch(in, true); });
}

}  // namespace vexa::services::hid_detail
