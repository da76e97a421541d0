// A line-keeping ini document: the launcher's settings editor changes single
// keys and leaves every other line, comment and line ending as it was.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsr_launcher::ini {

struct IniDocument {
  std::vector<std::string> lines;  // without their line ends
  std::string line_end = "\r\n";
  bool final_line_end = true;

  static IniDocument parse(std::string_view text);
  // Nothing when the file cannot be read.
  static std::optional<IniDocument> load(const std::filesystem::path& path);

  std::string render() const;
  std::optional<std::size_t> find_key(std::string_view section, std::string_view key) const;
  std::optional<std::string> get(std::string_view section, std::string_view key) const;
  // Rewrites the key's value in place (spacing and comment kept) or adds the
  // key (and its section). Refuses, leaving the document as it was, a name
  // that would not read back as one key, or a value `get` would not return
  // unchanged; the answer is the refusal's text.
  std::optional<std::string> set(std::string_view section, std::string_view key, std::string_view value);
};

// What loading an existing settings file gave: missing (neither set), the
// document, or why a file that is there could not be read.
struct LoadResult {
  std::optional<IniDocument> doc;
  std::optional<std::string> error;  // "cannot read <path>: <error>"
};
LoadResult load_existing(const std::filesystem::path& path);

// "section.key" (both lowered) to value, for keys under a named section.
std::map<std::string, std::string> read_ini_values(const std::optional<IniDocument>& doc);

}  // namespace tsr_launcher::ini
