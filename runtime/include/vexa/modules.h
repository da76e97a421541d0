/* The module table the game executable hands to the runtime, and the
 * descriptors of its lifted modules. The executable owns every table; the
 * runtime keeps pointers only. Widths and offsets are binding for both
 * sides. */
#ifndef VEXA_MODULES_H
#define VEXA_MODULES_H

#include <stdint.h>

#include "plexon/ctx.h"

#ifdef __cplusplus
extern "C" {
#define VEXA_MODULES_ASSERT static_assert
#else
#define VEXA_MODULES_ASSERT _Static_assert
#endif

/* A lifted function's host code; the result means nothing to lifted code. */
typedef uint64_t (*LiftedHostFn)(GuestContext* ctx);
/* The host entry of a landing pad: continues the function at that pad. */
typedef void (*LiftedPadFn)(GuestContext* ctx, uint64_t pad);

typedef struct LiftedFunctionEntry {
  uint64_t address;  /* guest address; rows strictly increasing */
  LiftedHostFn host; /* never null */
} LiftedFunctionEntry;

typedef struct LiftedSymbol {
  const char* name; /* null for an unnamed row */
  uint64_t value;   /* guest address when defined here */
  uint32_t defined; /* non-zero: this module exports it */
  uint32_t reserved;
} LiftedSymbol;

typedef struct ResumeEntry {
  uint64_t pad;     /* rows sorted by pad */
  LiftedPadFn host;
} ResumeEntry;

typedef struct FdeRow {
  uint64_t start;
  uint64_t end;
  uint32_t cfi_first;
  uint32_t cfi_count;
  uint32_t call_site_first;
  uint32_t call_site_count;
  uint32_t type_base;
  uint32_t reserved;
} FdeRow;

typedef struct CfiRow {
  uint64_t pc;
  uint8_t cfa_register; /* 0-30 x0-x30, 31 sp; larger ends unwinding */
  uint8_t rule_count;
  uint16_t reserved0;
  int32_t cfa_offset;
  uint32_t rule_first;
  uint32_t reserved1;
} CfiRow;

typedef struct SavedRegisterRule {
  uint8_t reg; /* 0-30 x0-x30, 72-79 d8-d15 */
  uint8_t reserved[3];
  int32_t offset; /* from the CFA */
} SavedRegisterRule;

typedef struct CallSiteRow {
  uint64_t start;
  uint64_t length;
  uint64_t landing_pad; /* 0: none */
  uint32_t first_action; /* 1-based; 0: cleanup only */
  uint32_t reserved;
} CallSiteRow;

typedef struct ActionRow {
  int32_t type_filter;
  uint32_t next_action; /* 1-based; 0 ends the chain */
} ActionRow;

typedef struct UnwindTables {
  const FdeRow* fdes;
  int32_t fde_count;
  uint32_t reserved;
  const CfiRow* cfi;
  const SavedRegisterRule* rules;
  const CallSiteRow* call_sites;
  const ActionRow* actions;
  const uint64_t* type_table;
  const int32_t* type_imports; /* parallel to type_table, or null */
  const int32_t* exception_specs;
} UnwindTables;

typedef struct LiftedModuleDescriptor {
  const char* name;
  uint32_t index; /* below 4096: the module part of its import ids */
  uint32_t reserved0;
  uint64_t base;
  uint64_t text_end;
  const LiftedFunctionEntry* functions;
  int32_t function_count;
  uint32_t reserved1;
  const LiftedSymbol* symbols;
  int32_t symbol_count;
  uint32_t reserved2;
  const ResumeEntry* resume_pads;
  int32_t resume_count;
  uint32_t reserved3;
  const UnwindTables* unwind; /* null: none */
} LiftedModuleDescriptor;

typedef struct LiftedModuleEntry {
  const char* file_name; /* in the ExeFS folder */
  const LiftedModuleDescriptor* descriptor;
  const uint32_t* abi_version; /* the context ABI the module was lifted against */
} LiftedModuleEntry;

/* Import id: bits 31-20 module index, bits 19-0 symbol row. */
#define VEXA_IMPORT_ID(module, symbol) ((((uint32_t)(module)) << 20) | ((uint32_t)(symbol) & 0xFFFFFu))

VEXA_MODULES_ASSERT(sizeof(LiftedFunctionEntry) == 16, "LiftedFunctionEntry");
VEXA_MODULES_ASSERT(sizeof(LiftedSymbol) == 24, "LiftedSymbol");
VEXA_MODULES_ASSERT(sizeof(ResumeEntry) == 16, "ResumeEntry");
VEXA_MODULES_ASSERT(sizeof(FdeRow) == 40, "FdeRow");
VEXA_MODULES_ASSERT(sizeof(CfiRow) == 24, "CfiRow");
VEXA_MODULES_ASSERT(sizeof(SavedRegisterRule) == 8, "SavedRegisterRule");
VEXA_MODULES_ASSERT(sizeof(CallSiteRow) == 32, "CallSiteRow");
VEXA_MODULES_ASSERT(sizeof(ActionRow) == 8, "ActionRow");
VEXA_MODULES_ASSERT(sizeof(UnwindTables) == 72, "UnwindTables");
VEXA_MODULES_ASSERT(sizeof(LiftedModuleDescriptor) == 88, "LiftedModuleDescriptor");
VEXA_MODULES_ASSERT(sizeof(LiftedModuleEntry) == 24, "LiftedModuleEntry");
VEXA_MODULES_ASSERT(__builtin_offsetof(LiftedModuleDescriptor, base) == 16, "base");
VEXA_MODULES_ASSERT(__builtin_offsetof(LiftedModuleDescriptor, functions) == 32, "functions");
VEXA_MODULES_ASSERT(__builtin_offsetof(LiftedModuleDescriptor, symbols) == 48, "symbols");
VEXA_MODULES_ASSERT(__builtin_offsetof(LiftedModuleDescriptor, resume_pads) == 64, "resume pads");
VEXA_MODULES_ASSERT(__builtin_offsetof(LiftedModuleDescriptor, unwind) == 80, "unwind");
VEXA_MODULES_ASSERT(__builtin_offsetof(UnwindTables, type_table) == 48, "type table");

#ifdef __cplusplus
}
#endif

#endif /* VEXA_MODULES_H */
