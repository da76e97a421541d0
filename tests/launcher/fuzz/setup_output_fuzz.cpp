// Fuzz target of what the set-up engine hands the launcher: any bytes as an
// output line and as status.json.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "setup/engine_output.h"

namespace setup = tsr_launcher::setup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string line = setup::clean_output_line(bytes);
  const auto effect = setup::read_output_line(line);
  // A progress message is the line's own text or the fixed one.
  if (effect.progress && effect.progress->message != "Setting up..." &&
      line.find(effect.progress->message) == std::string::npos)
    std::abort();
  if (effect.error && effect.error->size() > line.size()) std::abort();
  (void)setup::parse_setup_status(bytes);
  return 0;
}
