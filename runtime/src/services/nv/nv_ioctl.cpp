// The GPU driver's ioctls: the command word is decoded and checked against
// the buffers, the device handler runs on a zero-filled work buffer of the
// encoded size, and the work buffer goes back to the game.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "config/log.h"
#include "diag/immortal.h"
#include "platform/process_clock.h"
#include "services/nv/nv_state.h"

namespace vexa::services {

namespace {

// Offsets are little-endian fields of the work buffer; a field the buffer
// does not reach reads as 0 and is never written.
struct Work {
  std::vector<std::uint8_t>& bytes;

  bool reaches(std::size_t offset, std::size_t size) const { return bytes.size() >= offset + size; }
  template <class T>
  T get(std::size_t offset) const {
    T v{};
    if (reaches(offset, sizeof v)) std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
  }
  template <class T>
  void put(std::size_t offset, T v) {
    if (reaches(offset, sizeof v)) std::memcpy(bytes.data() + offset, &v, sizeof v);
  }
  std::uint32_t u32(std::size_t offset) const { return get<std::uint32_t>(offset); }
  std::uint64_t u64(std::size_t offset) const { return get<std::uint64_t>(offset); }
  void put32(std::size_t offset, std::uint32_t v) { put(offset, v); }
  void put64(std::size_t offset, std::uint64_t v) { put(offset, v); }
};

// Unset: no handler answers this ioctl.
using Answer = std::optional<std::uint32_t>;

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// ---- nvmap ----

// The largest size that still rounds up to a page within 32 bits.
constexpr std::uint32_t kNvmapMaxSize = 0xFFFFF000u;

Answer nvmap_ioctl(NvState& nv, std::uint32_t nr, Work& w) {
  auto find = [&](std::uint32_t handle) -> NvmapObject* {
    auto it = nv.nvmap_objects.find(handle);
    return it == nv.nvmap_objects.end() ? nullptr : &it->second;
  };
  switch (nr) {
    case 1: {  // create
      const std::uint32_t size = w.u32(0);
      // A size past the last page would round up to 0.
      if (size == 0 || size > kNvmapMaxSize) return kNvBadArgument;
      const std::uint32_t handle = nv.next_nvmap_handle;
      nv.next_nvmap_handle = handle == 0xFFFFFFFFu ? 1 : handle + 1;
      NvmapObject object;
      object.handle = handle;
      object.size = (size + 0xFFFu) & ~0xFFFu;
      nv.nvmap_objects[handle] = object;
      w.put32(4, handle);
      return kNvSuccess;
    }
    case 3: {  // from id
      NvmapObject* o = find(w.u32(0));
      if (!o) return kNvBadArgument;
      if (o->references != 0xFFFFFFFFu) ++o->references;
      w.put32(4, o->handle);
      return kNvSuccess;
    }
    case 4: {  // alloc
      NvmapObject* o = find(w.u32(0));
      if (!o) return kNvBadArgument;
      const std::uint32_t align = w.u32(12);
      if ((align & (align - 1)) != 0) return kNvBadArgument;
      if (!o->allocated) {
        o->allocated = true;
        o->heap_mask = w.u32(4);
        o->flags = w.u32(8);
        o->kind = w.get<std::uint8_t>(16);
        o->address = w.u64(24);
      }
      o->align = std::max<std::uint32_t>(align, 4096);
      w.put32(12, o->align);
      return kNvSuccess;
    }
    case 5: {  // free
      NvmapObject* o = find(w.u32(0));
      if (!o) return kNvBadArgument;
      if (o->references > 1) {
        --o->references;
        w.put64(8, 0);
        w.put32(16, o->size);
        w.put32(20, 1);
      } else {
        w.put64(8, o->address);
        w.put32(16, o->size);
        w.put32(20, 0);
        nv.nvmap_objects.erase(o->handle);
      }
      return kNvSuccess;
    }
    case 9: {  // parameter
      NvmapObject* o = find(w.u32(0));
      if (!o || !w.reaches(0, 8)) return kNvBadArgument;
      std::uint32_t value = 0;
      switch (w.u32(4)) {
        case 1: value = o->size; break;
        case 2: value = o->align; break;
        case 4: value = 0x40000000; break;
        case 5: value = o->kind; break;
        case 6: value = 0; break;
        default: return kNvBadArgument;
      }
      w.put32(8, value);
      return kNvSuccess;
    }
    case 14: {  // get id
      NvmapObject* o = find(w.u32(4));
      if (!o) return kNvBadArgument;
      w.put32(0, o->handle);
      return kNvSuccess;
    }
    case 2: case 6: case 7: case 8: case 10: case 11: case 12: case 13: case 15: case 16: case 17:
      return kNvRefused;
    default:
      return std::nullopt;
  }
}

// ---- host control ----

Answer ctrl_ioctl(std::uint32_t nr, Work& w) {
  auto bad_syncpoint = [&] { return w.u32(0) > 191; };
  switch (nr) {
    case 20: case 26:
      if (bad_syncpoint()) return kNvBadArgument;
      w.put32(4, 0);
      return kNvSuccess;
    case 21: case 22:
      return bad_syncpoint() ? kNvBadArgument : kNvSuccess;
    case 25:
      if (bad_syncpoint()) return kNvBadArgument;
      w.put32(12, 0);
      return kNvSuccess;
    case 27:
      return kNvControlRefused;
    case 28: case 31: case 32: case 33:
      return kNvSuccess;
    case 29: case 30:
      w.put32(12, 0);
      return kNvSuccess;
    default:
      return std::nullopt;
  }
}

// ---- GPU control ----

constexpr std::size_t kCharacteristicsSize = 160;

void put_le(std::uint8_t* p, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::array<std::uint8_t, kCharacteristicsSize> characteristics() {
  std::array<std::uint8_t, kCharacteristicsSize> r{};
  const struct {
    std::size_t offset, size;
    std::uint64_t value;
  } fields[] = {
      {0, 4, 0x120},     {4, 4, 0xB},       {8, 4, 0xA1},      {12, 4, 1},        {16, 8, 0x40000},
      {24, 8, 0},        {32, 4, 2},        {36, 4, 0x20},     {40, 4, 0x20000},  {44, 4, 0x20000},
      {48, 4, 0x1B},     {52, 4, 0x30000},  {56, 4, 1},        {60, 4, 0x503},    {64, 4, 0x503},
      {68, 4, 0x80},     {72, 4, 0x28},     {76, 4, 0},        {80, 8, 0x55},     {88, 4, 0x902D},
      {92, 4, 0xB197},   {96, 4, 0xB1C0},   {100, 4, 0xB06F},  {104, 4, 0xA140},  {108, 4, 0xB0B5},
      {112, 4, 1},       {116, 4, 0},       {120, 4, 2},       {124, 4, 1},       {128, 4, 0},
      {132, 4, 1},       {136, 4, 0x21D70}, {140, 4, 0},       {152, 8, 0},
  };
  for (const auto& f : fields) put_le(r.data() + f.offset, f.value, f.size);
  std::memcpy(r.data() + 144, "gm20b\0\0\0", 8);
  return r;
}

std::atomic<std::int64_t (*)()> g_clock{nullptr};
// Guarded by NvState::mutex.
bool g_gpu_time_started = false;
std::int64_t g_gpu_time_start = 0;

std::int64_t now_ns() {
  auto* fake = g_clock.load();
  return fake ? fake() : static_cast<std::int64_t>(qpc_now_ns());
}

Answer ctrl_gpu_ioctl(std::uint32_t nr, Work& w, const ipc::Buffer* second) {
  const bool has_second = second && second->address != 0;
  switch (nr) {
    case 1:
      w.put32(0, 1);
      return kNvSuccess;
    case 2: {
      constexpr std::uint32_t kZcull[10] = {32, 32, 1024, 2048, 32, 32, 192, 32, 64, 16};
      for (std::size_t i = 0; i < 10; ++i) w.put32(4 * i, kZcull[i]);
      return kNvSuccess;
    }
    case 3:
      return kNvSuccess;
    case 5: {
      const auto record = characteristics();
      w.put64(0, kCharacteristicsSize);
      if (w.reaches(16, kCharacteristicsSize)) std::memcpy(w.bytes.data() + 16, record.data(), record.size());
      if (has_second && second->size >= kCharacteristicsSize)
        std::memcpy(reinterpret_cast<void*>(second->address), record.data(), record.size());
      return kNvSuccess;
    }
    case 6:
      if (w.u32(0) != 0) {
        w.put32(16, 3);
        if (has_second && second->size >= 4) {
          const std::uint32_t mask = 3;
          std::memcpy(reinterpret_cast<void*>(second->address), &mask, 4);
        }
      }
      return kNvSuccess;
    case 28: {
      const std::int64_t now = now_ns();
      if (!g_gpu_time_started) {
        g_gpu_time_started = true;
        g_gpu_time_start = now;
      }
      w.put64(0, static_cast<std::uint64_t>(now - g_gpu_time_start) & 0xFFFFFFFFFFFFFFull);
      return kNvSuccess;
    }
    default:
      return std::nullopt;
  }
}

// ---- address space ----

struct Region {
  std::uint64_t start, end;
};

Region region_for(std::uint64_t page_size) {
  return page_size == 0x10000 ? Region{0x400000000ull, 0x2000000000ull} : Region{0x100000000ull, 0x400000000ull};
}

// Rounds up to a multiple of `align` (0: none); false when that passes 2^64.
bool round_up(std::uint64_t value, std::uint64_t align, std::uint64_t* out) {
  if (align == 0) {
    *out = value;
    return true;
  }
  const std::uint64_t rest = value % align;
  if (rest == 0) {
    *out = value;
    return true;
  }
  const std::uint64_t step = align - rest;
  if (value > UINT64_MAX - step) return false;
  *out = value + step;
  return true;
}

// Places `size` bytes in the file's region for `page_size`; 0 when there is
// no room. Every bound is checked without forming candidate + size, which
// would wrap for an address near 2^64.
std::uint64_t place(NvFile& file, std::uint64_t size, std::uint64_t page_size, std::uint64_t align, bool fixed,
                    std::uint64_t fixed_address) {
  const Region r = region_for(page_size);
  std::uint64_t candidate = 0;
  if (!fixed) {
    if (!round_up(r.start, align, &candidate)) return 0;
    for (const auto& [s, length] : file.allocations) {
      const std::uint64_t end = s + length;  // entries lie inside a region
      if (end <= candidate) continue;
      if (s >= candidate && s - candidate >= size) break;
      if (!round_up(end, align, &candidate)) return 0;
    }
    if (candidate > r.end || size > r.end - candidate) return 0;
  } else {
    candidate = fixed_address;
    if (candidate < r.start || candidate > r.end || size > r.end - candidate) return 0;
    for (const auto& [s, length] : file.allocations)
      if (s < candidate + size && candidate < s + length) return 0;
  }
  if (candidate == 0) return 0;
  file.allocations[candidate] = size;
  return candidate;
}

Answer address_space_ioctl(NvState& nv, NvFile& file, std::uint32_t nr, Work& w) {
  switch (nr) {
    case 1:
      return kNvSuccess;
    case 2: {  // reserve
      const std::uint64_t page_size = w.u32(4);
      const std::uint64_t size = static_cast<std::uint64_t>(w.u32(0)) * page_size;
      if (size == 0) return kNvBadArgument;
      const bool fixed = (w.u32(8) & 1) != 0;
      const std::uint64_t address = w.u64(16);
      const std::uint64_t at = place(file, size, page_size, address != 0 ? address : page_size, fixed, address);
      if (at == 0) {
        w.put64(16, 0);
        log::message(log::kWarn, "nvdrv", "ALLOC_SPACE of 0x%llx bytes has no room", ull(size));
        return kNvNoRoom;
      }
      w.put64(16, at);
      return kNvSuccess;
    }
    case 3: {  // release
      auto it = file.allocations.find(w.u64(0));
      if (it == file.allocations.end()) return kNvBadArgument;
      file.allocations.erase(it);
      return kNvSuccess;
    }
    case 5:  // unmap
      file.allocations.erase(w.u64(0));
      return kNvSuccess;
    case 6: {  // map
      auto it = nv.nvmap_objects.find(w.u32(8));
      if (it == nv.nvmap_objects.end()) return kNvBadArgument;
      const NvmapObject& o = it->second;
      const std::uint64_t mapping_size = w.u64(24);
      const std::uint64_t size = mapping_size != 0 ? mapping_size : o.size;
      std::uint64_t page_size = w.u32(12);
      if (page_size == 0) page_size = o.align != 0 ? o.align : 4096;
      const std::uint64_t at = place(file, size, page_size, page_size, (w.u32(0) & 1) != 0, w.u64(32));
      w.put64(32, at);
      return at == 0 ? kNvBadArgument : kNvSuccess;
    }
    case 8: {  // address regions
      if (!w.reaches(0, 12)) return kNvSuccess;
      const std::uint32_t capacity = w.u32(8);
      if (capacity >= 24) {
        w.put64(16, 0x100000000ull);
        w.put32(24, 0x1000);
        w.put32(28, 0);
        w.put64(32, 0x300000);
      }
      if (capacity >= 48) {
        w.put64(40, 0x400000000ull);
        w.put32(48, 0x10000);
        w.put32(52, 0);
        w.put64(56, 0x1c0000);
      }
      w.put32(8, 48);
      return kNvSuccess;
    }
    case 9: {  // initialise
      const std::uint32_t big = w.u32(8);
      file.big_page_size = big != 0 ? big : 0x20000;
      return kNvSuccess;
    }
    default:
      return std::nullopt;
  }
}

// ---- channel ----

Answer channel_ioctl(NvState& nv, NvFile& file, std::uint32_t type, std::uint32_t nr, Work& w) {
  if (type == 0x47) {
    if (nr != 0x14) return std::nullopt;
    file.user_data = w.reaches(0, 8) ? w.u64(0) : 0;
    return kNvSuccess;
  }
  if (type != 0x48) return std::nullopt;
  switch (nr) {
    case 1:
      return kNvSuccess;
    case 8: case 27:
      if (!nv.submit_logged) {
        nv.submit_logged = true;
        log::message(log::kWarn, "nvdrv", "SUBMIT_GPFIFO accepted and not run: the GPU back end owns command submission");
      }
      return kNvSuccess;
    case 9:
      w.put64(8, w.u32(0));
      return kNvSuccess;
    case 22:
      std::fill(w.bytes.begin(), w.bytes.end(), 0);
      return kNvSuccess;
    case 26:
      if (file.syncpoint == 0) {
        file.syncpoint = nv.next_syncpoint;
        nv.next_syncpoint = nv.next_syncpoint == 0xFFFFFFFFu ? 1 : nv.next_syncpoint + 1;
      }
      w.put32(12, file.syncpoint);
      w.put32(16, 0);
      return kNvSuccess;
    default:
      return std::nullopt;
  }
}

Answer run_handler(NvState& nv, NvFile& file, std::uint32_t type, std::uint32_t nr, Work& w,
                   const ipc::Buffer* second) {
  switch (file.kind) {
    case kNvKindNvmap: return type == 1 ? nvmap_ioctl(nv, nr, w) : std::nullopt;
    case kNvKindCtrl: return type == 0 ? ctrl_ioctl(nr, w) : std::nullopt;
    case kNvKindCtrlGpu: return type == 0x47 ? ctrl_gpu_ioctl(nr, w, second) : std::nullopt;
    case kNvKindAddressSpace: return type == 0x41 ? address_space_ioctl(nv, file, nr, w) : std::nullopt;
    case kNvKindChannel: return channel_ioctl(nv, file, type, nr, w);
    default: return std::nullopt;
  }
}

}  // namespace

NvState& nv_state() {
  static diag::Immortal<NvState> state;
  return state.value;
}

const char* nv_kind_name(std::uint32_t kind) {
  static constexpr const char* kNames[] = {"nvmap", "nvhost-ctrl", "nvhost-ctrl-gpu", "nvhost-as-gpu", "nvhost-gpu"};
  return kind < std::size(kNames) ? kNames[kind] : "other";
}

std::uint32_t nvdrv_ioctl(std::int32_t fd, std::uint32_t command, ipc::Buffer input, ipc::Buffer output,
                          const ipc::Buffer* second_output) {
  NvState& nv = nv_state();
  std::lock_guard lock(nv.mutex);
  if (!nv.initialized) return kNvNotInitialized;
  if (fd < 0) return kNvNegativeFd;
  auto it = nv.files.find(fd);
  if (it == nv.files.end()) return kNvNotOpen;
  NvFile& file = *it->second;

  const std::uint32_t nr = command & 0xFF;
  const std::uint32_t type = (command >> 8) & 0xFF;
  const std::uint32_t size = (command >> 16) & 0x3FFF;
  const std::uint32_t dir = command >> 30;
  const bool takes_input = (command & (1u << 30)) != 0;
  const bool gives_output = (command & (1u << 31)) != 0;
  const char* name = nv_kind_name(file.kind);

  const std::uint64_t key = (static_cast<std::uint64_t>(file.kind) << 32) | command;
  if (nv.seen_ioctls.insert(key).second)
    log::message(log::kInfo, "nvdrv", "ioctl %s cmd %08x (type %02x nr %02x) size %u dir %u", name, command, type, nr,
                 size, dir);
  if (log::enabled(log::kTrace)) log::message(log::kTrace, "nvdrv", "ioctl %s cmd %08x size %u", name, command, size);

  const std::uint64_t input_size = input.address != 0 ? input.size : 0;
  if ((gives_output && output.size < size) || (takes_input && input_size < size)) {
    log::message(log::kWarn, "nvdrv", "ioctl size inconsistency on cmd %08x", command);
    return kNvSizeMismatch;
  }

  std::vector<std::uint8_t> bytes(size, 0);
  if (takes_input && input.address != 0 && size != 0)
    std::memcpy(bytes.data(), reinterpret_cast<const void*>(input.address), std::min<std::uint64_t>(size, input.size));
  Work work{bytes};

  const ipc::Buffer* second = second_output && second_output->address != 0 ? second_output : nullptr;
  std::uint32_t error = kNvSuccess;
  if (const Answer answer = run_handler(nv, file, type, nr, work, second)) {
    error = *answer;
  } else {
    if (nv.unhandled_logged.insert(key).second)
      log::message(log::kWarn, "nvdrv",
                   "UNHANDLED IOCTL on %s: cmd %08x (type %02x nr %02x size %u), answered with zeros", name, command,
                   type, nr, size);
    std::fill(bytes.begin(), bytes.end(), 0);
  }

  if (gives_output && output.address != 0 && size != 0)
    std::memcpy(reinterpret_cast<void*>(output.address), bytes.data(), std::min<std::uint64_t>(size, output.size));
  return error;
}

namespace testing {
void set_nv_clock(std::int64_t (*now)()) {
  std::lock_guard lock(nv_state().mutex);
  g_clock.store(now);
  g_gpu_time_started = false;
}
}  // namespace testing

}  // namespace vexa::services
