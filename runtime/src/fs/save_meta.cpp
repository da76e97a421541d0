// The meta file's text format, apart from where the file lives.

#include <cstdlib>
#include <sstream>

#include "fs/save_data.h"

namespace vexa::services::fs {

SaveMeta parse_save_meta(const std::string& text) {
  SaveMeta meta;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // A file from a system with CR LF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    meta.loaded = true;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "size")
      meta.size = std::strtoll(value.c_str(), nullptr, 10);
    else if (key == "journal")
      meta.journal = std::strtoll(value.c_str(), nullptr, 10);
    else if (key == "owner")
      meta.owner = std::strtoull(value.c_str(), nullptr, 16);
    else if (key == "attr")
      meta.attr = value;
  }
  return meta;
}

std::array<std::uint8_t, kSaveAttributeSize> decode_save_attribute(const std::string& attr) {
  std::array<std::uint8_t, kSaveAttributeSize> out{};
  for (std::size_t i = 0; i < out.size() && 2 * i < attr.size(); ++i) {
    const std::string pair = attr.substr(2 * i, 2);
    out[i] = static_cast<std::uint8_t>(std::strtoul(pair.c_str(), nullptr, 16));
  }
  return out;
}

}  // namespace vexa::services::fs
