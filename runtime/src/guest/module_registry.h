#pragma once
// The lifted modules the executable carries: registration with its checks,
// cross-module import resolution, exported symbols, typeinfo resolution for
// the unwinder, and the counts the summary and gauges report. Lookups take
// no lock: a slot is written before the count is raised and nothing is
// removed outside a reset.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexa/modules.h"

namespace vexa::loader {
class Module;
}

namespace vexa::core {

inline constexpr std::uint32_t kContextAbiVersion = PLEXON_CTX_ABI_VERSION;
inline constexpr std::size_t kMaxModuleIndex = 4096;
inline constexpr std::size_t kMaxModules = 64;

enum RegisterStatus : std::uint32_t {
  kRegistered = 0,
  kOtherAbi = 1,
  kInvalid = 2,
  kIndexTaken = 3,
  kRangeOverlap = 4,
};

struct RegisterResult {
  std::uint32_t status = kRegistered;
  std::uint64_t functions = 0;
  std::string message;
};

struct RegisteredModule {
  const LiftedModuleDescriptor* descriptor = nullptr;
  loader::Module* module = nullptr;
  // One resolved guest address per dynamic symbol, 0 until first resolved.
  std::unique_ptr<std::atomic<std::uint64_t>[]> import_cache;
  std::size_t cache_length = 0;
};

RegisterResult register_lifted_module(loader::Module* module, const LiftedModuleDescriptor* descriptor,
                                      std::uint32_t abi_version);
// Registration with this runtime's ABI version; 0 when refused.
std::uint64_t add_lifted_module(loader::Module* module, const LiftedModuleDescriptor* descriptor);

const LiftedModuleDescriptor* lifted_module_by_index(std::uint32_t index);
const LiftedModuleDescriptor* lifted_module_by_name(const char* name);
const LiftedModuleDescriptor* lifted_module_at(std::uint64_t address);
std::vector<const LiftedModuleDescriptor*> lifted_modules();
std::size_t lifted_module_count();

// The symbol name an import id names; "" when it names none.
const char* import_descriptor(std::uint32_t import_id);
// The guest address an import id calls; 0 when it names nothing.
std::uint64_t resolve_import(std::uint32_t import_id);
void count_import_call();
std::uint64_t import_call_count();

// Value of the first defined symbol of that name, skipping one descriptor.
std::uint64_t find_export(const char* name, const LiftedModuleDescriptor* skip);
std::uint64_t export_address(const LiftedModuleDescriptor* descriptor, std::int64_t symbol_index);

bool resolve_typeinfo(const LiftedModuleDescriptor* descriptor, const FdeRow* fde, std::uint32_t filter,
                      std::uint64_t* type_info);
std::size_t typeinfo_cache_size();

void drop_import_caches();
void reset_lifted_modules();

}  // namespace vexa::core
