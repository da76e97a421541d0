#pragma once
// A small module mapped at the first module base and linked, so that its
// read-only segment is what a game module's .rodata is: mapped, readable,
// read-only on the host and in the region map. Needs the address space.

#include <cstdint>
#include <string>
#include <vector>

#include "exefs_builder.h"
#include "loader/linker.h"
#include "loader/module.h"

namespace guest_memory {

struct ReadOnlyModule {
  std::uint64_t rodata = 0;  // page-aligned, at least two pages of read-only bytes
  std::uint64_t data = 0;    // writable bytes of the same module
  std::string error;
};

inline ReadOnlyModule map_readonly_module() {
  ReadOnlyModule out;
  exefs::ModuleSpec spec;
  spec.text.assign(0x100, 0x1F);
  spec.ro.assign(0x4000, 0x5A);
  spec.data.assign(0x1000, 0);
  const exefs::ModuleImage image = exefs::build_module(spec);
  const std::vector<std::uint8_t> nso = exefs::write_nso(image);
  vexa::loader::LoadOptions options;
  options.name = "rodata_module";
  options.span_limit = 0x40000000;
  vexa::loader::Module* module = vexa::loader::read_nso(nso.data(), nso.size(), options, &out.error);
  if (!module) return out;
  if (!vexa::loader::link_modules()) {
    out.error = "linking failed";
    return out;
  }
  out.rodata = (module->base + image.layout.user_ro + 0xFFF) & ~std::uint64_t{0xFFF};
  out.data = module->base + image.layout.user_data;
  return out;
}

}  // namespace guest_memory
