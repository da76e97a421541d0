// The controller mouse: the Nmouse and Jcms commands, the PC mouse state that
// play mode feeds, and the writer step that fills the game's mouse block.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "config/log.h"
#include "config/settings.h"
#include "kernel/shared_memory.h"
#include "platform/process_clock.h"
#include "services/hid/hid.h"
#include "services/hid/hid_internal.h"
#include "services/hid/jc2_mouse.h"

namespace vexa::services {
namespace {

using namespace hid_detail;

constexpr const char* kTag = "hid";

constexpr std::uint64_t kMouseBlockSize = 0x8E70;
constexpr std::uint64_t kMouseRings = 0x220, kMouseRingStride = 0x818, kMouseEntry = 120;
constexpr std::uint64_t kMouseRecords = 0x8C40, kMouseRecordSize = 28;
constexpr std::uint64_t kShowCursor = 0x8E68;
constexpr std::uint64_t kJcmsBlockSize = 0x2C80, kJcmsRingStride = 712, kJcmsEntry = 40;
constexpr unsigned kSlots = 17;
constexpr std::uint64_t kMergedMouseId = 0x4E4D0001, kJoyRightMouseId = 0x4E4D0002;

std::atomic<int> g_mode{-1};
std::atomic<bool> g_listed{false};
std::atomic<bool> g_on{false};
std::atomic<bool> g_game_wants{false};
std::atomic<std::uint32_t> g_position_calls{0};

struct PcMouseState {
  std::mutex lock;
  PcMouseSample sample;
  std::uint64_t update_ns = 0;
  float wheel_x = 0.0f, wheel_y = 0.0f;
};

PcMouseState& pc_mouse() {
  static PcMouseState s;
  return s;
}

int read_mode() {
  std::string value = config::get_string("input", "jc2_mouse", "auto");
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (value == "off") return 0;
  if (value == "auto") return 1;
  if (value == "on") return 2;
  log::message(log::kWarn, kTag, "[input] jc2_mouse = %s: not auto, on or off; using auto", value.c_str());
  return 1;
}

// The game can release its transfer memory while it still holds the block;
// every write checks the range first.
std::uint8_t* usable_block(std::uint64_t block, std::uint64_t size) {
  return block != 0 && guest_writable(block, size) ? reinterpret_cast<std::uint8_t*>(block) : nullptr;
}

// The merged mouse and the Joy-Con 2 (R) mouse, slots and records 0 and 1.
struct ListedSource {
  std::uint64_t id;
  std::uint32_t kind;
  std::uint8_t right_joy;  // the byte at 0x0C of the record
};
constexpr ListedSource kListed[2] = {{kMergedMouseId, 1, 0}, {kJoyRightMouseId, 4, 1}};

void list_sources(std::uint8_t* b) {
  for (unsigned k = 0; k < 2; ++k) {
    put_u64(b + k * 16, kListed[k].id);
    b[k * 16 + 8] = 1;
    std::uint8_t* record = b + kMouseRecords + k * kMouseRecordSize;
    put_u32(record + 0x00, kListed[k].kind);
    record[0x04] = 1;
    put_u32(record + 0x08, 0);
    record[0x0C] = kListed[k].right_joy;
    record[0x10] = 1;
  }
}

std::int32_t round_wheel(float notches) {
  const double v = std::round(static_cast<double>(notches) * 120.0);  // half away from zero
  if (!(v == v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

std::int32_t scale_position(float fraction, std::int32_t range) {
  double v = std::trunc(static_cast<double>(fraction) * range);
  if (!(v == v)) v = 0.0;
  const std::int32_t p = static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
  return std::min(p, range - 1);
}

void mode_line(HidState& st, bool on) {
  if (st.mode_lines >= 200) return;
  ++st.mode_lines;
  log::message(log::kInfo, kTag, "Joy-Con 2 mouse %s (mode %s)", on ? "ON: the game sees the PC mouse" : "off",
               jc2_mouse_mode_name(jc2_mouse_mode()));
}

}  // namespace

int jc2_mouse_mode() {
  int mode = g_mode.load();
  if (mode < 0) {
    int expected = -1;
    const int read = read_mode();
    g_mode.compare_exchange_strong(expected, read);
    mode = g_mode.load();
  }
  return mode;
}

void set_jc2_mouse_mode(int mode) { g_mode.store(mode); }

const char* jc2_mouse_mode_name(int mode) { return mode == 0 ? "off" : (mode == 2 ? "on" : "auto"); }

void update_pc_mouse(const PcMouseSample& sample) {
  PcMouseState& m = pc_mouse();
  std::lock_guard lock(m.lock);
  m.sample = sample;
  m.wheel_x += sample.wheel_x;
  m.wheel_y += sample.wheel_y;
  m.update_ns = qpc_now_ns();
}

void set_game_wants_mouse(bool wants) { g_game_wants.store(wants); }

bool jc2_mouse_in_use() {
  switch (jc2_mouse_mode()) {
    case 0: return false;
    case 2: return g_listed.load();
    default: return g_listed.load() && g_game_wants.load();
  }
}

bool pc_pointer_ready() {
  if (jc2_mouse_mode() == 0 || !g_listed.load()) return false;
  PcMouseState& m = pc_mouse();
  std::lock_guard lock(m.lock);
  return m.update_ns != 0 && qpc_now_ns() - m.update_ns <= 249'999'999 && m.sample.usable == 1 && m.sample.captured == 0;
}

std::uint64_t get_transfer_memory_block(const ipc::Request& request, std::uint64_t asked, std::uint64_t needed,
                                        const char* name) {
  if (request.copy_handles.empty()) {
    log::message(log::kWarn, kTag, "%s: no transfer memory handle", name);
    return 0;
  }
  const std::uint32_t handle = request.copy_handles[0];
  auto memory = kernel::get_object_as<kernel::KTransferMemory>(handle);
  if (!memory || memory->address == 0) {
    log::message(log::kWarn, kTag, "%s: handle %x is not a transfer memory", name, handle);
    return 0;
  }
  if (std::min(memory->size, asked) >= needed && guest_writable(memory->address, needed)) return memory->address;
  log::message(log::kWarn, kTag, "%s: transfer memory %llx size %llx (request %llx) is smaller than %llx or unmapped", name,
               static_cast<unsigned long long>(memory->address), static_cast<unsigned long long>(memory->size),
               static_cast<unsigned long long>(asked), static_cast<unsigned long long>(needed));
  return 0;
}

void init_nmouse(const ipc::Request& request, const char* name) {
  const unsigned type = request.size >= 1 ? request.data[0] : 0;
  const std::int32_t width = static_cast<std::int32_t>(request.u32(4));
  const std::int32_t height = static_cast<std::int32_t>(request.u32(8));
  const std::uint64_t size = request.u64(24);
  HidState& st = hid_state();
  std::lock_guard lock(st.lock);
  st.range_width = width > 0 ? width : 1920;
  st.range_height = height > 0 ? height : 1080;
  const std::uint64_t block = get_transfer_memory_block(request, size, kMouseBlockSize, name);
  st.mouse_block = block;
  st.mouse_size = block ? size : 0;
  log::message(log::kInfo, kTag, "%s(pointer type %u, range %dx%d, size %llx) -> block %llx", name, type, width, height,
               static_cast<unsigned long long>(size), static_cast<unsigned long long>(block));
  if (!block) return;
  auto* b = reinterpret_cast<std::uint8_t*>(block);
  std::memset(b, 0, kMouseBlockSize);
  for (unsigned k = 0; k < kSlots; ++k) init_lifo(b + kMouseRings + k * kMouseRingStride);
  st.last_position[0] = st.last_position[1] = -1;
  const int mode = jc2_mouse_mode();
  if (mode != 0) {
    list_sources(b);
    g_listed.store(true);
    log::message(log::kInfo, kTag,
                 "Joy-Con 2 mouse: listed a merged mouse and a Joy-Con 2 (R) mouse for player 1 (mode %s, pointer range "
                 "%dx%d)",
                 jc2_mouse_mode_name(mode), st.range_width, st.range_height);
  }
}

namespace hid_detail {

bool mouse_listed() { return g_listed.load(); }

void reset_mouse_flags() {
  g_listed.store(false);
  g_on.store(false);
}

void jc2_mouse_step(HidState& st, const hid::InputFrame& frame) {
  const bool ready = pc_pointer_ready();
  PcMouseState& m = pc_mouse();
  {
    std::lock_guard lock(m.lock);
    if (ready && ((st.last_seen_pointer[0] >= 0.0f &&
                   (m.sample.x != st.last_seen_pointer[0] || m.sample.y != st.last_seen_pointer[1])) ||
                  m.sample.buttons != 0 || m.wheel_x != 0.0f || m.wheel_y != 0.0f))
      st.mouse_activity = true;
    st.last_seen_pointer[0] = m.sample.x;
    st.last_seen_pointer[1] = m.sample.y;
  }
  if (st.mouse_activity) {
    for (const hid::PadState& pad : frame.pads) {
      if (pad.connected != 1) continue;
      if ((pad.buttons & 0xF) != 0 || std::abs(static_cast<std::int64_t>(pad.lx)) > 0x3332 ||
          std::abs(static_cast<std::int64_t>(pad.ly)) > 0x3332) {
        st.mouse_activity = false;
        break;
      }
    }
  }
  const bool on = ready && st.mouse_activity;

  std::int32_t pos[2];
  std::uint32_t buttons = 0, attributes = 0;
  std::int32_t wheel_x = 0, wheel_y = 0;
  const std::int32_t before[2] = {st.last_position[0], st.last_position[1]};
  {
    std::unique_lock lock(m.lock);
    const float x = std::clamp(m.sample.x, 0.0f, 1.0f), y = std::clamp(m.sample.y, 0.0f, 1.0f);
    if (on) {
      buttons = m.sample.buttons;
      wheel_x = round_wheel(m.wheel_x);
      wheel_y = round_wheel(m.wheel_y);
      m.wheel_x = m.wheel_y = 0.0f;
      lock.unlock();
      pos[0] = scale_position(x, st.range_width);
      pos[1] = scale_position(y, st.range_height);
      st.last_position[0] = pos[0];
      st.last_position[1] = pos[1];
      attributes = 2;
      if (!g_on.exchange(true)) mode_line(st, true);
    } else {
      lock.unlock();
      pos[0] = std::max(st.last_position[0], 0);
      pos[1] = std::max(st.last_position[1], 0);
      if (g_on.exchange(false)) mode_line(st, false);
    }
  }

  if (std::uint8_t* b = usable_block(st.mouse_block, kMouseBlockSize)) {
    for (unsigned k = 0; k < 2; ++k) {
      lifo_push(b + kMouseRings + k * kMouseRingStride, kMouseEntry, [&](std::uint8_t* e, std::uint64_t sampling) {
        put_u64(e + 0x08, 0);
        put_u64(e + 0x10, sampling);
        const std::int32_t v[5] = {pos[0], pos[1], st.range_width, st.range_height, wheel_x};
        std::memcpy(e + 0x18, v, sizeof v);
        put_u32(e + 0x2C, 0);
        put_u32(e + 0x30, buttons);
        put_u32(e + 0x34, attributes);
        std::memcpy(e + 0x38, &wheel_y, 4);
        std::memset(e + 0x3C, 0, kMouseEntry - 0x3C);
      });
    }
  }
  if (on && st.sample_lines < 3 &&
      (pos[0] != before[0] || pos[1] != before[1] || buttons != 0 || wheel_x != 0 || wheel_y != 0)) {
    ++st.sample_lines;
    log::message(log::kInfo, kTag, "Joy-Con 2 mouse sample %u: pos %d,%d range %dx%d buttons %x wheel %d,%d attr %x (block %llx)",
                 st.sample_lines, pos[0], pos[1], st.range_width, st.range_height, buttons, wheel_x, wheel_y, attributes,
                 static_cast<unsigned long long>(st.mouse_block));
  }
  if (std::uint8_t* j = usable_block(st.jcms_block, kJcmsBlockSize)) {
    for (unsigned k = 0; k < 2; ++k) {
      lifo_push(j + k * kJcmsRingStride, kJcmsEntry, [](std::uint8_t* e, std::uint64_t sampling) {
        put_u64(e + 0x08, 0);
        put_u64(e + 0x10, sampling);
        std::memset(e + 0x18, 0, 16);
      });
    }
  }
}

void add_mouse_commands(ipc::Service& s) {
  s.add_command(3110, "InitializeJcms", [](ipc::Request& in, ipc::Response&) -> std::uint32_t {
    const std::uint64_t size = in.u64(8);
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    const std::uint64_t block = get_transfer_memory_block(in, size, kJcmsBlockSize, "InitializeJcms");
    st.jcms_block = block;
    st.jcms_size = block ? size : 0;
    if (block) {
      auto* b = reinterpret_cast<std::uint8_t*>(block);
      std::memset(b, 0, kJcmsBlockSize);
      for (unsigned k = 0; k < 16; ++k) init_lifo(b + k * kJcmsRingStride);
    }
    log::message(log::kInfo, kTag, "InitializeJcms(size %llx) -> block %llx", static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(block));
    return 0;
  });
  s.add_command(3111, "FinalizeJcms", [](ipc::Request&, ipc::Response&) -> std::uint32_t {
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    st.jcms_block = st.jcms_size = 0;
    log::message(log::kInfo, kTag, "FinalizeJcms");
    return 0;
  });
  s.add_command(3112, "StartJcms", [](ipc::Request& in, ipc::Response&) -> std::uint32_t {
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    if (st.start_jcms_calls < 3)
      log::message(log::kInfo, kTag, "StartJcms(handle %x): the game found the Joy-Con 2 mouse", in.u32(0));
    if (st.start_jcms_calls != UINT32_MAX) ++st.start_jcms_calls;
    return 0;
  });
  s.add_command(3130, "InitializeNmouseWithStateRange", [](ipc::Request& in, ipc::Response&) -> std::uint32_t {
    init_nmouse(in, "InitializeNmouseWithStateRange");
    return 0;
  });
  s.add_command(3131, "FinalizeNmouse", [](ipc::Request&, ipc::Response&) -> std::uint32_t {
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    st.mouse_block = st.mouse_size = 0;
    g_listed.store(false);
    g_on.store(false);
    log::message(log::kInfo, kTag, "FinalizeNmouse");
    return 0;
  });
  s.add_command(3132, "SetNmousePointerRanges", [](ipc::Request& in, ipc::Response&) -> std::uint32_t {
    const std::int32_t width = static_cast<std::int32_t>(in.u32(0)), height = static_cast<std::int32_t>(in.u32(4));
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    if (width > 0) st.range_width = width;
    if (height > 0) st.range_height = height;
    log::message(log::kInfo, kTag, "SetNmousePointerRanges(%d, %d)", width, height);
    return 0;
  });
  s.add_command(3133, "GetNmousePointerRanges", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    out.push_u32(static_cast<std::uint32_t>(st.range_width));
    out.push_u32(static_cast<std::uint32_t>(st.range_height));
    return 0;
  });
  s.add_command(3135, "EnableShowingCursor", [](ipc::Request& in, ipc::Response&) -> std::uint32_t {
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    if (std::uint8_t* b = usable_block(st.mouse_block, kMouseBlockSize))
      b[kShowCursor] = in.size >= 1 && in.data[0] != 0 ? 1 : 0;
    return 0;
  });
  s.add_command(3136, "SetNmouseButtonConfigJoyLeftJcms", [](ipc::Request& in, ipc::Response&) -> std::uint32_t {
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    st.button_config[0] = in.size >= 16 ? in.u64(8) : 0;
    return 0;
  });
  s.add_command(3137, "SetNmouseButtonConfigJoyRightJcms", [](ipc::Request& in, ipc::Response&) -> std::uint32_t {
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    st.button_config[1] = in.size >= 16 ? in.u64(8) : 0;
    return 0;
  });
  s.add_command(3138, "SetMergedNmouseSourceTypes", [](ipc::Request& in, ipc::Response&) -> std::uint32_t {
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    st.merged_source_types = in.u32(0);
    return 0;
  });
  s.add_command(3139, "InitializeNmouse", [](ipc::Request& in, ipc::Response&) -> std::uint32_t {
    init_nmouse(in, "InitializeNmouse");
    return 0;
  });
  s.add_command(3140, "SetNmousePointerPosition", [](ipc::Request& in, ipc::Response&) -> std::uint32_t {
    const std::uint32_t calls = g_position_calls.fetch_add(1) + 1;
    const int level = calls <= 3 ? log::kInfo : log::kDebug;
    if (log::enabled(level))
      log::message(level, kTag, "SetNmousePointerPosition(%d, %d, handle %llx): the pointer is the PC mouse, not moved",
                   static_cast<std::int32_t>(in.u32(0)), static_cast<std::int32_t>(in.u32(4)),
                   static_cast<unsigned long long>(in.u64(16)));
    return 0;
  });
  s.add_command(3141, "EnableNmousePointer", [](ipc::Request& in, ipc::Response&) -> std::uint32_t {
    const bool enable = in.size >= 1 && in.data[0] != 0;
    const std::uint64_t id = in.u64(16);
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    std::uint8_t* b = usable_block(st.mouse_block, kMouseBlockSize);
    if (!b) return 0;
    for (unsigned k = 0; k < kSlots; ++k) {
      if (b[k * 16 + 8] != 0 && load_u64(b + k * 16) == id) b[kMouseRecords + k * kMouseRecordSize + 0x10] = enable ? 1 : 0;
    }
    return 0;
  });
}

}  // namespace hid_detail
}  // namespace vexa::services
