#include "patches/title_patches.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "config/log.h"
#include "patches/default_title_patches.h"
#include "abi/dispatch.h"
#include "patches/guest_probes.h"
#include "abi/hooks.h"
#include "audio/guest_replacements.h"
#include "kernel/region_map.h"
#include "loader/module.h"
#include "patches/frame_rate.h"
#include "kernel/kthread.h"
#include "patches/render_plan.h"
#include "title/title_selection.h"
#include "platform/host_thread.h"

namespace vexa::patches {
namespace {

using ull = unsigned long long;

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// Where each title keeps its boot parameter block pointer and the VAMM
// manager's initialiser.
struct BootParameterSite {
  std::uint64_t pointer;  // address of the block pointer
};
struct VammSite {
  std::uint64_t initialize;  // InitializeIfEnabled
};

BootParameterSite g_boot_this_game, g_boot_other;
VammSite g_vamm_this_game, g_vamm_other;
std::uint64_t g_boot_word = 0;   // sdk+0x92ccf0 of the other titles
std::uint64_t g_rtld_flag = 0;   // rtld+0x3000

std::atomic<std::uint32_t> g_boot_logged{0};
std::atomic<std::uint32_t> g_vamm_calls{0};
std::atomic<std::uint32_t> g_vamm_init_logged{0};

std::int32_t boot_parameter_block(GuestContext*, std::uint64_t, void* user) {
  const auto* site = static_cast<const BootParameterSite*>(user);
  if (!mem::range_valid(site->pointer, 8)) return 0;
  std::uint64_t block = 0;
  std::memcpy(&block, reinterpret_cast<const void*>(site->pointer), 8);
  if (block == 0 || !mem::range_valid(block, 4)) return 0;
  const std::uint32_t handle = kernel::main_thread_handle();
  std::memcpy(reinterpret_cast<void*>(block), &handle, 4);
  if (!g_boot_logged.exchange(1))
    log::message(log::kWarn, "boot", "3.0.1 boot parameter block 0x%llx: main thread handle 0x%x written",
                 static_cast<ull>(block), handle);
  return 0;
}

std::int32_t boot_parameter_word(GuestContext*, std::uint64_t, void*) {
  const std::uint32_t handle = kernel::main_thread_handle();
  if (!write_guest_protected(g_boot_word, &handle, 4)) return 0;
  std::fprintf(stderr, "boot: boot-parameter hook wrote g_OsBootParamter[0] = 0x%x\n", handle);
  return 0;
}

std::uint64_t read_u64_or_zero(std::uint64_t address) {
  std::uint64_t v = 0;
  if (mem::range_valid(address, 8)) std::memcpy(&v, reinterpret_cast<const void*>(address), 8);
  return v;
}

std::int32_t vamm_allocate(GuestContext* ctx, std::uint64_t, void* user) {
  const auto* site = static_cast<const VammSite*>(user);
  const std::uint64_t manager = ctx->x[0];
  const bool readable = mem::range_valid(manager + 0x40, 8);
  const std::uint64_t word = read_u64_or_zero(manager + 0x40);
  if (g_vamm_calls.fetch_add(1) < 4)
    log::message(log::kInfo, "boot",
                 "VammManager::AllocateAddressRegion(mgr 0x%llx, out 0x%llx, size 0x%llx), +0x40 = 0x%llx",
                 static_cast<ull>(manager), static_cast<ull>(ctx->x[1]), static_cast<ull>(ctx->x[2]),
                 static_cast<ull>(word));
  // A manager that cannot be read is not initialised on a guess.
  if (word != 0 || !readable) return 0;
  const GuestContext saved = *ctx;
  dispatch::call(ctx, site->initialize);
  *ctx = saved;
  const std::uint64_t now = read_u64_or_zero(manager + 0x40);
  if (!g_vamm_init_logged.exchange(1))
    log::message(log::kWarn, "boot", "VammManager 0x%llx: InitializeIfEnabled called, +0x40 0x%llx -> 0x%llx",
                 static_cast<ull>(manager), 0ull, static_cast<ull>(now));
  return 0;
}

std::int32_t rtld_flag_helper(GuestContext*, std::uint64_t, void*) {
  const std::uint32_t one = 1;
  if (write_guest_protected(g_rtld_flag, &one, 4))
    std::fprintf(stderr, "rtld: flag helper -> [rtld+0x3000] = 1\n");
  return 1;
}

void arm_boot_parameter(std::uint64_t sdk, std::uint64_t offset, BootParameterSite* site, std::uint64_t pointer) {
  site->pointer = sdk + pointer;
  hooks::add_entry_hook(sdk + offset, &boot_parameter_block, site);
  log::message(log::kWarn, "boot", "boot parameter hook armed at sdk+0x%llx", static_cast<ull>(offset));
}

void arm_vamm(std::uint64_t sdk, std::uint64_t offset, VammSite* site, std::uint64_t initialize) {
  site->initialize = sdk + initialize;
  hooks::add_entry_hook(sdk + offset, &vamm_allocate, site);
  log::message(log::kWarn, "boot", "VAMM init hook armed at sdk+0x%llx", static_cast<ull>(offset));
}

void arm_rtld_flag_helper(std::uint64_t rtld, std::uint64_t offset) {
  g_rtld_flag = rtld + 0x3000;
  hooks::add_entry_hook(rtld + offset, &rtld_flag_helper, nullptr);
}

void arm_this_game(const ModuleBases& b) {
  log::message(log::kInfo, "boot",
               "Tarnwick Skyrun: the default title's main-module hooks and function replacements are not armed");
  arm_tsr_display_patches(b.main);
  arm_dlss_output_scale(b.main);
  apply_render_plan();
  platform::start_thread(&watch_display_settings).detach();
  start_screen_object_thread();
  if (const char* pokes = std::getenv("TSR_POKE")) apply_pokes(pokes);
  start_job_dump_thread();
  arm_job_trace_hooks(b.main);
  arm_boot_parameter(b.sdk, 0x1502a4, &g_boot_this_game, 0xde1c48);
  arm_vamm(b.sdk, 0x14e0a0, &g_vamm_this_game, 0x14de9c);
  arm_rtld_flag_helper(b.rtld, 0x16b0);
  install_opus_replacements();
  install_limiter_sleep_hook(b.main);
}

void arm_common(Title title, const ModuleBases& b) {
  if (env_set("ZM4_TRACE_LAUNCHER")) arm_launcher_probe(b.main);
  arm_sdk_heap_probes(b.sdk);
  g_boot_word = b.sdk + 0x92ccf0;
  hooks::add_entry_hook(b.sdk + 0x8e514, &boot_parameter_word, nullptr);
  if (env_set("ZM4_301_BOOTPARAM")) arm_boot_parameter(b.sdk, 0x170030, &g_boot_other, 0xe75408);
  if (env_set("ZM4_301_VAMM")) arm_vamm(b.sdk, 0x16dcc0, &g_vamm_other, 0x16daa0);
  arm_rtld_flag_helper(b.rtld, 0x1470);
  if (title == Title::kDefault) {
    arm_memory_manager_probes(b.main);
    if (env_set("ZM4_301_OPUS")) install_hwopus_replacements();
    if (env_set("ZM4_301_AUDIO")) install_audio_out_replacements();
  }
}

void arm_default_title(const ModuleBases& b) {
  const std::int64_t fps = title::apply_default_title_extras();
  if (env_set("ZM4_MODEL_PROBE")) arm_model_probe(b.main);
  arm_default_fps_patches(b.main, fps);
  arm_native_resolution_patches(b.main);
  if (env_set("ZM4_BUMP_MENU_RESOURCE")) arm_menu_resource_budget(b.main);
  arm_scans_and_period_probe(b.main);
  const bool ns1_probe = env_set("ZM4_NS1_PROBE");
  if (ns1_probe) arm_ns1_entry_probes(b.main);
  arm_ns1_memory_patches(b.main);
  if (env_set("ZM4_NS1_NPAD_PROBE")) arm_ns1_pad_probes();
  arm_render_size_hook(b.main);
  if (env_set("ZM4_NS1_UI_PROBE")) arm_ns1_ui_probe(b.main);
  if (ns1_probe) log::message(log::kWarn, "ns1", "NS1 guest probes armed at 6 entry sites (ZM4_NS1_PROBE)");
  arm_ns2_memory_hooks(b.main);
  arm_common(Title::kDefault, b);
}

// Reads up to 16 hexadecimal digits with an optional 0x; false without any.
bool read_hex(const char*& p, std::uint64_t* out) {
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  std::uint64_t v = 0;
  int digits = 0;
  for (;; ++p, ++digits) {
    const char c = *p;
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) break;
    if (digits >= 16) return false;
    v = v << 4 | static_cast<std::uint64_t>(d);
  }
  *out = v;
  return digits > 0;
}

}  // namespace

std::vector<Poke> parse_pokes(const std::string& text) {
  std::vector<Poke> out;
  const char* p = text.c_str();
  while (*p) {
    std::uint64_t offset = 0, value = 0;
    if (!read_hex(p, &offset) || *p != '=') break;
    ++p;
    if (!read_hex(p, &value) || value > 0xFFFFFFFFull) break;
    out.push_back({offset, static_cast<std::uint32_t>(value)});
    if (*p != ',') break;
    ++p;
  }
  return out;
}

void apply_pokes(const std::string& text) {
  // Only this game's main image may be poked: the list comes from the
  // environment (and so from launch.env), which must not reach other memory.
  const loader::Module* main = loader::module_by_name("main");
  for (const Poke& poke : parse_pokes(text)) {
    const std::uint64_t target = kTsrMainBase + poke.offset;
    const bool inside = main && main->base == kTsrMainBase && poke.offset < main->span &&
                        main->span - poke.offset >= 4;
    if (!inside) {
      log::message(log::kWarn, "tsr", "poke main+0x%llx: outside the main module's image, not poked",
                   static_cast<ull>(poke.offset));
      continue;
    }
    if (!mem::range_valid(target, 4)) {
      log::message(log::kWarn, "tsr", "poke main+0x%llx: not mapped", static_cast<ull>(poke.offset));
      continue;
    }
    std::uint32_t old = 0;
    std::memcpy(&old, reinterpret_cast<const void*>(target), 4);
    if (!write_guest_protected(target, &poke.value, 4)) {
      log::message(log::kWarn, "tsr", "poke main+0x%llx: cannot be made writable, not poked",
                   static_cast<ull>(poke.offset));
      continue;
    }
    log::message(log::kWarn, "tsr", "poke main+0x%llx: 0x%x -> 0x%x", static_cast<ull>(poke.offset), old,
                 poke.value);
  }
}

void arm_patch_set(Title title, const ModuleBases& bases) {
  switch (title) {
    case Title::kThisGame:
      arm_this_game(bases);
      break;
    case Title::kSecond:
      log::message(log::kInfo, "boot",
                   "second title: the default title's main-module hooks and function replacements are not armed");
      arm_common(Title::kSecond, bases);
      break;
    case Title::kDefault:
      arm_default_title(bases);
      break;
  }
}

void arm_title_patches(bool this_game, const ModuleBases& bases) {
  const Title title = this_game ? Title::kThisGame
                      : title::selection().second_title ? Title::kSecond
                                                         : Title::kDefault;
  arm_patch_set(title, bases);
}

}  // namespace vexa::patches
