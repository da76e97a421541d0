// npad configuration: supported styles and entries, activation, style-set
// events, hold and assignment modes, player LEDs.

#include <cstring>

#include "config/log.h"
#include "kernel/shared_memory.h"
#include "services/hid/hid.h"
#include "services/hid/hid_internal.h"

namespace vexa::services::hid_detail {
namespace {

constexpr const char* kTag = "hid";

constexpr std::uint64_t kLedPatterns[8] = {0x1, 0x3, 0x7, 0xF, 0x9, 0x5, 0xD, 0x6};

// First send buffer with a non-zero address, else the first pointer buffer.
const ipc::Buffer* id_buffer(const ipc::Request& in) {
  if (!in.a_buffers.empty() && in.a_buffers[0].address != 0) return &in.a_buffers[0];
  if (!in.x_buffers.empty()) return &in.x_buffers[0];
  return nullptr;
}

std::uint32_t entry_mask(const ipc::Request& in, std::uint32_t* taken) {
  std::uint32_t ids[10] = {};
  std::uint32_t n = 0;
  if (const ipc::Buffer* b = id_buffer(in)) {
    n = static_cast<std::uint32_t>(std::min<std::uint64_t>(b->size / 4, 10));
    if (b->address != 0) std::memcpy(ids, reinterpret_cast<const void*>(b->address), n * 4);
  }
  std::uint32_t mask = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const int entry = npad_entry_of(ids[i]);
    if (entry >= 0) mask |= 1u << entry;
  }
  *taken = n;
  return mask;
}

template <class Fn>
void locked(ipc::Service& s, std::uint32_t id, const char* name, Fn fn) {
  s.add_command(id, name, [fn](ipc::Request& in, ipc::Response& out) -> std::uint32_t {
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    return fn(st, in, out);
  });
}

void assignment_cmd(ipc::Service& s, std::uint32_t id, const char* name, std::uint32_t mode, bool extra_output) {
  locked(s, id, name, [mode, extra_output](HidState& st, ipc::Request& in, ipc::Response& out) -> std::uint32_t {
    write_assignment_mode(st, in.u32(0), in.size >= 4, mode);
    if (extra_output) out.data.insert(out.data.end(), 8, 0);
    return 0;
  });
}

}  // namespace

void write_assignment_mode(HidState& st, std::uint32_t npad_id, bool has_id, std::uint32_t mode) {
  const int entry = has_id ? npad_entry_of(npad_id) : 0;
  if (entry < 0 || !ensure_hid_shared_memory(st)) return;
  kernel::SharedMemoryAccess access(*st.shared_memory);
  const std::uint64_t offset = 0x9A00 + static_cast<std::uint64_t>(entry) * 0x5000 + 0x4;
  if (access.address() == 0 || access.size() < kHidSharedMemorySize) return;
  put_u32(access.data() + offset, mode);
}

void add_npad_commands(ipc::Service& s) {
  locked(s, 100, "SetSupportedNpadStyleSet", [](HidState& st, ipc::Request& in, ipc::Response&) -> std::uint32_t {
    const std::uint32_t styles = in.u32(0);
    if (styles != st.supported_styles) log::message(log::kInfo, kTag, "SetSupportedNpadStyleSet: 0x%x", styles);
    st.supported_styles = styles;
    return 0;
  });
  locked(s, 101, "GetSupportedNpadStyleSet", [](HidState& st, ipc::Request&, ipc::Response& out) -> std::uint32_t {
    out.push_u32(st.supported_styles);
    return 0;
  });
  locked(s, 102, "SetSupportedNpadIdType", [](HidState& st, ipc::Request& in, ipc::Response&) -> std::uint32_t {
    std::uint32_t taken = 0;
    const std::uint32_t mask = entry_mask(in, &taken);
    if (mask != st.supported_entries)
      log::message(log::kInfo, kTag,
                   "SetSupportedNpadIdType: %u ids, entry mask 0x%x (players 1..8 = bits 0..7, handheld bit 8)", taken,
                   mask);
    st.supported_entries = mask;
    return 0;
  });
  locked(s, 103, "ActivateNpad", [](HidState& st, ipc::Request&, ipc::Response&) -> std::uint32_t {
    st.npad_active = true;
    return 0;
  });
  locked(s, 104, "DeactivateNpad", [](HidState& st, ipc::Request&, ipc::Response&) -> std::uint32_t {
    st.npad_active = false;
    return 0;
  });
  locked(s, 106, "AcquireNpadStyleSetUpdateEventHandle",
         [](HidState& st, ipc::Request& in, ipc::Response& out) -> std::uint32_t {
           const int entry = in.size >= 4 ? npad_entry_of(in.u32(0)) : 0;
           if (entry < 0) return kResultHidBadNpadId;
           const std::uint32_t handle = kernel::make_event(st.style_events[entry]);
           if (handle == 0) return kResultHidNoHandle;
           log::message(log::kInfo, kTag, "AcquireNpadStyleSetUpdateEventHandle: entry %d", entry);
           kernel::signal_event(*st.style_events[entry]);
           out.copy_handles.push_back(handle);
           return 0;
         });
  s.add_command(108, "GetPlayerLedPattern", [](ipc::Request& in, ipc::Response& out) -> std::uint32_t {
    const std::uint32_t id = in.u32(0);
    std::uint64_t pattern;
    if (id <= 7) pattern = kLedPatterns[id];
    else if (id == 0x10 || id == 0x20) pattern = 0;
    else return kResultHidBadNpadId;
    out.push_u64(pattern);
    return 0;
  });
  locked(s, 109, "ActivateNpadWithRevision", [](HidState& st, ipc::Request&, ipc::Response&) -> std::uint32_t {
    st.npad_active = true;
    return 0;
  });
  locked(s, 120, "SetNpadJoyHoldType", [](HidState& st, ipc::Request& in, ipc::Response&) -> std::uint32_t {
    st.joy_hold_type = in.size >= 16 ? in.u64(8) : 0;
    return 0;
  });
  locked(s, 121, "GetNpadJoyHoldType", [](HidState& st, ipc::Request&, ipc::Response& out) -> std::uint32_t {
    out.push_u64(st.joy_hold_type);
    return 0;
  });
  assignment_cmd(s, 122, "SetNpadJoyAssignmentModeSingleByDefault", 1, false);
  assignment_cmd(s, 123, "SetNpadJoyAssignmentModeSingle", 1, false);
  assignment_cmd(s, 124, "SetNpadJoyAssignmentModeDual", 0, false);
  locked(s, 128, "SetNpadHandheldActivationMode", [](HidState& st, ipc::Request& in, ipc::Response&) -> std::uint32_t {
    st.handheld_activation_mode = in.size >= 16 ? in.u64(8) : 0;
    return 0;
  });
  locked(s, 129, "GetNpadHandheldActivationMode", [](HidState& st, ipc::Request&, ipc::Response& out) -> std::uint32_t {
    out.push_u64(st.handheld_activation_mode);
    return 0;
  });
  locked(s, 131, "IsUnintendedHomeButtonInputProtectionEnabled",
         [](HidState& st, ipc::Request&, ipc::Response& out) -> std::uint32_t {
           out.data.push_back(st.home_protection ? 1 : 0);
           return 0;
         });
  locked(s, 132, "EnableUnintendedHomeButtonInputProtection",
         [](HidState& st, ipc::Request& in, ipc::Response&) -> std::uint32_t {
           st.home_protection = in.size >= 1 && in.data[0] != 0;
           return 0;
         });
  assignment_cmd(s, 133, "SetNpadJoyAssignmentModeSingleWithDestination", 1, true);
  locked(s, 1000, "SetNpadCommunicationMode", [](HidState& st, ipc::Request& in, ipc::Response&) -> std::uint32_t {
    st.communication_mode = in.size >= 8 ? in.u64(0) : 0;
    return 0;
  });
  locked(s, 1001, "GetNpadCommunicationMode", [](HidState& st, ipc::Request&, ipc::Response& out) -> std::uint32_t {
    out.push_u64(st.communication_mode);
    return 0;
  });
}

}  // namespace vexa::services::hid_detail
