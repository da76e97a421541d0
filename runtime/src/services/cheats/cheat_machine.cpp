// The cheat machine: one run of a cheat program against guest memory.

#include <atomic>
#include <cstring>

#include "config/log.h"
#include "kernel/address_space.h"
#include "kernel/guest_heap.h"
#include "kernel/guest_pointer.h"
#include "kernel/region_map.h"
#include "services/cheats/cheats.h"

namespace vexa::cheats {
namespace {

constexpr unsigned kMaxSteps = 65536;
constexpr std::uint32_t kMaxLoop = 10000;

std::atomic<bool> g_write_refusal_logged{false};

bool width_ok(unsigned width) { return width == 1 || width == 2 || width == 4 || width == 8; }

std::uint64_t width_mask(unsigned width) {
  return width >= 8 ? ~0ull : ((1ull << (width * 8)) - 1);
}

bool range_ok(std::uint64_t address, unsigned width) {
  return address > 0xFFFF && width_ok(width) && address + width > address;
}

// Instruction length in words.
std::size_t length_of(std::uint32_t c) {
  const unsigned type = c >> 28, t = (c >> 24) & 0xF;
  switch (type) {
    case 0x0:
    case 0x1: return t == 8 ? 4 : 3;
    case 0x2: return 1;
    case 0x3: return t == 0 ? 2 : 1;
    case 0x4:
    case 0x6: return 3;
    case 0x5:
    case 0x7: return 2;
    case 0x8: return 1;
    case 0x9: return ((c >> 8) & 0xF) == 0 ? 1 : (t == 8 ? 3 : 2);
    case 0xA: {
      const unsigned k = (c >> 12) & 0xF;
      return (k == 2 || k == 4 || k == 5) ? 3 : 2;
    }
    default: return 1;
  }
}

std::uint64_t pair(std::uint32_t hi, std::uint32_t lo) { return (std::uint64_t{hi} << 32) | lo; }

// 0 when the region is invalid or has no base.
std::uint64_t region_base(const CheatContext& ctx, unsigned m) {
  switch (m) {
    case 0:
    case 3: return ctx.main_base;
    case 1: return ctx.heap_base ? ctx.heap_base : 0x7800000000ull;
    case 2: return ctx.alias_base ? ctx.alias_base : mem::alias_base();
    default: return 0;
  }
}

std::uint64_t arith(unsigned op, std::uint64_t a, std::uint64_t b, std::uint64_t shift) {
  switch (op) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    case 3: return a << (shift & 63);
    case 4: return a >> (shift & 63);
    case 5: return a & b;
    case 6: return a | b;
    case 7: return ~a;
    case 8: return a ^ b;
    default: return a;
  }
}

bool module_state(std::uint64_t address) {
  const std::uint32_t state = mem::query_region(address).state;
  return state == mem::kStateCode || state == mem::kStateCodeData || state == mem::kStateStatic;
}

// The regions a cheat addresses: the modules, the heap and the alias region.
// Everything else in the process (the runtime itself, kernel objects, guest
// stacks) stays out of reach.
bool in_guest_region(std::uint64_t address, unsigned width) {
  const std::uint64_t last = address + width - 1;
  const std::uint64_t heap = mem::heap_reserved_size();
  if (heap && address >= mem::kHeapBase && last - mem::kHeapBase < heap) return true;
  const std::uint64_t alias = mem::alias_base();
  if (alias && address >= alias && last - alias < mem::kAliasSize) return true;
  return module_state(address) && module_state(last);
}

struct Loop {
  bool active = false;
  std::uint32_t remaining = 0;
  std::size_t start = 0;
};

}  // namespace

void guest_write(std::uint64_t address, unsigned width, std::uint64_t value) {
  if (!range_ok(address, width)) return;
  // Commits lazily committed heap pages; the answer itself is not what decides.
  const bool mapped = mem::range_mapped(address, width);
  // Only guest memory: a cheat must never reach the runtime's own pages.
  if (in_guest_region(address, width) && mem::guest_range_writable(address, width)) {
    std::memcpy(reinterpret_cast<void*>(address), &value, width);  // little-endian host
    return;
  }
  if (g_write_refusal_logged.exchange(true)) return;
  if (!mapped)
    log::message(log::kWarn, "cheats", "cheat write skipped unmapped address 0x%llx",
                 static_cast<unsigned long long>(address));
  else
    log::message(log::kWarn, "cheats", "cheat write skipped read-only/oob address 0x%llx",
                 static_cast<unsigned long long>(address));
}

bool guest_read(std::uint64_t address, unsigned width, std::uint64_t* value) {
  *value = 0;
  if (!range_ok(address, width)) return false;
  if (!in_guest_region(address, width) || !mem::guest_range_ok(address, width) ||
      !mem::range_mapped(address, width))
    return false;
  std::uint64_t v = 0;
  std::memcpy(&v, reinterpret_cast<const void*>(address), width);
  *value = v & width_mask(width);
  return true;
}

void run_cheat(const CheatEntry& entry, const CheatContext& ctx, std::uint64_t keys) {
  const std::uint32_t* w = entry.words.data();
  const std::size_t n = entry.words.size();
  std::uint64_t reg[16] = {};
  Loop loops[16] = {};
  std::size_t p = 0;

  // Resumes after the else or end marker closing the current block; false at
  // the end of the program. A nested else leaves the depth alone: only end
  // markers close nested blocks.
  auto skip_block = [&]() -> bool {
    unsigned depth = 1;
    while (p < n) {
      const std::uint32_t c = w[p];
      const std::size_t len = length_of(c);
      if (len > n - p) return false;
      p += len;
      const unsigned type = c >> 28;
      if (type == 0x1 || type == 0x8) {
        ++depth;
      } else if (type == 0x2) {
        const bool is_else = ((c >> 24) & 0xF) == 1;
        if (depth == 1) return true;
        if (!is_else) --depth;
      }
    }
    return false;
  };

  for (unsigned steps = 0; p < n && steps < kMaxSteps; ++steps) {
    const std::uint32_t c = w[p];
    const std::size_t len = length_of(c);
    if (len > n - p) return;  // cut-off last instruction
    const std::uint32_t o1 = len > 1 ? w[p + 1] : 0, o2 = len > 2 ? w[p + 2] : 0, o3 = len > 3 ? w[p + 3] : 0;
    p += len;
    const unsigned type = c >> 28, t = (c >> 24) & 0xF, m = (c >> 20) & 0xF, r = (c >> 16) & 0xF;
    const std::uint64_t offset = (std::uint64_t{c & 0xFF} << 32) | o1;
    switch (type) {
      case 0x0: {
        if (!width_ok(t) || m > 3) break;
        const std::uint64_t base = region_base(ctx, m);
        if (m == 2 && base == 0) break;
        guest_write(base + offset + reg[r], t, t == 8 ? pair(o2, o3) : o2);
        break;
      }
      case 0x1: {
        bool holds = false;
        const std::uint64_t base = region_base(ctx, m);
        if (width_ok(t) && m <= 3 && !(m == 2 && base == 0)) {
          const std::uint64_t v = (t == 8 ? pair(o2, o3) : o2) & width_mask(t);
          std::uint64_t mv = 0;
          if (guest_read(base + offset, t, &mv)) {
            switch (r) {
              case 1: holds = mv > v; break;
              case 2: holds = mv >= v; break;
              case 3: holds = mv < v; break;
              case 4: holds = mv <= v; break;
              case 5: holds = mv == v; break;
              case 6: holds = mv != v; break;
              default: break;
            }
          }
        }
        if (!holds && !skip_block()) return;
        break;
      }
      case 0x2:
        if (t == 1 && !skip_block()) return;
        break;
      case 0x3:
        if (t == 0) {
          if (o1 != 0) {
            loops[r] = {true, o1 < kMaxLoop ? o1 : kMaxLoop, p};
          } else {
            loops[r].active = false;
            bool found = false;
            while (p < n) {
              const std::uint32_t e = w[p];
              const std::size_t l = length_of(e);
              if (l > n - p) return;
              p += l;
              if ((e >> 24) == 0x31 && ((e >> 16) & 0xF) == r) {
                found = true;
                break;
              }
            }
            if (!found) return;
          }
        } else if (loops[r].active && loops[r].remaining >= 2) {
          --loops[r].remaining;
          p = loops[r].start;
        } else {
          loops[r].active = false;
        }
        break;
      case 0x4: reg[r] = pair(o1, o2); break;
      case 0x5: {
        if (!width_ok(t)) break;
        const std::uint64_t base = ((c >> 12) & 0xF) ? reg[r] : region_base(ctx, m);
        std::uint64_t v = 0;
        if (!guest_read(base + offset, t, &v)) return;
        reg[r] = v;
        break;
      }
      case 0x6: {
        if (!width_ok(t)) break;
        std::uint64_t address = reg[r];
        if ((c >> 8) & 0xF) address += reg[(c >> 4) & 0xF];
        guest_write(address, t, pair(o1, o2));
        if ((c >> 12) & 0xF) reg[r] += t;
        break;
      }
      case 0x7: {
        if (!width_ok(t)) break;
        const std::uint64_t mask = width_mask(t);
        reg[r] = arith((c >> 12) & 0xF, reg[r] & mask, o1 & mask, o1) & mask;
        break;
      }
      case 0x8: {
        const std::uint64_t need = c & 0x0FFFFFFF;
        if ((keys & need) != need && !skip_block()) return;
        break;
      }
      case 0x9: {
        if (!width_ok(t)) break;
        const std::uint64_t mask = width_mask(t);
        const unsigned s = (c >> 12) & 0xF;
        const std::uint64_t operand =
            ((c >> 8) & 0xF) ? (t == 8 ? pair(o1, o2) : o1) : reg[(c >> 4) & 0xF];
        reg[r] = arith(m, reg[s] & mask, operand & mask, operand) & mask;
        break;
      }
      default: break;
    }
  }
}

}  // namespace vexa::cheats
