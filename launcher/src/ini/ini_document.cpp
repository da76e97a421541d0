#include "ini/ini_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "paths/paths.h"
#include "text/text.h"

namespace tsr_launcher::ini {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::optional<std::string> section_of(std::string_view line) {
  auto t = text::trim(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  auto close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return text::ascii_lower(text::trim(t.substr(1, close - 1)));
}

struct KeyLine {
  std::string_view key;  // trimmed
  std::size_t eq;        // index of the first "="
};

std::optional<KeyLine> key_of(std::string_view line) {
  if (section_of(line)) return std::nullopt;
  auto t = text::trim(line);
  if (t.empty() || t.front() == '#' || t.front() == ';' || t.front() == '[') return std::nullopt;
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return KeyLine{text::trim(line.substr(0, eq)), eq};
}

// The raw value after "=" split into leading white space, value text and tail.
struct ValueParts {
  std::string_view lead, value, tail;
};

ValueParts split_value(std::string_view raw) {
  std::size_t b = 0;
  while (b < raw.size() && text::trim(raw.substr(b, 1)).empty()) ++b;
  ValueParts p;
  p.lead = raw.substr(0, b);
  std::string_view r = raw.substr(b);
  if (!r.empty() && r.front() == '"') {
    auto q = r.find('"', 1);
    if (q != std::string_view::npos) {
      p.value = r.substr(0, q + 1);
      p.tail = r.substr(q + 1);
      return p;
    }
  }
  for (std::size_t i = 1; i < r.size(); ++i) {
    if ((r[i] == '#' || r[i] == ';') && is_blank(r[i - 1])) {
      std::size_t e = i;
      while (e > 0 && is_blank(r[e - 1])) --e;
      p.value = r.substr(0, e);
      p.tail = r.substr(e);
      return p;
    }
  }
  std::size_t e = r.size();
  while (e > 0 && text::trim(r.substr(e - 1, 1)).empty()) --e;
  p.value = r.substr(0, e);
  p.tail = r.substr(e);
  return p;
}

std::string value_of(std::string_view line, std::size_t eq) {
  auto v = text::trim(split_value(line.substr(eq + 1)).value);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

std::string value_text(std::string_view v) {
  const bool has_quote = v.find('"') != std::string_view::npos;
  if (has_quote) return std::string(v);
  const bool quote = text::trim(v) != v || v.find(" ;") != std::string_view::npos ||
                     v.find(" #") != std::string_view::npos || v.find("\t;") != std::string_view::npos ||
                     v.find("\t#") != std::string_view::npos;
  return quote ? "\"" + std::string(v) + "\"" : std::string(v);
}

// A name that is written into a header or key line and must read back as itself.
bool usable_name(std::string_view n, bool allow_empty) {
  if (n.empty()) return allow_empty;
  if (text::trim(n) != n || n.front() == ';' || n.front() == '#') return false;
  return n.find_first_of("\r\n=[]") == std::string_view::npos;
}

}  // namespace

IniDocument IniDocument::parse(std::string_view text) {
  IniDocument doc;
  doc.line_end = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  doc.final_line_end = !text.empty() && text.back() == '\n';
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (nl < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    doc.lines.emplace_back(line);
    start = nl + 1;
  }
  return doc;
}

LoadResult load_existing(const std::filesystem::path& path) {
  LoadResult r;
  const std::string shown = path.string();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return r;
    r.error = "cannot read " + shown + ": " + std::strerror(errno);
    return r;
  }
  if (S_ISDIR(st.st_mode)) {
    r.error = "cannot read " + shown + ": " + std::strerror(EISDIR);
    return r;
  }
  // A FIFO or device at the name is not read (nor waited on).
  auto bytes = read_regular_file(path, static_cast<std::size_t>(-1));
  if (!bytes) {
    r.error = "cannot read " + shown + ": " + (S_ISREG(st.st_mode) ? std::strerror(EACCES) : "not a regular file");
    if (S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0) r.error = "cannot read " + shown + ": read failed";
    return r;
  }
  r.doc = IniDocument::parse(text::utf8_lossy(*bytes));
  return r;
}

std::optional<IniDocument> IniDocument::load(const std::filesystem::path& path) { return load_existing(path).doc; }

std::string IniDocument::render() const {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += line_end;
    out += lines[i];
  }
  if (final_line_end) out += line_end;
  return out;
}

std::optional<std::size_t> IniDocument::find_key(std::string_view section, std::string_view key) const {
  const std::string want_section = text::ascii_lower(section), want_key = text::ascii_lower(key);
  std::string current;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto s = section_of(lines[i])) {
      current = *s;
      continue;
    }
    if (current != want_section) continue;
    if (auto k = key_of(lines[i]); k && text::ascii_lower(k->key) == want_key) found = i;
  }
  return found;
}

std::optional<std::string> IniDocument::get(std::string_view section, std::string_view key) const {
  auto i = find_key(section, key);
  if (!i) return std::nullopt;
  return value_of(lines[*i], key_of(lines[*i])->eq);
}

std::optional<std::string> IniDocument::set(std::string_view section, std::string_view key, std::string_view value) {
  if (!usable_name(section, true) || !usable_name(key, false))
    return "not a settings key: [" + std::string(section) + "] " + std::string(key);
  std::string v;
  for (char c : value)
    if (c != '\r' && c != '\n') v += c;
  const std::string written = value_text(v);

  std::string line;
  std::optional<std::size_t> at = find_key(section, key);
  if (at) {
    const std::string& old = lines[*at];
    const std::size_t eq = key_of(old)->eq;
    const ValueParts p = split_value(std::string_view(old).substr(eq + 1));
    line = old.substr(0, eq + 1) + std::string(p.lead) + written + std::string(p.tail);
  } else {
    line = std::string(key) + " = " + written;
  }
  if (auto k = key_of(line); !k || value_of(line, k->eq) != v) return "this value cannot be stored: " + v;

  if (at) {
    lines[*at] = std::move(line);
    return std::nullopt;
  }
  const std::string want = text::ascii_lower(section);
  std::optional<std::size_t> after;
  std::string current;
  bool in_section = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto s = section_of(lines[i])) {
      current = *s;
      in_section = current == want;
      if (in_section) after = i;
      continue;
    }
    if (in_section && !text::trim(lines[i]).empty()) after = i;
  }
  if (after) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*after + 1), std::move(line));
    return std::nullopt;
  }
  if (!lines.empty() && !text::trim(lines.back()).empty()) lines.emplace_back();
  lines.push_back("[" + std::string(section) + "]");
  lines.push_back(std::move(line));
  return std::nullopt;
}

std::map<std::string, std::string> read_ini_values(const std::optional<IniDocument>& doc) {
  std::map<std::string, std::string> out;
  if (!doc) return out;
  std::string current;
  for (const auto& l : doc->lines) {
    if (auto s = section_of(l)) {
      current = *s;
      continue;
    }
    if (current.empty()) continue;
    if (auto k = key_of(l)) out[current + "." + text::ascii_lower(k->key)] = value_of(l, k->eq);
  }
  return out;
}

}  // namespace tsr_launcher::ini
