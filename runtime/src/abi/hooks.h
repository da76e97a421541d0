#pragma once
// Code hooks: host callbacks that lifted code runs at chosen guest addresses
// (inline sites, mid sites, function entries). Readers never lock; every
// change publishes a new immutable table.

#include <cstdint>

#include "plexon/ctx.h"
#include "vexa/export.h"

namespace vexa::hooks {

enum HookKind : std::uint8_t { kInline = 0, kMid = 1, kEntry = 2 };

using InlineCallback = void (*)(GuestContext* ctx, std::uint64_t site, void* user);
// Non-zero means "handled".
using SiteCallback = std::int32_t (*)(GuestContext* ctx, std::uint64_t site, void* user);

// 0 when the callback the kind needs is null ("not armed").
std::int32_t add(HookKind kind, std::uint64_t address, InlineCallback inline_cb, SiteCallback site_cb, void* user);
std::int32_t add_inline_hook(std::uint64_t address, InlineCallback cb, void* user);
std::int32_t add_mid_hook(std::uint64_t address, SiteCallback cb, void* user);
std::int32_t add_entry_hook(std::uint64_t function, SiteCallback cb, void* user);
bool remove(std::int32_t id);

std::uint64_t hook_count();
std::uint64_t site_calls(int index);  // 0 inline, 1 mid, 2 entry
std::uint64_t site_hook_count(std::uint64_t address, HookKind kind);
std::uint64_t hook_calls(std::int32_t id);
// Frees every table; only while no guest thread runs.
void clear();

// Whether the published table answers through its fast index (at most 256
// hooked addresses); for diagnostics.
bool fast_index_active();

}  // namespace vexa::hooks

VEXA_EXPORT void nx_site_inline(GuestContext* ctx, std::uint64_t site);
VEXA_EXPORT std::int32_t nx_site_midhook(GuestContext* ctx, std::uint64_t site);
VEXA_EXPORT std::int32_t nx_hook_entry(GuestContext* ctx, std::uint64_t function);
