#pragma once
// Guest type_info objects and the guest C++ runtime's typeinfo vtables, laid
// out in memory the way the guest's libc++abi lays them out (guest addresses
// are host addresses), and a lifted module that exports the vtables.
#include <cstdint>
#include <cstring>

#include "guest/eh_types.h"
#include "guest/module_registry.h"
#include "vexa/modules.h"

namespace guest_eh {

struct TypeInfo {  // fundamental, enum, class, function
  std::uint64_t vptr;
  const char* name;
};
struct SiTypeInfo {
  std::uint64_t vptr;
  const char* name;
  const void* base;
};
struct BaseRow {
  const void* base;
  std::int64_t word;  // offset << 8 | public 2 | virtual 1
};
struct VmiTypeInfo {
  std::uint64_t vptr;
  const char* name;
  std::uint32_t flags;
  std::uint32_t count;
  BaseRow bases[2];
};
struct PointerTypeInfo {  // pointer and pointer to member
  std::uint64_t vptr;
  const char* name;
  std::uint32_t flags;
  std::uint32_t pad;
  const void* pointee;
  const void* member_class;
};

inline std::uint64_t addr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

// The nine vtables of the guest runtime, exported by a lifted module "cxxrt".
class TypeinfoRuntime {
 public:
  TypeinfoRuntime() {
    static const char* const kNames[9] = {
        "_ZTVN10__cxxabiv123__fundamental_type_infoE", "_ZTVN10__cxxabiv117__array_type_infoE",
        "_ZTVN10__cxxabiv120__function_type_infoE",    "_ZTVN10__cxxabiv116__enum_type_infoE",
        "_ZTVN10__cxxabiv117__class_type_infoE",       "_ZTVN10__cxxabiv120__si_class_type_infoE",
        "_ZTVN10__cxxabiv121__vmi_class_type_infoE",   "_ZTVN10__cxxabiv119__pointer_type_infoE",
        "_ZTVN10__cxxabiv129__pointer_to_member_type_infoE"};
    for (int i = 0; i < 9; ++i) symbols_[i] = LiftedSymbol{kNames[i], addr(vtables_[i]), 1, 0};
    descriptor_.name = "cxxrt";
    descriptor_.index = 7;
    descriptor_.base = 0x7300000000ull;
    descriptor_.text_end = 0x7300001000ull;
    descriptor_.symbols = symbols_;
    descriptor_.symbol_count = 9;
    vexa::core::add_lifted_module(nullptr, &descriptor_);
    vexa::eh::ResolveTypeinfoVtables();
  }
  // Address point of the vtable of kind 1..9.
  std::uint64_t vptr(int kind) const { return addr(vtables_[kind - 1]) + 16; }

 private:
  std::uint64_t vtables_[9][4]{};
  LiftedSymbol symbols_[9]{};
  LiftedModuleDescriptor descriptor_{};
};

// One per process: the module index it registers under can be taken once.
inline TypeinfoRuntime& typeinfo_runtime() {
  static TypeinfoRuntime rt;
  return rt;
}

}  // namespace guest_eh
