#pragma once
// Binding host replacements to the guest SDK's exported functions, and
// calling SDK functions back on the calling guest thread. Private to the
// replacements.

#include <cstdint>
#include <initializer_list>
#include <span>

#include "abi/dispatch.h"

namespace vexa::audio::sdk {

// Binds `fn` to the mangled `name` (imports and the SDK's own export).
// Returns the host function that served the export before, null when the
// export is missing or was not lifted; `missing_format` gets the name when
// the export is missing.
dispatch::HostFunction bind(const char* name, dispatch::HostFunction fn, const char* tag, const char* missing_format);

struct Binding {
  const char* name;
  dispatch::HostFunction fn;
  dispatch::HostFunction* original = nullptr;  // gets what `bind` returns
};
// Binds every row in order, then logs `done` as a warning.
void bind_all(std::span<const Binding> table, const char* tag, const char* missing_format, const char* done);

// Calls the SDK's export `name` on a copy of `ctx`'s registers; false (and
// the error line) when the SDK does not export it. At most eight arguments.
bool call(GuestContext* ctx, const char* tag, const char* name, std::initializer_list<std::uint64_t> args,
          std::uint64_t* result);

// True when the SDK exports `name`; the error line otherwise.
bool exported(const char* name, const char* tag);

}  // namespace vexa::audio::sdk
