// Writes the fuzz target's seed corpus (module images from the ExeFS
// builder) into a fresh folder, and empties the folder for new inputs.
#include <cstdio>
#include <filesystem>
#include <string>

#include "exefs_builder.h"
#include "runtime/support/fuzz_seeds.h"

namespace {

exefs::ModuleSpec spec(exefs::HashStyle hash, bool mod0) {
  exefs::ModuleSpec s;
  s.text.assign(0x40, 0x1F);
  s.ro = {'r', 'o', 0};
  s.data.assign(0x20, 0);
  s.bss = 0x100;
  s.mod0 = mod0;
  s.hash = hash;
  s.symbols = {{"main", exefs::Section::kText, 0, 0x10, exefs::kFunc, exefs::kGlobal},
               {"local", exefs::Section::kText, 0x10, 4, exefs::kFunc, exefs::kLocal},
               {"object", exefs::Section::kData, 0, 8, exefs::kObject, exefs::kWeak},
               {"import", exefs::Section::kUndefined, 0, 0, exefs::kFunc, exefs::kGlobal}};
  s.relocs = {{exefs::Section::kData, 8, exefs::kRelative, "", 4, false},
              {exefs::Section::kData, 16, exefs::kJumpSlot, "import", 0, true}};
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (!vexa::testing::fresh_seed_dirs(argc, argv)) return 2;
  namespace fs = std::filesystem;
  const fs::path out = argv[1];
  int n = 0;
  const auto put = [&](const std::vector<std::uint8_t>& bytes) {
    if (!exefs::write_file((out / ("seed" + std::to_string(n++))).string(), bytes)) std::exit(1);
  };
  const auto sysv = exefs::build_module(spec(exefs::HashStyle::kSysv, true));
  put(exefs::write_nso(sysv));
  put(exefs::write_nso(sysv, exefs::NsoOptions{{false, false, false}}));
  put(exefs::write_nso(exefs::build_module(spec(exefs::HashStyle::kNone, false))));
  put(sysv.memory);
  exefs::ElfOptions sections;
  sections.section_headers = true;
  sections.tls_offset = sysv.layout.user_data;
  sections.tls_memsz = 0x10;
  sections.relro_offset = sysv.layout.data;
  sections.relro_size = 0x10;
  put(exefs::write_elf(sysv, sections));
  put(exefs::write_elf(exefs::build_module(spec(exefs::HashStyle::kGnu, true))));
  exefs::ElfOptions no_dynamic;
  no_dynamic.dynamic = false;
  no_dynamic.section_headers = true;
  put(exefs::write_elf(sysv, no_dynamic));
  return 0;
}
