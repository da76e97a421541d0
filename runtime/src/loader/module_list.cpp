// The module list: reading module files, placing and mapping images in guest
// memory, and the lookups over the loaded modules.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include "config/log.h"
#include "loader/elf_image.h"
#include "loader/linker.h"
#include "loader/module.h"
#include "loader/nso_image.h"
#include "loader/refusal.h"
#include "abi/dispatch.h"
#include "kernel/address_space.h"
#include "kernel/guest_modules.h"
#include "loader/module_events.h"

namespace vexa::loader {
namespace {

using detail::refuse;

constexpr std::uint64_t kFirstBase = 0x7100000000ull;
constexpr std::uint64_t kLaterBase = 0x7500000000ull;
constexpr std::uint64_t kBaseAlign = 0x10000;
constexpr long long kMaxFileSize = 0x80000000ll;

struct ModuleList {
  std::mutex mutex;
  std::vector<std::unique_ptr<Module>> modules;
  std::uint64_t next_free = 0;
  TlsTemplate tls;
};

std::atomic<MainModuleListener> g_main_listener{nullptr};
std::atomic<void (*)()> g_reset_listener{nullptr};

kernel::TlsImage tls_for_kernel();
bool range_for_kernel(const char* name, kernel::ModuleRange* out);
std::uint64_t span_for_kernel();

ModuleList& list() {
  static ModuleList* l = [] {
    kernel::GuestModuleProvider provider;
    provider.describe_address = &describe_address;
    provider.module_range = &range_for_kernel;
    provider.total_span = &span_for_kernel;
    provider.tls_template = &tls_for_kernel;
    kernel::set_guest_module_provider(provider);
    return new ModuleList();  // modules outlive static destructors that still name addresses
  }();
  return *l;
}

kernel::TlsImage tls_for_kernel() {
  std::lock_guard lock(list().mutex);
  const TlsTemplate& t = list().tls;
  kernel::TlsImage out;
  out.image = t.image;
  out.file_size = t.file_size;
  out.mem_size = t.mem_size;
  out.align = t.align;
  out.offset = t.offset;
  return out;
}

bool range_for_kernel(const char* name, kernel::ModuleRange* out) {
  const Module* m = module_by_name(name ? name : "");
  if (!m) return false;
  out->base = m->base;
  out->span = m->span;
  return true;
}

std::uint64_t span_for_kernel() {
  std::uint64_t sum = 0;
  for (const Module* m : modules()) sum += m->span;
  return sum;
}

// base + length, saturating instead of wrapping.
std::uint64_t end_of(std::uint64_t base, std::uint64_t length) {
  return length > UINT64_MAX - base ? UINT64_MAX : base + length;
}

std::uint64_t round_up_saturating(std::uint64_t value, std::uint64_t align) {
  return value > UINT64_MAX - (align - 1) ? UINT64_MAX & ~(align - 1) : (value + align - 1) & ~(align - 1);
}

std::string file_name_of(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Steps shared by both file readers: the whole file, checked for size.
bool read_file(const std::string& path, std::vector<std::uint8_t>& bytes, std::string* error) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file || fseeko(file.get(), 0, SEEK_END) != 0) {
    refuse(error, "cannot open %s", path.c_str());
    return false;
  }
  const long long size = ftello(file.get());
  if (size <= 0 || size > kMaxFileSize) {
    refuse(error, "%s has an unreasonable size (%lld)", path.c_str(), size < 0 ? 0ll : size);
    return false;
  }
  bytes.resize(static_cast<std::size_t>(size));
  if (fseeko(file.get(), 0, SEEK_SET) != 0 || std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    refuse(error, "short read on %s", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::mutex& module_list_mutex() { return list().mutex; }

Module* parse_elf_image(const std::uint8_t* data, std::size_t size, const LoadOptions& options, std::string* error) {
  ModuleList& l = list();
  ElfLayout layout;
  if (!inspect_elf_image(data, size, options.span_limit, layout, error)) return nullptr;
  auto module = std::make_unique<Module>(options.name);

  std::uint64_t base = 0;
  if (layout.type == kEtExec) {
    if (options.requested_base != 0 && options.requested_base != layout.lowest_page) {
      refuse(error, "ET_EXEC image is linked at 0x%llx, cannot load at 0x%llx",
             static_cast<unsigned long long>(layout.lowest_page),
             static_cast<unsigned long long>(options.requested_base));
      return nullptr;
    }
    base = layout.lowest_page;
  } else {
    std::uint64_t want = options.requested_base;
    if (want == 0) want = l.modules.empty() ? kFirstBase : std::max(l.next_free, kLaterBase);
    base = round_up_saturating(want, kBaseAlign);
  }
  module->base = base;
  module->bias = base - layout.lowest_page;
  module->span = layout.span;
  if (module->name.empty()) module->name = "module" + std::to_string(l.modules.size());
  module->entry = layout.e_entry ? layout.e_entry + module->bias : 0;
  module->segments = layout.segments;
  module->tls = layout.tls;
  if (module->tls.mem_size) module->tls.image += module->bias;
  module->relro_vaddr = layout.relro_vaddr;
  module->relro_memsz = layout.relro_memsz;

  const std::uint64_t end = end_of(base, layout.span);
  for (const auto& other : l.modules) {
    if (base < end_of(other->base, other->span) && other->base < end) {
      refuse(error, "module %s at 0x%llx overlaps %s", module->name.c_str(), static_cast<unsigned long long>(base),
             other->name.c_str());
      return nullptr;
    }
  }
  const std::uint64_t reserved = round_up_saturating(layout.span, kBaseAlign);
  if (end == UINT64_MAX || !vexa::mem::reserve_region(base, reserved, module->name.c_str())) {
    refuse(error, "cannot reserve 0x%llx bytes at 0x%llx for %s (range in use)",
           static_cast<unsigned long long>(layout.span), static_cast<unsigned long long>(base), module->name.c_str());
    return nullptr;
  }
  if (!vexa::mem::guest_commit(base, layout.span, 2)) {
    vexa::mem::release_region(base);
    refuse(error, "cannot commit the image of %s", module->name.c_str());
    return nullptr;
  }
  copy_segments(layout, data, reinterpret_cast<std::uint8_t*>(base));
  if (!module->read_dynamic(data, size, error)) {
    vexa::mem::release_region(base);
    return nullptr;
  }
  // Only grows: a module placed below earlier ones by request must not pull
  // later default placements back under them.
  l.next_free = std::max(l.next_free, end_of(base, reserved));
  vexa::log::message(vexa::log::kInfo, "loader", "mapped %s at 0x%llx (+0x%llx bytes, %zu segments, %zu symbols, entry 0x%llx)",
                     module->name.c_str(), static_cast<unsigned long long>(base),
                     static_cast<unsigned long long>(layout.span), module->segments.size(), module->symbols.size(),
                     static_cast<unsigned long long>(module->entry));
  l.modules.push_back(std::move(module));
  return l.modules.back().get();
}

Module* map_elf_image(const std::uint8_t* data, std::size_t size, const LoadOptions& options, std::string* error) {
  std::lock_guard lock(list().mutex);
  return parse_elf_image(data, size, options, error);
}

Module* read_nso(const std::uint8_t* data, std::size_t size, const LoadOptions& options, std::string* error) {
  NsoElf image;
  if (!build_elf_from_nso(data, size, options, image, error)) return nullptr;
  if (options.name == "main") {
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", image.build_id[i]);
    if (MainModuleListener listener = g_main_listener.load(std::memory_order_acquire)) listener(hex, image.text_end);
  }
  return map_elf_image(image.elf.data(), image.elf.size(), options, error);
}

Module* load_module_file(const std::string& path, const LoadOptions& options, std::string* error) {
  std::vector<std::uint8_t> bytes;
  if (!read_file(path, bytes, error)) return nullptr;
  LoadOptions named = options;
  if (named.name.empty()) named.name = file_name_of(path);
  return read_nso(bytes.data(), bytes.size(), named, error);
}

Module* load_elf_file(const std::string& path, const LoadOptions& options, std::string* error) {
  std::vector<std::uint8_t> bytes;
  if (!read_file(path, bytes, error)) return nullptr;
  LoadOptions named = options;
  if (named.name.empty()) named.name = file_name_of(path);
  std::lock_guard lock(list().mutex);
  return parse_elf_image(bytes.data(), bytes.size(), named, error);
}

std::vector<Module*> modules() {
  std::lock_guard lock(list().mutex);
  return modules_locked();
}

std::vector<Module*> modules_locked() {
  ModuleList& l = list();
  std::vector<Module*> out;
  out.reserve(l.modules.size());
  for (const auto& m : l.modules) out.push_back(m.get());
  return out;
}

Module* module_at(std::uint64_t address) {
  ModuleList& l = list();
  std::lock_guard lock(l.mutex);
  for (const auto& m : l.modules)
    if (address >= m->base && address - m->base < m->span) return m.get();
  return nullptr;
}

Module* module_by_name(const std::string& name) {
  ModuleList& l = list();
  std::lock_guard lock(l.mutex);
  for (const auto& m : l.modules)
    if (m->name == name) return m.get();
  return nullptr;
}

TlsTemplate* tls_template() { return &list().tls; }

void reset() {
  ModuleList& l = list();
  {
    std::lock_guard lock(l.mutex);
    for (const auto& m : l.modules) vexa::mem::release_region(m->base);
    l.modules.clear();
    l.next_free = 0;
    l.tls = TlsTemplate{};
    detail::clear_link_state_locked();
  }
  vexa::dispatch::reset_function_tables();
  if (auto listener = g_reset_listener.load(std::memory_order_acquire)) listener();
}

std::uint64_t find_symbol(const std::string& name) {
  ModuleList& l = list();
  std::lock_guard lock(l.mutex);
  for (const auto& m : l.modules)
    if (std::uint64_t address = m->find(name)) return address;
  return 0;
}

void set_main_module_listener(MainModuleListener listener) {
  g_main_listener.store(listener, std::memory_order_release);
}

void set_reset_listener(void (*listener)()) { g_reset_listener.store(listener, std::memory_order_release); }

std::string describe_address(std::uint64_t address) {
  char text[384];
  if (vexa::dispatch::is_hle_thunk(address)) {
    const char* name = vexa::dispatch::hle_name(address);
    std::snprintf(text, sizeof text, "hle:%s", name ? name : "");
    return text;
  }
  const Module* found = module_at(address);
  if (found) {
    const std::string nearest = found->nearest_symbol(address);
    const auto offset = static_cast<unsigned long long>(address - found->base);
    if (nearest.empty())
      std::snprintf(text, sizeof text, "%s+0x%llx", found->name.c_str(), offset);
    else
      std::snprintf(text, sizeof text, "%s+0x%llx (%s)", found->name.c_str(), offset, nearest.c_str());
    return text;
  }
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
  return text;
}

}  // namespace vexa::loader
