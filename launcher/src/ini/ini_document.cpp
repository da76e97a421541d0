#include "ini/ini_document.h"

#include <limits>

#include "paths/paths.h"
#include "text/text.h"

namespace tsr_launcher::ini {
namespace {

// The section name of a "[name]" line, else nothing.
std::optional<std::string_view> section_of(std::string_view line) {
  auto t = text::trim(line);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return text::trim(t.substr(1, t.size() - 2));
  return std::nullopt;
}

std::optional<std::string_view> key_of(std::string_view line) {
  auto t = text::trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '#') return std::nullopt;
  auto eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return text::trim(t.substr(0, eq));
}

}  // namespace

Document parse(std::string_view bytes) {
  const std::string s = text::utf8_lossy(bytes);
  Document doc;
  doc.line_ending = s.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  doc.ends_with_line_ending = !s.empty() && s.back() == '\n';
  std::size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    std::string line = s.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    doc.lines.push_back(std::move(line));
    start = nl + 1;
  }
  return doc;
}

std::optional<Document> read_document(const std::filesystem::path& path) {
  // A FIFO or device at the name is not read (nor waited on).
  auto bytes = read_regular_file(path, std::numeric_limits<std::size_t>::max());
  if (!bytes) return std::nullopt;
  return parse(*bytes);
}

void set(Document& doc, std::string_view section, std::string_view key, std::string_view value) {
  std::string v;
  for (char c : value)
    if (c != '\r' && c != '\n') v += c;
  const std::string line = std::string(key) + " = " + v;

  std::optional<std::size_t> header;
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    auto s = section_of(doc.lines[i]);
    if (s && *s == section) {
      header = i;
      break;
    }
  }
  if (!header) {
    if (!doc.lines.empty() && !text::trim(doc.lines.back()).empty()) doc.lines.emplace_back();
    doc.lines.push_back("[" + std::string(section) + "]");
    doc.lines.push_back(line);
    return;
  }
  std::size_t last_content = *header;
  for (std::size_t i = *header + 1; i < doc.lines.size() && !section_of(doc.lines[i]); ++i) {
    if (auto k = key_of(doc.lines[i]); k && *k == key) {
      doc.lines[i] = line;
      return;
    }
    if (!text::trim(doc.lines[i]).empty()) last_content = i;
  }
  doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(last_content + 1), line);
}

std::string render(const Document& doc) {
  std::string out;
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    if (i) out += doc.line_ending;
    out += doc.lines[i];
  }
  if (doc.ends_with_line_ending && !doc.lines.empty()) out += doc.line_ending;
  return out;
}

}  // namespace tsr_launcher::ini
