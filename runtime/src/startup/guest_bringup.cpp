#include "startup/guest_bringup.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "config/log.h"
#include "config/settings.h"
#include "abi/dispatch.h"
#include "guest/module_registry.h"
#include "patches/title_patches.h"
#include "kernel/address_space.h"
#include "kernel/kthread.h"
#include "kernel/region_map.h"
#include "loader/linker.h"
#include "loader/module.h"
#include "play/play.h"
#include "window/platform.h"
#include "kestrin/kestrin.h"
#include "services/ro/ro_service.h"
#include "startup/startup_fatal.h"

namespace vexa::startup {
namespace {

constexpr std::uint64_t kSpanLimit = 0x40000000;
constexpr std::uint64_t kMainEntryOffset = 0x69fb7c;
constexpr std::uint64_t kSdkStartOffset = 0x68668;
constexpr std::uint64_t kSdkStartArgOffset = 0x8fea4;

GuestBases g_bases;

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

const LiftedModuleEntry* find_row(const LiftedModuleEntry* table, int count, const char* name) {
  for (int i = 0; i < count; ++i)
    if (table[i].file_name && std::strcmp(table[i].file_name, name) == 0) return &table[i];
  return nullptr;
}

const LiftedModuleEntry& require_row(const LiftedModuleEntry* table, int count, const char* name) {
  const LiftedModuleEntry* row = find_row(table, count, name);
  if (!row || !row->descriptor) startup_fatal("the module table handed to the runtime has no %s", name);
  return *row;
}

// Reads `count` u32 values at a file offset; false when any read fails.
bool read_u32s(std::FILE* file, long offset, std::uint32_t* out, std::size_t count) {
  return std::fseek(file, offset, SEEK_SET) == 0 && std::fread(out, 4, count, file) == count;
}

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
File open_file(const std::string& path) { return File(std::fopen(path.c_str(), "rb"), &std::fclose); }

void premap_nro(const std::string& path, const char* name, const loader::Module& module) {
  if (File file = open_file(path)) {
    std::uint32_t header[3] = {};
    std::uint8_t build_id[32] = {};
    if (read_u32s(file.get(), 0x30, header, 3) && std::fseek(file.get(), 0x40, SEEK_SET) == 0 &&
        std::fread(build_id, 1, sizeof build_id, file.get()) == sizeof build_id) {
      services::ro_register_premapped(build_id, module.base, module.span, header[1], header[2]);
    }
  }
  log::message(log::kInfo, "boot", "NRO module %s pre-mapped at 0x%llx for ldr:ro", name, ull(module.base));
}

// This game's effectscript NRO: its bss is made writable for nn::ro and its
// range hidden from QueryMemory until ldr:ro maps it.
void prepare_effectscript(const LiftedModuleEntry* table, int count, const std::string& exefs) {
  std::uint32_t header[3] = {};
  {
    File file = open_file(exefs + "/effectscript");
    if (!file || !read_u32s(file.get(), 0x30, header, 3) || header[2] == 0) return;
  }
  const std::uint64_t base = require_row(table, count, "effectscript").descriptor->base;
  const std::uint64_t start = base + header[1];
  const std::uint64_t page_start = start & ~0xFFFull;
  const std::uint64_t page_end = (start + header[2] + 0xFFF) & ~0xFFFull;
  const bool ok = mem::protect(page_start, page_end - page_start, mem::kProtReadWrite);
  log::message(log::kInfo, "boot", "NRO effectscript: data 0x%llx+0x%x writable for nn::ro (%s)", ull(start),
               header[2], ok ? "ok" : "VirtualProtect failed");

  const std::uint64_t base2 = require_row(table, count, "effectscript").descriptor->base;
  std::uint64_t at = base2, end = base2;
  while (at < base2 + 0x10000000) {
    const mem::RegionInfo region = mem::query_region(at);
    if (region.state == mem::kStateFree || region.size == 0) break;
    end = region.base + region.size;
    at = end;
  }
  if (end > base2) {
    mem::mark_region(base2, end - base2, 0, 0);
    log::message(log::kInfo, "boot", "NRO effectscript: 0x%llx+0x%llx hidden from QueryMemory until ldr:ro maps it",
                 ull(base2), ull(end - base2));
  }
}

}  // namespace

void store_link_settings(const BringupOptions& o) {
  config::set("boot", "link", o.link_mode.c_str());
  const bool relinks = o.link_mode == "host" && o.entry_mode == "rtld" && o.entry_address == 0;
  config::set("boot", "guest_relinks", relinks ? "1" : "0");
}

GuestBases guest_bases() { return g_bases; }

std::uint64_t run_guest(const LiftedModuleEntry* table, int count, const BringupOptions& o) {
  // No table (or a negative count) reads as an empty one: the required
  // modules are then reported missing.
  if (!table || count < 0) count = 0;
  std::uint64_t sdk_span = 0;
  for (int i = 0; i < count; ++i) {
    const LiftedModuleEntry& row = table[i];
    const char* name = row.file_name ? row.file_name : "";
    const std::string path = o.exefs + "/" + name;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || std::filesystem::is_directory(path, ec))
      startup_fatal("module file not found: %s", path.c_str());
    if (!row.descriptor) startup_fatal("lifted module %s refused: %s", name, "null descriptor");

    loader::LoadOptions load;
    load.name = name;
    load.requested_base = row.descriptor->base;
    load.span_limit = kSpanLimit;
    std::string error;
    loader::Module* module = loader::load_module_file(path, load, &error);
    if (!module) startup_fatal("cannot load %s: %s", path.c_str(), error.c_str());
    if (module->base != row.descriptor->base)
      startup_fatal("module %s mapped at 0x%llx, lifted for 0x%llx", name, ull(module->base), ull(row.descriptor->base));

    // A row without its version pointer counts as lifted against version 0,
    // which the registry refuses.
    const std::uint32_t abi = row.abi_version ? *row.abi_version : 0;
    const core::RegisterResult result = core::register_lifted_module(module, row.descriptor, abi);
    if (result.status != core::kRegistered) startup_fatal("lifted module %s refused: %s", name, result.message.c_str());
    log::message(log::kInfo, "boot", "module %s at 0x%llx", name, ull(module->base));

    if (std::strcmp(name, "sdk") == 0) sdk_span = module->span;
    if (std::strcmp(name, "effectscript") == 0) premap_nro(path, name, *module);
  }

  g_bases.main = require_row(table, count, "main").descriptor->base;
  g_bases.sdk = require_row(table, count, "sdk").descriptor->base;
  g_bases.rtld = require_row(table, count, "rtld").descriptor->base;

  if (o.kestrin) {
    kestrin::StartConfig start;
    start.window = platform::native_window();
    platform::client_size(&start.width, &start.height);
    start.title_id = o.title_id;
    start.sdk_base = g_bases.sdk;
    start.sdk_span = sdk_span;
    std::string error;
    if (!kestrin::start(start, &error)) startup_fatal("n2vel Kestrin: %s", error.c_str());
    kestrin::set_overlay(play::overlay_target());
  }

  patches::arm_title_patches(o.this_game, patches::ModuleBases{g_bases.main, g_bases.sdk, g_bases.rtld});

  loader::add_override("nvnBootstrapLoader");
  if (const std::uint64_t a = core::find_export("nvnBootstrapLoader", nullptr)) {
    if (dispatch::HostFunction t = dispatch::hle_function("nvnBootstrapLoader")) dispatch::register_function(a, t);
  }

  if (o.link_mode == "host") {
    if (!loader::link_modules()) startup_fatal("linking the modules failed (see the log)");
  } else {
    loader::protect_modules();
  }

  if (o.this_game) prepare_effectscript(table, count, o.exefs);

  const std::int64_t stack_kb = config::get_int("boot", "main_stack_kb", 1024);
  const std::uint32_t handle =
      stack_kb > 0 ? kernel::adopt_main_thread(static_cast<std::uint64_t>(stack_kb) * 1024, "main") : 0;
  if (handle == 0) startup_fatal("cannot create the main thread");
  GuestContext* ctx = kernel::current_context();
  if (!ctx) startup_fatal("cannot create the main thread");

  std::uint64_t target = 0, x1 = 0, x2 = 0, x3 = 0;
  if (o.entry_mode == "main") {
    target = o.entry_address ? o.entry_address : g_bases.main + kMainEntryOffset;
  } else if (o.entry_mode == "start") {
    target = g_bases.sdk + kSdkStartOffset;
    x1 = handle;
    x2 = g_bases.main + kMainEntryOffset;
    x3 = g_bases.sdk + kSdkStartArgOffset;
  } else {
    target = o.entry_address ? o.entry_address : g_bases.rtld;
  }
  if (!dispatch::find_host_function(target)) startup_fatal("the lifted module has no function at 0x%llx", ull(target));

  ctx->x[0] = 0;
  ctx->x[1] = x1;
  ctx->x[2] = x2;
  ctx->x[3] = x3;
  ctx->x[30] = 0;
  log::message(log::kInfo, "boot", "entering guest at 0x%llx (x1 = main thread handle 0x%x)", ull(target), handle);
  dispatch::call(ctx, target);
  return ctx->x[0];
}

}  // namespace vexa::startup
