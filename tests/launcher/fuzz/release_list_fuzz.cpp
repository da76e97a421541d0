// libFuzzer target for the release service's answer: the release list, the
// version texts and the package file name check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "update/self_update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto record = tsr_launcher::update::releases_from_answer(text, "tarnwick/tsr-ns2-recomp", "0.1.5");
  if (record.index() == 0) {
    const auto& latest = std::get<0>(record)["latest"];
    // A digest is kept only as lowercase text after "sha256:".
    const std::string sha = latest["sha256"].get<std::string>();
    for (char c : sha)
      if (c >= 'A' && c <= 'Z') std::abort();
    (void)tsr_launcher::update::usable_asset_name(latest["asset_name"].get<std::string>());
  }
  (void)tsr_launcher::update::parse_version(text);
  return 0;
}
