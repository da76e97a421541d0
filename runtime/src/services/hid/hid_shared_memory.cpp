// The hid shared memory: its layout, the LIFO rings the game reads, and the
// writer thread that turns the active input source into ring entries.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/log.h"
#include "config/settings.h"
#include "kernel/region_map.h"
#include "kernel/shared_memory.h"
#include "platform/fault.h"
#include "platform/process_clock.h"
#include "services/hid/hid.h"
#include "services/hid/hid_internal.h"
#include "title/title_config.h"

namespace vexa::services {
namespace {

using namespace hid_detail;

constexpr const char* kTag = "hid";

constexpr std::uint64_t kDebugPadLifo = 0x0, kDebugPadEntry = 40;
constexpr std::uint64_t kTouchLifo = 0x400, kTouchEntry = 0x298;
constexpr std::uint64_t kMouseLifo = 0x3400, kMouseEntry = 48;
constexpr std::uint64_t kKeyboardLifo = 0x3800, kKeyboardEntry = 56;
constexpr std::uint64_t kNpadBase = 0x9A00, kNpadStride = 0x5000;
constexpr std::uint64_t kTailWords = 0x3E200;
constexpr std::uint64_t kCommonLifo = 0x28, kCommonStride = 0x350, kCommonEntry = 48;
constexpr std::uint64_t kSixAxisLifo = 0x1758, kSixAxisStride = 0x708, kSixAxisEntry = 104;
constexpr unsigned kCommonLifos = 7, kSixAxisLifos = 6;

struct StyleRow {
  std::uint32_t tag, device_type;
  std::uint64_t properties;
  std::uint32_t attributes;
  unsigned common;        // the style's own common LIFO
  unsigned six_axis[2];   // its six-axis LIFOs (the second equal to the first for one)
};

constexpr StyleRow kStyles[5] = {
    {0x1, 0x1, 0x6838, 0x3, 0, {0, 0}},
    {0x2, 0xC, 0x6838, 0x3, 1, {1, 1}},
    {0x4, 0x30, 0x6838, 0x15, 2, {2, 3}},
    {0x8, 0x10, 0x5038, 0x5, 3, {4, 4}},
    {0x10, 0x20, 0x3038, 0x11, 4, {5, 5}},
};

const StyleRow* style_row(std::uint8_t style) { return style >= 1 && style <= 5 ? &kStyles[style - 1] : nullptr; }

struct Switches {
  bool all_lifos = config::get_bool("hid", "all_lifos", false);
  bool readback = config::get_bool("hid", "readback", false);
  bool hid_dbg = config::get_bool("nvn", "hid_dbg", true);
};

const Switches& switches() {
  static const Switches s;
  return s;
}

struct WriterStats {
  std::uint32_t live_samples = 0;
  std::uint32_t out_of_range = 0;
  std::uint32_t out_of_range_lines = 0;
  std::uint64_t next_line_ns = 0;
  std::uint32_t readback_lines = 0;
};

// Changed only by the writer tick, which runs under the HidState lock.
WriterStats g_stats;

struct CommonState {
  std::uint64_t buttons = 0;
  std::int32_t sticks[4] = {};
  std::uint32_t attributes = 0;
};

struct SixAxisState {
  std::uint64_t delta_ns = 0;
  float motion[18] = {};  // acceleration, angular velocity, angle, direction
  std::uint32_t attributes = 0;
};

void push_common(std::uint8_t* ring, const CommonState& c) {
  lifo_push(ring, kCommonEntry, [&](std::uint8_t* e, std::uint64_t sampling) {
    put_u64(e + 0x08, sampling);
    put_u64(e + 0x10, c.buttons);
    std::memcpy(e + 0x18, c.sticks, 16);
    put_u32(e + 0x28, c.attributes);
    put_u32(e + 0x2C, 0);
  });
}

void push_six_axis(std::uint8_t* ring, const SixAxisState& s) {
  lifo_push(ring, kSixAxisEntry, [&](std::uint8_t* e, std::uint64_t sampling) {
    put_u64(e + 0x08, s.delta_ns);
    put_u64(e + 0x10, sampling);
    std::memcpy(e + 0x18, s.motion, sizeof s.motion);
    put_u32(e + 0x60, s.attributes);
    put_u32(e + 0x64, 0);
  });
}

void log_sample(unsigned entry, const hid::PadState& pad, std::uint64_t buttons, std::uint32_t tag,
                std::uint32_t attributes) {
  ++g_stats.live_samples;
  const auto big = [](std::int32_t v) { return v > 0x7FFF || v < -0x7FFF; };
  if (big(pad.lx) || big(pad.ly) || big(pad.rx) || big(pad.ry)) {
    ++g_stats.out_of_range;
    const std::uint64_t now = qpc_now_ns();
    if (now >= g_stats.next_line_ns) {
      g_stats.next_line_ns = now + 2'000'000'000ull;
      ++g_stats.out_of_range_lines;
      log::message(log::kWarn, kTag,
                   "pad %u state: l %d %d r %d %d buttons %llx style %x attributes %x (OUT OF RANGE, clamped; %u of %u "
                   "samples so far, %u lines shown)",
                   entry, pad.lx, pad.ly, pad.rx, pad.ry, static_cast<unsigned long long>(buttons), tag, attributes,
                   g_stats.out_of_range, g_stats.live_samples, g_stats.out_of_range_lines);
    }
  } else if (g_stats.live_samples % 900 == 0) {
    log::message(log::kWarn, kTag, "pad %u state: l %d %d r %d %d buttons %llx style %x attributes %x", entry, pad.lx,
                 pad.ly, pad.rx, pad.ry, static_cast<unsigned long long>(buttons), tag, attributes);
  }
}

void write_npad_entry(HidState& st, std::uint8_t* block, unsigned i, const hid::PadState& pad, bool docked) {
  std::uint8_t* e = block + kNpadBase + i * kNpadStride;
  const StyleRow* row = style_row(pad.style);
  const std::uint32_t source_tag = row ? row->tag : 0;
  const bool live = source_tag != 0 && pad.connected == 1 && (source_tag & st.supported_styles) != 0 &&
                    (st.supported_entries & (1u << i)) != 0 && !(i == 8 && docked);
  const std::uint32_t tag = live ? source_tag : 0;
  if (tag != st.written_tags[i]) {
    put_u32(e + 0x0, tag);
    if (tag != 0) {
      put_u32(e + 0x4, (tag == 0x8 || tag == 0x10) ? 1 : 0);
      put_u32(e + 0x8, 0);
      put_u32(e + 0xC, pad.body_color);
      put_u32(e + 0x10, pad.button_color);
      put_u32(e + 0x14, 0);
      for (unsigned c = 0; c < 2; ++c) {
        put_u32(e + 0x18 + c * 8, pad.body_color);
        put_u32(e + 0x1C + c * 8, pad.button_color);
      }
      put_u32(e + 0x4188, row->device_type);
      put_u64(e + 0x4190, row->properties);
      put_u32(e + 0x419C, 4);
      put_u32(e + 0x41A0, 4);
      put_u32(e + 0x41A4, 4);
    } else {
      put_u32(e + 0x4188, 0);
      put_u64(e + 0x4190, 0);
    }
    log::message(log::kInfo, kTag,
                 "npad entry %u: style tag 0x%x -> 0x%x (source %s style tag 0x%x, supported styles 0x%x, supported "
                 "entries 0x%x)",
                 i, st.written_tags[i], tag, pad.connected != 0 ? "connected" : "not connected", source_tag,
                 st.supported_styles, st.supported_entries);
    st.written_tags[i] = tag;
    kernel::signal_event(*st.style_events[i]);
  }
  st.live_entries[i] = live;

  CommonState common;
  SixAxisState six;
  if (live) {
    common.buttons = pad.buttons | stick_direction_bits(pad.lx, pad.ly, pad.rx, pad.ry);
    common.sticks[0] = clamp_stick(pad.lx);
    common.sticks[1] = clamp_stick(pad.ly);
    common.sticks[2] = clamp_stick(pad.rx);
    common.sticks[3] = clamp_stick(pad.ry);
    common.attributes = row->attributes;
    six.delta_ns = 5'000'000;
    std::memcpy(six.motion, pad.acceleration, 12);
    std::memcpy(six.motion + 3, pad.angular_velocity, 12);
    std::memcpy(six.motion + 6, pad.angle, 12);
    std::memcpy(six.motion + 9, pad.direction, 36);
    six.attributes = 1;
    if (switches().hid_dbg) log_sample(i, pad, common.buttons, tag, common.attributes);
  }
  const CommonState zero_common;
  const SixAxisState zero_six;
  for (unsigned k = 0; k < kCommonLifos; ++k) {
    const bool mine = live && (switches().all_lifos || k == row->common || k == 6);
    push_common(e + kCommonLifo + k * kCommonStride, mine ? common : zero_common);
  }
  for (unsigned k = 0; k < kSixAxisLifos; ++k) {
    const bool mine = live && (k == row->six_axis[0] || k == row->six_axis[1]);
    push_six_axis(e + kSixAxisLifo + k * kSixAxisStride, mine ? six : zero_six);
  }
  if (switches().readback && common.buttons != 0 && g_stats.readback_lines < 200) {
    ++g_stats.readback_lines;
    const std::uint8_t* ring = e + kCommonLifo;
    const std::uint64_t tail = load_u64(ring + 0x10) % kLifoCapacity;
    const std::uint8_t* newest = ring + kLifoHeader + tail * kCommonEntry;
    std::int32_t lx, ly;
    std::uint32_t attr;
    std::memcpy(&lx, newest + 0x18, 4);
    std::memcpy(&ly, newest + 0x1C, 4);
    std::memcpy(&attr, newest + 0x28, 4);
    log::message(log::kInfo, kTag, "readback fullkey: idx=%llu sampling=%llu buttons=%llx lx=%d ly=%d attr=%x (wrote %llx)",
                 static_cast<unsigned long long>(tail), static_cast<unsigned long long>(load_u64(newest + 0x08)),
                 static_cast<unsigned long long>(load_u64(newest + 0x10)), lx, ly, attr,
                 static_cast<unsigned long long>(common.buttons));
  }
}

void write_block(HidState& st, std::uint8_t* block, const hid::InputFrame& frame, bool docked) {
  if (st.npad_active) {
    for (unsigned i = 0; i < kNpadEntries; ++i) {
      const unsigned pad = i < 8 ? i : (i == 8 ? 9 : 8);
      write_npad_entry(st, block, i, frame.pads[pad], docked);
    }
  }
  if (st.debug_pad_active) {
    lifo_push(block + kDebugPadLifo, kDebugPadEntry, [](std::uint8_t* e, std::uint64_t sampling) {
      put_u64(e + 0x08, sampling);
      std::memset(e + 0x10, 0, 24);
    });
  }
  if (st.touch_active) {
    const std::uint32_t count = frame.touch_count < hid::kMaxTouches ? frame.touch_count : hid::kMaxTouches;
    lifo_push(block + kTouchLifo, kTouchEntry, [&](std::uint8_t* e, std::uint64_t sampling) {
      put_u64(e + 0x08, sampling);
      put_u64(e + 0x10, count);
      std::memset(e + 0x18, 0, 16 * 40);
      for (std::uint32_t n = 0; n < count; ++n) {
        const hid::TouchPoint& t = frame.touches[n];
        std::uint8_t* r = e + 0x18 + n * 40;
        const std::uint32_t fields[6] = {t.finger_id, t.x, t.y, t.diameter_x, t.diameter_y, t.rotation_angle};
        std::memcpy(r + 0x0C, fields, sizeof fields);
      }
    });
  }
  if (st.mouse_active) {
    const hid::MouseState& m = frame.mouse;
    lifo_push(block + kMouseLifo, kMouseEntry, [&](std::uint8_t* e, std::uint64_t sampling) {
      put_u64(e + 0x08, sampling);
      const std::int32_t v[6] = {m.x, m.y, m.delta_x, m.delta_y, m.wheel_delta_x, m.wheel_delta_y};
      std::memcpy(e + 0x10, v, sizeof v);
      put_u32(e + 0x28, m.buttons);
      put_u32(e + 0x2C, static_cast<std::uint32_t>(m.connected) * 2);
    });
  }
  if (st.keyboard_active) {
    const hid::KeyboardState& k = frame.keyboard;
    lifo_push(block + kKeyboardLifo, kKeyboardEntry, [&](std::uint8_t* e, std::uint64_t sampling) {
      put_u64(e + 0x08, sampling);
      put_u64(e + 0x10, k.modifiers);
      std::memcpy(e + 0x18, k.keys, 32);
    });
  }
}

}  // namespace

namespace hid_detail {
bool block_mapped(const kernel::KSharedMemory& memory) {
  return memory.address != 0 && memory.size >= kHidSharedMemorySize &&
         mem::range_mapped(memory.address, kHidSharedMemorySize);
}
}  // namespace hid_detail

std::int32_t clamp_stick(std::int32_t v) { return v < -32767 ? -32767 : (v > 32767 ? 32767 : v); }

std::uint64_t stick_direction_bits(std::int32_t lx, std::int32_t ly, std::int32_t rx, std::int32_t ry) {
  std::uint64_t bits = 0;
  if (lx <= -0x4000) bits |= 1ull << 16;
  if (lx >= 0x4000) bits |= 1ull << 18;
  if (ly <= -0x4000) bits |= 1ull << 19;
  if (ly >= 0x4000) bits |= 1ull << 17;
  if (rx <= -0x4000) bits |= 1ull << 20;
  if (rx >= 0x4000) bits |= 1ull << 22;
  if (ry <= -0x4000) bits |= 1ull << 23;
  if (ry >= 0x4000) bits |= 1ull << 21;
  return bits;
}

void init_hid_shared_memory(std::uint64_t address) {
  auto* block = reinterpret_cast<std::uint8_t*>(address);
  std::memset(block, 0, kHidSharedMemorySize);
  init_lifo(block + kDebugPadLifo);
  init_lifo(block + kTouchLifo);
  init_lifo(block + kMouseLifo);
  init_lifo(block + kKeyboardLifo);
  for (unsigned i = 0; i < kNpadEntries; ++i) {
    std::uint8_t* e = block + kNpadBase + i * kNpadStride;
    for (unsigned k = 0; k < kCommonLifos; ++k) init_lifo(e + kCommonLifo + k * kCommonStride);
    for (unsigned k = 0; k < kSixAxisLifos; ++k) init_lifo(e + kSixAxisLifo + k * kSixAxisStride);
  }
  const std::uint32_t words[4] = {0, 1, 1, 1};
  std::memcpy(block + kTailWords, words, sizeof words);
}

bool ensure_hid_shared_memory(HidState& state) {
  if (state.shared_memory && hid_detail::block_mapped(*state.shared_memory)) return true;
  state.shared_memory.reset();
  auto memory = kernel::make_shared_memory(kHidSharedMemorySize, "hid");
  if (!memory || !memory->address) return false;
  {
    kernel::SharedMemoryAccess access(*memory);
    init_hid_shared_memory(access.address());
  }
  state.shared_memory = std::move(memory);
  return true;
}

void write_hid_shared_memory() {
  hid::InputFrame frame;
  poll_hid_frame(frame);
  const title::TitleConfig* config = title::config();
  const bool docked = config ? config->docked : true;

  HidState& st = hid_state();
  std::lock_guard lock(st.lock);
  if (!ensure_hid_shared_memory(st)) return;
  std::shared_ptr<kernel::KSharedMemory> memory = st.shared_memory;
  {
    kernel::SharedMemoryAccess access(*memory);
    // Mapping may have moved the block since the check above.
    if (access.address() == 0 || access.size() < kHidSharedMemorySize ||
        !mem::range_mapped(access.address(), kHidSharedMemorySize))
      return;
    write_block(st, access.data(), frame, docked);
  }
  if (st.mouse_block != 0 && hid_detail::mouse_listed()) hid_detail::jc2_mouse_step(st, frame);
}

void hid_writer_loop(HidState* state) {
  platform::ensure_alt_stack();
  while (!state->stop.load()) {
    if (state->running.load() && state->live_applet_resources.load() > 0) {
      write_hid_shared_memory();
      // Everything a tick uses exists now, so a handler registered after it
      // runs at exit before any of it is destroyed: the writer is stopped
      // before the process tears down what it reads.
      static std::once_flag at_exit;
      std::call_once(at_exit, [] { std::atexit([] { stop_hid_writer(); }); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vexa::services
