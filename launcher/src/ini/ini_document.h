// A line-keeping ini document: the launcher's settings editor changes single
// keys and leaves every other line, comment and line ending as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsr_launcher::ini {

struct Document {
  std::vector<std::string> lines;
  std::string line_ending = "\r\n";
  bool ends_with_line_ending = true;
};

Document parse(std::string_view bytes);
// Nothing when the file cannot be read.
std::optional<Document> read_document(const std::filesystem::path& path);
// Rewrites an existing key line in place, or adds the key (and its section).
void set(Document& doc, std::string_view section, std::string_view key, std::string_view value);
std::string render(const Document& doc);

}  // namespace tsr_launcher::ini
