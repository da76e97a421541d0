#pragma once
// The runtime's exports that lifted code calls. Every one but guest_trap and
// guest_unimpl takes the calling guest thread's context first.

#include <cstdint>

#include "plexon/ctx.h"
#include "vexa/export.h"

// A lifted function whose landing pads a catch frame serves: entered with 0,
// re-entered with the landing pad after each landing.
typedef void (*NxCatchBody)(GuestContext* ctx, std::uint64_t landing_pad);

VEXA_EXPORT std::uint64_t call_indirect(GuestContext* ctx, std::uint64_t target);
VEXA_EXPORT void host_import(GuestContext* ctx, std::uint32_t import_id);
VEXA_EXPORT void guest_svc(GuestContext* ctx, std::uint64_t number);
VEXA_EXPORT std::uint64_t guest_mrs(GuestContext* ctx, std::uint32_t reg);
VEXA_EXPORT void guest_msr(GuestContext* ctx, std::uint32_t reg, std::uint64_t value);
VEXA_EXPORT __attribute__((noreturn)) void guest_trap(const char* message, std::uint64_t value);
VEXA_EXPORT __attribute__((noreturn)) void guest_unimpl(std::uint64_t address, std::uint32_t instruction, const char* description);
VEXA_EXPORT void stx_diag(GuestContext* ctx, std::uint64_t address, std::uint64_t expected, std::uint64_t seen,
                          std::uint64_t desired, std::int32_t status);
VEXA_EXPORT void nx_catch_call(GuestContext* ctx, NxCatchBody body);
