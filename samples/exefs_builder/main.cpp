// exefs_builder: writes one module file (NSO, or ELF with --elf) from a few
// command-line switches, and prints where its symbols landed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "exefs_builder.h"

namespace {

void usage() {
  std::fputs(
      "usage: exefs_builder --out FILE [options]\n"
      "  --elf                 write an AArch64 ELF image instead of an NSO\n"
      "  --text-size N         bytes of code (filled with RET instructions)\n"
      "  --ro-size N           bytes of read-only data\n"
      "  --data-size N         bytes of data\n"
      "  --bss N               bytes of bss\n"
      "  --func NAME=OFF[:SZ]  global function at OFF in the code\n"
      "  --object NAME=OFF[:SZ] global object at OFF in the data\n"
      "  --import NAME         undefined symbol with a GLOB_DAT slot appended to the data\n"
      "  --build-id HEX        module id (up to 64 hex digits)\n"
      "  --hash sysv|gnu|both|none   symbol hash tables (default sysv)\n"
      "  --no-mod0             no MOD0 header and no dynamic section\n"
      "  --uncompressed        store NSO segments without LZ4\n",
      stderr);
}

bool parse_number(const char* text, std::uint64_t& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 0);
  return errno == 0 && end != text && *end == '\0';
}

// NAME=OFF[:SZ]
bool parse_symbol(const std::string& arg, exefs::SymbolSpec& s) {
  const auto eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  s.name = arg.substr(0, eq);
  std::string rest = arg.substr(eq + 1);
  std::string size_text;
  if (const auto colon = rest.find(':'); colon != std::string::npos) {
    size_text = rest.substr(colon + 1);
    rest.resize(colon);
  }
  if (!parse_number(rest.c_str(), s.offset)) return false;
  return size_text.empty() || parse_number(size_text.c_str(), s.size);
}

}  // namespace

int main(int argc, char** argv) {
  exefs::ModuleSpec spec;
  exefs::NsoOptions nso;
  std::string out;
  bool elf = false;
  std::uint64_t text_size = 0, ro_size = 0, data_size = 0, bss = 0;
  std::vector<std::string> imports;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "exefs_builder: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    const auto number = [&](std::uint64_t& n) {
      const char* v = value();
      if (!parse_number(v, n)) {
        std::fprintf(stderr, "exefs_builder: %s: not a number: %s\n", a.c_str(), v);
        std::exit(2);
      }
    };
    if (a == "--out") out = value();
    else if (a == "--elf") elf = true;
    else if (a == "--text-size") number(text_size);
    else if (a == "--ro-size") number(ro_size);
    else if (a == "--data-size") number(data_size);
    else if (a == "--bss") number(bss);
    else if (a == "--func" || a == "--object") {
      exefs::SymbolSpec s;
      if (!parse_symbol(value(), s)) {
        std::fprintf(stderr, "exefs_builder: %s wants NAME=OFFSET[:SIZE]\n", a.c_str());
        return 2;
      }
      if (a == "--object") {
        s.section = exefs::Section::kData;
        s.type = exefs::kObject;
      }
      spec.symbols.push_back(s);
    } else if (a == "--import") imports.push_back(value());
    else if (a == "--build-id") {
      const std::string hex = value();
      if (hex.size() > 64 || hex.size() % 2) {
        std::fputs("exefs_builder: --build-id wants an even number of hex digits, at most 64\n", stderr);
        return 2;
      }
      for (std::size_t k = 0; k < hex.size(); k += 2) {
        std::uint64_t byte;
        if (!parse_number(("0x" + hex.substr(k, 2)).c_str(), byte)) {
          std::fputs("exefs_builder: --build-id is not hexadecimal\n", stderr);
          return 2;
        }
        spec.build_id[k / 2] = static_cast<std::uint8_t>(byte);
      }
    } else if (a == "--hash") {
      const std::string h = value();
      if (h == "sysv") spec.hash = exefs::HashStyle::kSysv;
      else if (h == "gnu") spec.hash = exefs::HashStyle::kGnu;
      else if (h == "both") spec.hash = exefs::HashStyle::kBoth;
      else if (h == "none") spec.hash = exefs::HashStyle::kNone;
      else {
        std::fprintf(stderr, "exefs_builder: unknown hash style %s\n", h.c_str());
        return 2;
      }
    } else if (a == "--no-mod0") spec.mod0 = false;
    else if (a == "--uncompressed") nso.compress[0] = nso.compress[1] = nso.compress[2] = false;
    else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "exefs_builder: unknown switch %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  if (out.empty()) {
    usage();
    return 2;
  }
  if (text_size > 0x10000000 || ro_size > 0x10000000 || data_size > 0x10000000 || bss > 0xFFFFFFFF) {
    std::fputs("exefs_builder: sizes are limited to 256 MiB (bss to 4 GiB)\n", stderr);
    return 2;
  }

  spec.text.resize(text_size & ~3ull);
  for (std::size_t k = 0; k + 4 <= spec.text.size(); k += 4) {
    const std::uint32_t ret = 0xD65F03C0;
    std::memcpy(spec.text.data() + k, &ret, 4);
  }
  spec.ro.assign(ro_size, 0);
  spec.data.assign(data_size, 0);
  spec.bss = static_cast<std::uint32_t>(bss);
  for (const std::string& name : imports) {
    const std::uint64_t slot = spec.data.size();
    spec.data.resize(slot + 8, 0);
    spec.symbols.push_back({name, exefs::Section::kUndefined, 0, 0, exefs::kNoType, exefs::kGlobal});
    spec.relocs.push_back({exefs::Section::kData, slot, exefs::kGlobDat, name, 0, false});
  }

  exefs::ModuleImage image;
  try {
    image = exefs::build_module(spec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exefs_builder: %s\n", e.what());
    return 1;
  }
  const auto bytes = elf ? exefs::write_elf(image) : exefs::write_nso(image, nso);
  if (!exefs::write_file(out, bytes)) {
    std::fprintf(stderr, "exefs_builder: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  for (const exefs::SymbolSpec& s : spec.symbols) {
    if (s.section == exefs::Section::kUndefined) continue;
    std::printf("%s 0x%llx\n", s.name.c_str(),
                static_cast<unsigned long long>(image.layout.offset_of(s.section, s.offset)));
  }
  return 0;
}
