// Writes the sample title's ExeFS folder (main, sdk, rtld as NSO files) from
// the module specs tsr.exe is built from.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "sample_modules.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tsr_sample_exefs OUTPUT_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (int id = 0; id < tsr_sample::kModuleCount; ++id) {
    const auto module = static_cast<tsr_sample::ModuleId>(id);
    const std::string path = dir + "/" + tsr_sample::kModules[id].file;
    const exefs::ModuleImage image = exefs::build_module(tsr_sample::module_spec(module));
    if (!exefs::write_file(path, exefs::write_nso(image))) {
      std::fprintf(stderr, "tsr_sample_exefs: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  return 0;
}
