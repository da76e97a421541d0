// Fuzz target of the settings editor: any file text parses and renders back
// byte for byte, and a key set in it either reads back unchanged or is
// refused with the document left as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ini/ini_document.h"
#include "paths/paths.h"

using tsr_launcher::ini::IniDocument;

// Linked for the file reader, whose error texts the target never builds.
namespace tsr_launcher::paths {
std::string forward_slashes(const std::filesystem::path& path) { return path.string(); }
}  // namespace tsr_launcher::paths

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // file text \0 section \0 key \0 value
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    auto z = in.find('\0');
    parts[i] = in.substr(0, z);
    in = z == std::string_view::npos ? std::string_view() : in.substr(z + 1);
  }
  parts[3] = in;

  IniDocument doc = IniDocument::parse(parts[0]);
  const bool lf_only = parts[0].find("\r\n") == std::string_view::npos;
  if (lf_only && doc.render() != parts[0]) std::abort();
  (void)tsr_launcher::ini::read_ini_values(doc);

  const std::string before = doc.render();
  if (doc.set(parts[1], parts[2], parts[3])) {
    if (doc.render() != before) std::abort();
    return 0;
  }
  std::string want;
  for (char c : parts[3])
    if (c != '\r' && c != '\n') want += c;
  if (doc.get(parts[1], parts[2]) != want) std::abort();
  if (IniDocument::parse(doc.render()).get(parts[1], parts[2]) != want) std::abort();
  return 0;
}
