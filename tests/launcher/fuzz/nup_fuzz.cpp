// Fuzz target of the .nup reader and unpacker: any bytes as a package are
// read, listed, sized and, when small, unpacked into a scratch folder, and
// nothing may land outside it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gamefiles/nup_format.h"
#include "gamefiles/nup_import.h"

namespace fs = std::filesystem;
namespace nup = tsr_launcher::nup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("nup", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  auto read = nup::read_nup_index(fd);
  if (read.index() == 0) {
    const nup::Index& index = std::get<0>(read);
    static const fs::path scratch = fs::temp_directory_path() / ("tsr-nup-fuzz-" + std::to_string(::getpid()));
    const fs::path root = scratch / "R";
    auto listed = nup::list_nup_content(index, root);
    if (listed.index() == 0) {
      std::vector<bool> counted;
      std::uint64_t total = 0;
      for (const auto& e : std::get<0>(listed).entries) total += nup::nup_folder_size(index, e.folder, 0, counted);
      if (total <= (1u << 20)) {
        nup::UnpackContext ctx;
        ctx.total = total;
        ctx.index = &index;
        ctx.fd = fd;
        for (const auto& e : std::get<0>(listed).entries)
          if (nup::extract_nup_files(ctx, e.folder, e.destination, 0)) break;
        // Only R may have been written below the scratch folder.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(scratch, ec))
          if (entry.path() != root) std::abort();
        fs::remove_all(scratch, ec);
      }
    }
  }
  ::close(fd);
  return 0;
}
