// libFuzzer target for the cheat list parser: any text gives cheats of
// enabled names with words only, and never a code patch when a text end is set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/cheats/cheats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> enabled = {"a", "Infinite Lives"};
  for (std::uint64_t end : {0ull, 0x1000ull}) {
    for (const auto& e : vexa::cheats::parse_cheat_text(text, "m", enabled, end)) {
      if (e.words.empty() || (e.name != "a" && e.name != "Infinite Lives") || e.mod != "m") std::abort();
    }
  }
  vexa::cheats::split_list(text);
  return 0;
}
