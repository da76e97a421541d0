// libFuzzer target for the texts the game hands the services: log packets
// (split on a separator, sent to one logger state) and the software
// keyboard's UTF-16 and UTF-8 conversions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/support/fuzz_log.h"
#include "services/am/library_applets.h"
#include "services/logfault/logfault.h"

using namespace vexa::services;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = (vexa::testing::quiet_runtime_log(), true);
  (void)quiet;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  if (mode & 1) {
    LoggerState state;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    while (at <= all.size()) {
      std::size_t end = all.find("\xFE\xFE", at);
      if (end == std::string_view::npos) end = all.size();
      handle_log_packet(state, data + at, end - at);
      at = end + 2;
    }
    if (state.text.size() > 5000) std::abort();
  } else {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::u16string units = utf8_to_utf16(text);
    // A UTF-16 text survives a trip through UTF-8 unchanged.
    if (utf8_to_utf16(utf16_to_utf8(units)) != units) std::abort();
    const std::vector<std::uint8_t> storage(data, data + size);
    const std::size_t offset = mode >> 1;
    const std::string read = read_utf16_text(storage, offset, size);
    for (const char c : read)
      if (static_cast<std::uint8_t>(c) < 32 && c != '\n') std::abort();
  }
  return 0;
}
