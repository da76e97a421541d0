#include "audio/sdk_bridge.h"

#include <cstring>

#include "config/log.h"
#include "guest/module_registry.h"
#include "loader/linker.h"

namespace vexa::audio::sdk {

dispatch::HostFunction bind(const char* name, dispatch::HostFunction fn, const char* tag, const char* missing_format) {
  dispatch::register_hle(name, fn);
  loader::add_override(name);
  const std::uint64_t address = core::find_export(name, nullptr);
  if (address == 0) {
    log::message(log::kWarn, tag, missing_format, name);
    return nullptr;
  }
  dispatch::HostFunction previous = dispatch::find_host_function(address);
  dispatch::register_function(address, fn);
  return previous == fn ? nullptr : previous;
}

void bind_all(std::span<const Binding> table, const char* tag, const char* missing_format, const char* done) {
  for (const Binding& b : table) {
    dispatch::HostFunction previous = bind(b.name, b.fn, tag, missing_format);
    if (b.original) *b.original = previous;
  }
  log::message(log::kWarn, tag, "%s", done);
}

bool exported(const char* name, const char* tag) {
  if (core::find_export(name, nullptr) != 0) return true;
  log::message(log::kError, tag, "the sdk does not export %s", name);
  return false;
}

bool call(GuestContext* ctx, const char* tag, const char* name, std::initializer_list<std::uint64_t> args,
          std::uint64_t* result) {
  const std::uint64_t address = core::find_export(name, nullptr);
  if (address == 0 || args.size() > 8) {
    log::message(log::kError, tag, "the sdk does not export %s", name);
    if (result) *result = 0;
    return false;
  }
  GuestContext saved;
  std::memcpy(&saved, ctx, sizeof(GuestContext));
  int i = 0;
  for (std::uint64_t a : args) ctx->x[i++] = a;
  ctx->x[30] = 0;
  dispatch::call(ctx, address);
  const std::uint64_t r = ctx->x[0];
  std::memcpy(ctx, &saved, sizeof(GuestContext));
  if (result) *result = r;
  return true;
}

}  // namespace vexa::audio::sdk
