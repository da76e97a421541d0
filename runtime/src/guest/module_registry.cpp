#include "guest/module_registry.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "config/log.h"
#include "diag/gauges.h"
#include "diag/immortal.h"
#include "abi/dispatch.h"
#include "loader/linker.h"
#include "loader/module.h"
#include "loader/module_events.h"

namespace vexa::core {
namespace {

struct Registry {
  std::mutex mutex;
  std::atomic<RegisteredModule*> slots[kMaxModuleIndex] = {};
  std::atomic<RegisteredModule*> list[kMaxModules] = {};
  std::atomic<std::size_t> count{0};
  std::vector<std::unique_ptr<RegisteredModule>> owned;  // under mutex
  std::atomic<std::uint64_t> import_calls{0};

  std::mutex type_mutex;
  std::unordered_map<std::uint64_t, std::uint64_t> type_cache;  // entry address -> type_info
};

Registry& registry() {
  static diag::Immortal<Registry> r;
  return r.value;
}

// Registers the gauges when the library loads and removes them at exit.
struct Gauges {
  Gauges() {
    diag::register_gauge("core.nx_modules", [] { return static_cast<std::int64_t>(lifted_module_count()); });
    diag::register_gauge("core.import_calls", [] { return static_cast<std::int64_t>(import_call_count()); });
    diag::register_gauge("core.type_cache", [] { return static_cast<std::int64_t>(typeinfo_cache_size()); });
  }
  ~Gauges() {
    diag::unregister_gauge("core.nx_modules");
    diag::unregister_gauge("core.import_calls");
    diag::unregister_gauge("core.type_cache");
  }
} g_gauges;

// The loader tells the registry when the modules it derived from change.
struct LoaderListeners {
  LoaderListeners() {
    loader::set_relink_listener(&drop_import_caches);
    loader::set_reset_listener(&reset_lifted_modules);
  }
} g_loader_listeners;

RegisterResult refuse(const LiftedModuleDescriptor* d, std::uint32_t status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

RegisterResult refuse(const LiftedModuleDescriptor* d, std::uint32_t status, const char* format, ...) {
  char buffer[384];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  const char* name = d && d->name ? d->name : "(null)";
  log::message(log::kError, "loader", "lifted module %s refused: %s", name, buffer);
  RegisterResult r;
  r.status = status;
  r.functions = 0;
  r.message = buffer;
  return r;
}

void drop_caches_locked(Registry& r) {
  const std::size_t n = r.count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    RegisteredModule* m = r.list[i].load(std::memory_order_acquire);
    if (!m) continue;
    for (std::size_t k = 0; k < m->cache_length; ++k) m->import_cache[k].store(0, std::memory_order_relaxed);
  }
  std::lock_guard lock(r.type_mutex);
  r.type_cache.clear();
}

RegisteredModule* slot(std::uint32_t index) {
  if (index >= kMaxModuleIndex) return nullptr;
  return registry().slots[index].load(std::memory_order_acquire);
}

}  // namespace

RegisterResult register_lifted_module(loader::Module* module, const LiftedModuleDescriptor* d,
                                      std::uint32_t abi_version) {
  if (!d) return refuse(d, kInvalid, "null descriptor");
  if (abi_version != kContextAbiVersion)
    return refuse(d, kOtherAbi, "lifted against ABI version %u, this runtime implements version %u (re-lift the module)",
                  abi_version, kContextAbiVersion);
  if (!d->name) return refuse(d, kInvalid, "null name");
  if (d->function_count < 0 || d->symbol_count < 0 || d->resume_count < 0)
    return refuse(d, kInvalid, "negative table length");
  if ((d->function_count && !d->functions) || (d->symbol_count && !d->symbols) ||
      (d->resume_count && !d->resume_pads))
    return refuse(d, kInvalid, "null table with a non-zero length");
  if (d->text_end < d->base) return refuse(d, kInvalid, "text_end below base");
  if (d->index >= kMaxModuleIndex) return refuse(d, kInvalid, "module index does not fit an import id (12 bits)");
  const std::uint64_t text_size = d->text_end - d->base;
  for (std::int32_t i = 0; i < d->function_count; ++i) {
    const LiftedFunctionEntry& f = d->functions[i];
    if (!f.host) return refuse(d, kInvalid, "null function pointer in the function table");
    if (f.address - d->base >= text_size) return refuse(d, kInvalid, "function address outside [base, text_end)");
    if (i > 0 && f.address <= d->functions[i - 1].address)
      return refuse(d, kInvalid, "function table not strictly sorted by address");
  }
  for (std::int32_t i = 1; i < d->resume_count; ++i) {
    if (d->resume_pads[i].pad < d->resume_pads[i - 1].pad)
      return refuse(d, kInvalid, "resume table not sorted by pad");
  }
  if (d->unwind && d->unwind->fdes) {
    for (std::int32_t i = 1; i < d->unwind->fde_count; ++i) {
      if (d->unwind->fdes[i].start < d->unwind->fdes[i - 1].start)
        return refuse(d, kInvalid, "FDE table not sorted");
    }
  }

  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (RegisteredModule* taken = r.slots[d->index].load(std::memory_order_acquire)) {
    return refuse(d, kIndexTaken, "module index %u is already registered (%s)", d->index,
                  taken->descriptor->name ? taken->descriptor->name : "(null)");
  }
  const std::size_t n = r.count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    const LiftedModuleDescriptor* other = r.list[i].load(std::memory_order_acquire)->descriptor;
    if (d->base < other->text_end && other->base < d->text_end) {
      return refuse(d, kRangeOverlap, "code range 0x%llx..0x%llx overlaps module %s",
                    static_cast<unsigned long long>(d->base), static_cast<unsigned long long>(d->text_end),
                    other->name);
    }
  }
  if (n >= kMaxModules) return refuse(d, kInvalid, "more than %zu modules", kMaxModules);

  std::uint64_t registered = 0;
  if (module) {
    registered = module->register_functions(d->functions, static_cast<std::size_t>(d->function_count));
  } else {
    for (std::int32_t i = 0; i < d->function_count; ++i)
      dispatch::register_function(d->functions[i].address, d->functions[i].host);
    registered = static_cast<std::uint64_t>(d->function_count);
  }

  auto record = std::make_unique<RegisteredModule>();
  record->descriptor = d;
  record->module = module;
  record->cache_length = static_cast<std::size_t>(d->symbol_count);
  record->import_cache = std::make_unique<std::atomic<std::uint64_t>[]>(record->cache_length);
  for (std::size_t k = 0; k < record->cache_length; ++k) record->import_cache[k].store(0, std::memory_order_relaxed);
  RegisteredModule* raw = record.get();
  r.owned.push_back(std::move(record));
  r.slots[d->index].store(raw, std::memory_order_release);
  r.list[n].store(raw, std::memory_order_release);
  r.count.store(n + 1, std::memory_order_release);

  drop_caches_locked(r);

  log::message(log::kInfo, "loader",
               "registered lifted module %s (index %u): %zu of %d functions, %d dynamic symbols, %d resume pads, "
               "unwind tables %s",
               d->name, d->index, static_cast<std::size_t>(registered), d->function_count, d->symbol_count,
               d->resume_count, d->unwind ? "yes" : "no");
  RegisterResult ok;
  ok.status = kRegistered;
  ok.functions = registered;
  return ok;
}

std::uint64_t add_lifted_module(loader::Module* module, const LiftedModuleDescriptor* descriptor) {
  return register_lifted_module(module, descriptor, kContextAbiVersion).functions;
}

const LiftedModuleDescriptor* lifted_module_by_index(std::uint32_t index) {
  RegisteredModule* m = slot(index);
  return m ? m->descriptor : nullptr;
}

const LiftedModuleDescriptor* lifted_module_by_name(const char* name) {
  if (!name) return nullptr;
  Registry& r = registry();
  const std::size_t n = r.count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    const LiftedModuleDescriptor* d = r.list[i].load(std::memory_order_acquire)->descriptor;
    if (std::strcmp(d->name, name) == 0) return d;
  }
  return nullptr;
}

const LiftedModuleDescriptor* lifted_module_at(std::uint64_t address) {
  Registry& r = registry();
  const std::size_t n = r.count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    const LiftedModuleDescriptor* d = r.list[i].load(std::memory_order_acquire)->descriptor;
    if (address >= d->base && address < d->text_end) return d;
  }
  return nullptr;
}

std::vector<const LiftedModuleDescriptor*> lifted_modules() {
  Registry& r = registry();
  const std::size_t n = r.count.load(std::memory_order_acquire);
  std::vector<const LiftedModuleDescriptor*> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(r.list[i].load(std::memory_order_acquire)->descriptor);
  return out;
}

std::size_t lifted_module_count() { return registry().count.load(std::memory_order_acquire); }

const char* import_descriptor(std::uint32_t import_id) {
  RegisteredModule* m = slot(import_id >> 20);
  const std::uint32_t symbol = import_id & 0xFFFFFu;
  if (!m || symbol >= m->cache_length) return "";
  const char* name = m->descriptor->symbols[symbol].name;
  return name ? name : "";
}

std::uint64_t resolve_import(std::uint32_t import_id) {
  RegisteredModule* m = slot(import_id >> 20);
  if (!m) return 0;
  const std::uint32_t symbol = import_id & 0xFFFFFu;
  if (symbol >= m->cache_length) return 0;
  const char* name = m->descriptor->symbols[symbol].name;
  if (!name) return 0;
  if (std::uint64_t cached = m->import_cache[symbol].load(std::memory_order_acquire)) return cached;

  std::uint64_t target = 0;
  if (loader::is_overridden(name)) {
    target = dispatch::thunk_for_name(name);
  } else {
    bool found = false;
    Registry& r = registry();
    const std::size_t n = r.count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n && !found; ++i) {
      const LiftedModuleDescriptor* d = r.list[i].load(std::memory_order_acquire)->descriptor;
      if (d == m->descriptor || d->symbol_count == 0) continue;
      for (std::int32_t k = 0; k < d->symbol_count; ++k) {
        const LiftedSymbol& s = d->symbols[k];
        if (s.defined && s.name && std::strcmp(s.name, name) == 0) {
          found = true;
          target = s.value;
          break;
        }
      }
    }
    if (target == 0) {
      const std::uint64_t address = loader::find_symbol(name);
      if (address != 0 && dispatch::find_host_function(address)) {
        target = address;
      } else {
        target = dispatch::thunk_for_name(name);
      }
    }
  }
  m->import_cache[symbol].store(target, std::memory_order_release);
  return target;
}

void count_import_call() { registry().import_calls.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t import_call_count() { return registry().import_calls.load(std::memory_order_relaxed); }

std::uint64_t find_export(const char* name, const LiftedModuleDescriptor* skip) {
  if (!name) return 0;
  Registry& r = registry();
  const std::size_t n = r.count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    const LiftedModuleDescriptor* d = r.list[i].load(std::memory_order_acquire)->descriptor;
    if (d == skip) continue;
    for (std::int32_t k = 0; k < d->symbol_count; ++k) {
      const LiftedSymbol& s = d->symbols[k];
      if (s.defined && s.name && std::strcmp(s.name, name) == 0) return s.value;
    }
  }
  return 0;
}

std::uint64_t export_address(const LiftedModuleDescriptor* d, std::int64_t symbol_index) {
  if (!d || symbol_index < 0 || symbol_index >= d->symbol_count) return 0;
  const LiftedSymbol& s = d->symbols[symbol_index];
  return s.defined ? s.value : 0;
}

bool resolve_typeinfo(const LiftedModuleDescriptor* d, const FdeRow* fde, std::uint32_t filter,
                      std::uint64_t* type_info) {
  if (type_info) *type_info = 0;
  if (!d || filter == 0 || !fde || !d->unwind || !type_info) return false;
  const UnwindTables& u = *d->unwind;
  const std::uint64_t k = static_cast<std::uint64_t>(fde->type_base) + filter - 1;
  if (u.type_table[k] != 0) {
    *type_info = u.type_table[k];
    return true;
  }
  if (!u.type_imports) return true;
  const std::int32_t import = u.type_imports[k];
  if (import < 0) return true;
  if (import >= d->symbol_count || !d->symbols[import].name) return false;

  Registry& r = registry();
  const std::uint64_t key = reinterpret_cast<std::uint64_t>(&u.type_table[k]);
  std::lock_guard lock(r.type_mutex);
  auto it = r.type_cache.find(key);
  if (it == r.type_cache.end()) {
    const char* symbol = d->symbols[import].name;
    const std::uint64_t address = find_export(symbol, d);
    if (address == 0) {
      log::message(log::kWarn, "loader", "typeinfo %s imported by %s is defined by no registered module: the clause matches nothing",
                   symbol, d->name);
    }
    it = r.type_cache.emplace(key, address).first;
  }
  *type_info = it->second;
  return it->second != 0;
}

std::size_t typeinfo_cache_size() {
  Registry& r = registry();
  std::lock_guard lock(r.type_mutex);
  return r.type_cache.size();
}

void drop_import_caches() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  drop_caches_locked(r);
}

void reset_lifted_modules() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& s : r.slots) s.exchange(nullptr, std::memory_order_acq_rel);
  r.count.exchange(0, std::memory_order_acq_rel);
  for (auto& e : r.list) e.store(nullptr, std::memory_order_release);
  r.owned.clear();
  r.import_calls.store(0, std::memory_order_relaxed);
  std::lock_guard type_lock(r.type_mutex);
  r.type_cache.clear();
}

}  // namespace vexa::core
