#pragma once
// The sample title's three guest modules, described once: the ExeFS
// generator writes their NSO files from these specs, and tsr.exe builds its
// module descriptors from the same specs, so symbols, data and relocations
// always match the lifted code.

#include <cstdint>
#include <string>
#include <vector>

#include "exefs_builder.h"

namespace tsr_sample {

enum ModuleId : int { kMain = 0, kSdk = 1, kRtld = 2, kModuleCount = 3 };

struct ModuleDef {
  const char* file;
  std::uint32_t index;  // module part of the import ids
  std::uint64_t base;   // the guest address the module was lifted for
};
inline constexpr ModuleDef kModules[kModuleCount] = {
    {"main", 1, 0x7100000000ull},
    {"sdk", 2, 0x7101000000ull},
    {"rtld", 0, 0x7102000000ull},
};

// Module offsets of the lifted functions (the text a builder writes starts
// with an 8-byte MOD0 head, so these are placed 8 bytes into the module's code).
namespace main_fn {
inline constexpr std::uint64_t kEntry = 0x1000;         // returns 42
inline constexpr std::uint64_t kHelper = 0x1100;        // x0 += 10
inline constexpr std::uint64_t kTrap = 0x1200;          // guest trap
inline constexpr std::uint64_t kUntranslated = 0x1300;  // brk #0
inline constexpr std::uint64_t kExit1ff = 0x1400;       // returns 0x1FF
inline constexpr std::uint64_t kSite = 0x1040;          // the reported code site
inline constexpr std::uint64_t kCatcher = 0x1500;       // catches the thrower's int
inline constexpr std::uint64_t kThrower = 0x1600;       // throws int 17
inline constexpr std::uint64_t kFiberUser = 0x1700;     // runs a fiber twice
inline constexpr std::uint64_t kFiberBody = 0x1800;     // the fiber's function
inline constexpr std::uint64_t kIntVtable = 0x18E0;     // typeinfo vtable stand-in (16 zero bytes)
inline constexpr std::uint64_t kIntName = 0x18F0;       // "i", the name of int's typeinfo
inline constexpr std::uint64_t kTextEnd = 0x1900;
}  // namespace main_fn
namespace sdk_fn {
inline constexpr std::uint64_t kAdd = 0x1000;    // x0 = x0 + x1
inline constexpr std::uint64_t kScale = 0x1100;  // x0 *= 3
}  // namespace sdk_fn
namespace rtld_fn {
inline constexpr std::uint64_t kStart = 0;  // the module's first byte; returns 0
}

// Byte offsets of main's data slots (inside the module's data).
namespace main_data {
inline constexpr std::uint64_t kHelperPointer = 0x00;  // RELATIVE -> main helper
inline constexpr std::uint64_t kScaleSlot = 0x08;      // GLOB_DAT sdk_scale
inline constexpr std::uint64_t kValueSlot = 0x10;      // GLOB_DAT sdk_value
inline constexpr std::uint64_t kMissingSlot = 0x18;    // JUMP_SLOT sample_missing
inline constexpr std::uint64_t kWeakSlot = 0x20;       // JUMP_SLOT sample_weak_hook (weak)
inline constexpr std::uint64_t kIntTypeinfo = 0x40;    // _ZTIi: RELATIVE vtable, RELATIVE name
inline constexpr std::uint64_t kException = 0x60;      // a thrown exception's allocation (0x100)
inline constexpr std::uint64_t kThreadRecord = 0x160;  // the SDK's record of the main thread (0x80)
inline constexpr std::uint64_t kFiberLog = 0x1E0;      // what the fiber saw (4 words)
inline constexpr std::uint64_t kSize = 0x200;
}  // namespace main_data
namespace main_ro {
inline constexpr std::uint64_t kSmName = 0x00;       // "sm:"
inline constexpr std::uint64_t kServiceName = 0x10;  // "fsp-srv"
}  // namespace main_ro
inline constexpr std::uint64_t kSdkValue = 7;  // the data object sdk exports

inline constexpr std::uint32_t kBrk0 = 0xd4200000;  // the untranslated instruction

exefs::ModuleSpec module_spec(ModuleId id);

// Everything the descriptors need of one module, derived from its spec.
struct ModuleFacts {
  exefs::ModuleImage image;  // built at module offset 0, as the NSO file holds it
  std::uint64_t base = 0;
  std::vector<exefs::SymbolSpec> symbols;  // spec rows; row i + 1 of the table
  std::uint64_t text_end = 0;              // guest address

  std::uint64_t guest(exefs::Section section, std::uint64_t offset) const;
  // The dynamic-symbol row of a name; 0 when absent.
  std::uint32_t row_of(const std::string& name) const;
};
ModuleFacts module_facts(ModuleId id);

}  // namespace tsr_sample
