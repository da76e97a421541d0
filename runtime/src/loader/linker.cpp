#include "loader/linker.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "diag/gauges.h"
#include "abi/dispatch.h"
#include "loader/module_events.h"
#include "kernel/address_space.h"
#include "kernel/region_map.h"
#include "loader/module.h"

namespace vexa::loader {
namespace {

std::atomic<void (*)()> g_relink_listener{nullptr};

constexpr std::uint32_t kAbs64 = 257, kGlobDat = 1025, kJumpSlot = 1026, kRelative = 1027;
constexpr std::uint32_t kTlsDtpmod64 = 1028, kTlsDtprel64 = 1029, kTlsTprel64 = 1030;
constexpr std::uint8_t kSttTls = 6;
constexpr std::uint8_t kStbWeak = 2;
constexpr std::size_t kReportedUnhandled = 8;

struct LinkState {
  std::set<std::string> overrides;
  std::unordered_map<std::string, std::uint64_t> data_symbols;
};

// Guarded by the module-list mutex.
LinkState& state() {
  static LinkState* s = new LinkState();  // read by gauges until the process ends
  return *s;
}

struct Gauges {
  Gauges() {
    diag::register_gauge("loader.modules", [] {
      std::lock_guard lock(module_list_mutex());
      return static_cast<std::int64_t>(modules_locked().size());
    });
    diag::register_gauge("loader.data_symbols", [] { return static_cast<std::int64_t>(data_symbol_count()); });
    diag::register_gauge("loader.overrides", [] { return static_cast<std::int64_t>(override_count()); });
  }
  ~Gauges() {
    diag::unregister_gauge("loader.modules");
    diag::unregister_gauge("loader.data_symbols");
    diag::unregister_gauge("loader.overrides");
  }
} g_gauges;

std::uint64_t align_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) & ~(a - 1); }

std::uint64_t read64(std::uint64_t address) {
  std::uint64_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), 8);
  return v;
}

void write64(std::uint64_t address, std::uint64_t v) { std::memcpy(reinterpret_cast<void*>(address), &v, 8); }

// [address, address + size) inside [lo, hi), without wrapping.
bool inside(std::uint64_t address, std::uint64_t size, std::uint64_t lo, std::uint64_t hi) {
  return address >= lo && address <= hi && size <= hi - address;
}

int protection_code(std::uint32_t flags, bool mapped) {
  if (!mapped || (flags & 7) == 0) return vexa::mem::kProtNone;
  const bool exec = flags & 1, write = flags & 2;
  if (exec && write) return vexa::mem::kProtReadWriteExec;
  if (exec) return vexa::mem::kProtReadExec;
  if (write) return vexa::mem::kProtReadWrite;
  return vexa::mem::kProtRead;
}

}  // namespace

namespace detail {
void clear_link_state_locked() {
  state().overrides.clear();
  state().data_symbols.clear();
}
}  // namespace detail

void set_relink_listener(void (*listener)()) { g_relink_listener.store(listener, std::memory_order_release); }

void add_override(const std::string& name) {
  {
    std::lock_guard lock(module_list_mutex());
    state().overrides.insert(name);
  }
  if (auto listener = g_relink_listener.load(std::memory_order_acquire)) listener();
}

bool is_overridden(const std::string& name) {
  std::lock_guard lock(module_list_mutex());
  return state().overrides.count(name) != 0;
}

std::size_t override_count() {
  std::lock_guard lock(module_list_mutex());
  return state().overrides.size();
}

void add_data_symbol(const std::string& name, std::uint64_t address) {
  std::lock_guard lock(module_list_mutex());
  state().data_symbols[name] = address;
}

std::size_t data_symbol_count() {
  std::lock_guard lock(module_list_mutex());
  return state().data_symbols.size();
}

std::uint64_t Module::resolve_symbol(std::uint32_t index, bool* weak_null) {
  if (weak_null) *weak_null = false;
  if (index == 0) return 0;
  if (index >= symbols.size()) {
    log::message(log::kWarn, "loader", "%s: relocation names symbol %u beyond the table (%zu)", name.c_str(), index,
                 symbols.size());
    return 0;
  }
  const Symbol& s = symbols[index];
  LinkState& ls = state();
  if (!s.name.empty() && ls.overrides.count(s.name)) {
    ++stats.hle;
    return dispatch::thunk_for_name(s.name.c_str());
  }
  if (s.section != 0) {
    ++stats.own;
    return s.type == kSttTls || s.section == kShnAbs ? s.value : s.value + bias;
  }
  if (s.name.size() >= 7 && s.name.compare(0, 6, "__rel_") == 0) {
    std::uint64_t target = 0;
    bool known = true;
    if (s.name == "__rel_dyn_start") target = bias + dyn.rela;
    else if (s.name == "__rel_dyn_end") target = bias + dyn.rela + dyn.relasz;
    else if (s.name == "__rel_plt_start") target = bias + dyn.jmprel;
    else if (s.name == "__rel_plt_end") target = bias + dyn.jmprel + dyn.pltrelsz;
    else known = false;
    if (known) {
      ++stats.own;
      return target;
    }
  }
  for (Module* other : modules_locked()) {
    if (other == this) continue;
    if (std::uint64_t address = other->find(s.name)) {
      ++stats.other_module;
      return address;
    }
  }
  if (auto it = ls.data_symbols.find(s.name); it != ls.data_symbols.end()) {
    ++stats.host_data;
    return it->second;
  }
  if (dispatch::hle_function(s.name.c_str())) {
    ++stats.hle;
    return dispatch::thunk_for_name(s.name.c_str());
  }
  if (s.binding == kStbWeak) {
    ++stats.weak_null;
    if (weak_null) *weak_null = true;
    return 0;
  }
  ++stats.stub;
  log::message(log::kWarn, "loader", "%s: import %s has no host implementation: bound to a logging stub", name.c_str(),
               s.name.c_str());
  return dispatch::thunk_for_name(s.name.c_str());
}

bool Module::link(bool restore) {
  if (linked) return true;
  bool ok = true;
  const std::uint64_t L = lo(), H = hi();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> saved;
  const char* log_imports = std::getenv("VEXA_LOG_IMPORTS");
  const bool trace_imports = log_imports && name == log_imports;
  std::size_t unhandled_reported = 0;

  const std::pair<std::uint64_t, std::uint64_t> tables[2] = {{dyn.rela, dyn.relasz}, {dyn.jmprel, dyn.pltrelsz}};
  for (const auto& [table, size] : tables) {
    if (table == 0 || size == 0) continue;
    if (!inside(table, size, L, H)) {
      log::message(log::kError, "loader", "%s: relocation table is outside the image", name.c_str());
      ok = false;
      continue;
    }
    for (std::uint64_t at = 0; at + 24 <= size; at += 24) {
      const std::uint64_t entry = table + at + bias;
      const std::uint64_t r_offset = read64(entry);
      const std::uint64_t r_info = read64(entry + 8);
      const std::int64_t addend = static_cast<std::int64_t>(read64(entry + 16));
      const std::uint32_t type = static_cast<std::uint32_t>(r_info);
      const std::uint32_t sym = static_cast<std::uint32_t>(r_info >> 32);
      ++stats.total;
      if (r_offset < L || r_offset > H || H - r_offset < 8) {
        log::message(log::kWarn, "loader", "%s: relocation at 0x%llx is outside the image", name.c_str(),
                     static_cast<unsigned long long>(r_offset));
        continue;
      }
      const std::uint64_t slot = r_offset + bias;
      if (restore) saved.emplace_back(r_offset, read64(slot));
      const bool defined = sym != 0 && sym < symbols.size() && symbols[sym].section != 0;
      switch (type) {
        case kAbs64:
        case kGlobDat:
        case kJumpSlot: {
          if (trace_imports) {
            log::message(log::kInfo, "loader", "import %s: slot 0x%llx <- %s", name.c_str(),
                         static_cast<unsigned long long>(r_offset),
                         sym < symbols.size() ? symbols[sym].name.c_str() : "?");
          }
          bool weak = false;
          const std::uint64_t target = resolve_symbol(sym, &weak);
          write64(slot, weak ? 0 : target + static_cast<std::uint64_t>(addend));
          if (type == kAbs64) ++stats.abs64;
          else if (type == kGlobDat) ++stats.glob_dat;
          else ++stats.jump_slot;
          break;
        }
        case kRelative:
          write64(slot, bias + static_cast<std::uint64_t>(addend));
          ++stats.relative;
          break;
        case kTlsDtpmod64:
          write64(slot, 1);
          ++stats.tls;
          break;
        case kTlsDtprel64:
          write64(slot, (defined ? symbols[sym].value : 0) + static_cast<std::uint64_t>(addend));
          ++stats.tls;
          break;
        case kTlsTprel64:
          write64(slot, (defined ? symbols[sym].value : 0) + static_cast<std::uint64_t>(addend) + tls.offset);
          ++stats.tls;
          break;
        default:
          ++stats.unhandled;
          if (unhandled_reported++ < kReportedUnhandled) {
            log::message(log::kWarn, "loader", "%s: relocation type %u (sym %u) at 0x%llx is not handled",
                         name.c_str(), type, sym, static_cast<unsigned long long>(r_offset));
          }
          break;
      }
    }
  }

  if (dyn.relr && dyn.relrsz) {
    if (!inside(dyn.relr, dyn.relrsz, L, H)) {
      log::message(log::kError, "loader", "%s: DT_RELR table is outside the image", name.c_str());
      ok = false;
    } else {
      std::uint64_t where = 0;
      const auto relocate = [&](std::uint64_t a) {
        ++stats.total;
        if (a >= L && a <= H && H - a >= 8) {
          ++stats.relative;
          if (restore) saved.emplace_back(a, read64(a + bias));
          write64(a + bias, read64(a + bias) + bias);
        }
      };
      for (std::uint64_t at = 0; at + 8 <= dyn.relrsz; at += 8) {
        const std::uint64_t entry = read64(dyn.relr + bias + at);
        if ((entry & 1) == 0) {
          relocate(entry);
          where = entry + 8;
        } else {
          for (unsigned j = 1; j <= 63; ++j)
            if (entry >> j & 1) relocate(where + (j - 1) * 8);
          where += 63 * 8;
        }
      }
    }
  }

  init_array.clear();
  fini_array.clear();
  const auto read_list = [&](std::uint64_t array, std::uint64_t size, std::vector<std::uint64_t>& out) {
    if (!array || !size) return;
    if (!inside(array, size, L, H)) {
      log::message(log::kError, "loader", "%s: init/fini array is outside the image", name.c_str());
      ok = false;
      return;
    }
    for (std::uint64_t at = 0; at + 8 <= size; at += 8) out.push_back(read64(array + bias + at));
  };
  read_list(dyn.init_array, dyn.init_arraysz, init_array);
  read_list(dyn.fini_array, dyn.fini_arraysz, fini_array);

  if (restore && !saved.empty()) {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) write64(it->first + bias, it->second);
    log::message(log::kInfo, "loader", "%s: %zu relocated slots restored to the image's values for the guest's dynamic linker",
                 name.c_str(), saved.size());
  }

  TlsTemplate* t = tls_template();
  if (tls.mem_size != 0 && t->mem_size == 0) *t = tls;

  apply_protections();
  linked = true;
  const RelocStats& s = stats;
  log::message(log::kInfo, "loader",
               "linked %s: %zu relocations (relative %zu, abs64 %zu, glob_dat %zu, jump_slot %zu, tls %zu, unhandled "
               "%zu); targets: own %zu, other module %zu, host data %zu, hle %zu, weak null %zu, stub %zu",
               name.c_str(), static_cast<std::size_t>(s.total), static_cast<std::size_t>(s.relative),
               static_cast<std::size_t>(s.abs64), static_cast<std::size_t>(s.glob_dat),
               static_cast<std::size_t>(s.jump_slot), static_cast<std::size_t>(s.tls),
               static_cast<std::size_t>(s.unhandled), static_cast<std::size_t>(s.own),
               static_cast<std::size_t>(s.other_module), static_cast<std::size_t>(s.host_data),
               static_cast<std::size_t>(s.hle), static_cast<std::size_t>(s.weak_null),
               static_cast<std::size_t>(s.stub));
  return ok;
}

void Module::apply_protections() {
  const std::uint64_t pages = span / 4096;
  if (pages == 0) return;
  std::vector<std::uint8_t> flags(pages, 0), mapped(pages, 0);
  const std::uint64_t L = lo();
  const auto page_range = [&](std::uint64_t from, std::uint64_t to, std::uint64_t& first, std::uint64_t& end) {
    first = from > L ? (from - L) / 4096 : 0;
    end = to > L ? (to - L) / 4096 : 0;
    if (first > pages) first = pages;
    if (end > pages) end = pages;
  };
  for (const Segment& seg : segments) {
    if (seg.memsz == 0) continue;
    std::uint64_t first = 0, end = 0;
    page_range(seg.vaddr & ~0xFFFull, align_up(seg.vaddr + seg.memsz, 4096), first, end);
    for (std::uint64_t p = first; p < end; ++p) {
      flags[p] |= static_cast<std::uint8_t>(seg.flags & 7);
      mapped[p] = 1;
    }
  }
  if (relro_memsz != 0) {
    std::uint64_t first = 0, end = 0;
    page_range(align_up(relro_vaddr, 4096), (relro_vaddr + relro_memsz) & ~0xFFFull, first, end);
    for (std::uint64_t p = first; p < end; ++p) flags[p] &= static_cast<std::uint8_t>(~2u);
  }
  std::uint64_t run = 0;
  while (run < pages) {
    std::uint64_t next = run + 1;
    while (next < pages && flags[next] == flags[run] && mapped[next] == mapped[run]) ++next;
    const std::uint64_t address = base + run * 4096, length = (next - run) * 4096;
    vexa::mem::protect(address, length, protection_code(flags[run], mapped[run] != 0));
    if (mapped[run]) {
      const std::uint32_t f = flags[run];
      const std::uint32_t permission = ((f & 4) ? 1u : 0u) | ((f & 2) ? 2u : 0u) | ((f & 1) ? 4u : 0u);
      vexa::mem::mark_region(address, length, (f & 2) ? vexa::mem::kStateCodeData : vexa::mem::kStateCode,
                             permission);
    }
    run = next;
  }
}

std::size_t Module::register_functions(const LiftedFunctionEntry* rows, std::size_t count) {
  std::size_t registered = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const LiftedFunctionEntry& row = rows[i];
    if (row.host && row.address >= base && row.address - base < span) {
      dispatch::register_function(row.address, row.host);
      ++registered;
    }
  }
  if (registered != count) {
    log::message(log::kWarn, "loader", "%s: %zu of %zu function entries are outside the image or null: rejected",
                 name.c_str(), count - registered, count);
  }
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "loader", "%s: %zu lifted functions registered", name.c_str(), registered);
  return registered;
}

namespace {
// Runs one initialiser or finaliser; false when nothing is registered there.
bool run_entry(GuestContext* ctx, const std::string& module, const char* what, std::uint64_t value) {
  if (value == 0 || value == ~0ull) return true;
  if (dispatch::find_host_function(value) || dispatch::is_hle_thunk(value)) {
    dispatch::call(ctx, value);
    return true;
  }
  log::message(log::kError, "loader", "%s: %s 0x%llx is not a registered function: skipped", module.c_str(), what,
               static_cast<unsigned long long>(value));
  return false;
}
}  // namespace

bool Module::run_init(GuestContext* ctx) {
  if (!linked) {
    log::message(log::kError, "loader", "%s: init before link", name.c_str());
    return false;
  }
  bool ok = true;
  if (dyn.init) ok &= run_entry(ctx, name, "DT_INIT", dyn.init + bias);
  for (std::uint64_t v : init_array) ok &= run_entry(ctx, name, "init_array entry", v);
  return ok;
}

bool Module::run_fini(GuestContext* ctx) {
  bool ok = true;
  for (auto it = fini_array.rbegin(); it != fini_array.rend(); ++it) ok &= run_entry(ctx, name, "fini_array entry", *it);
  if (dyn.fini) ok &= run_entry(ctx, name, "DT_FINI", dyn.fini + bias);
  return ok;
}

bool link_modules() {
  const std::string relinks = config::get_string("boot", "guest_relinks", "");
  std::lock_guard lock(module_list_mutex());
  const std::vector<Module*> list = modules_locked();
  bool restore = false;
  if (relinks == "1") {
    restore = true;
  } else if (relinks == "0") {
    restore = false;
  } else {
    for (const Module* m : list) restore |= m->name == "rtld";
  }
  bool ok = true;
  for (Module* m : list) ok &= m->link(restore);
  return ok;
}

bool protect_modules() {
  std::lock_guard lock(module_list_mutex());
  for (Module* m : modules_locked())
    if (!m->linked) m->apply_protections();
  return true;
}

}  // namespace vexa::loader
