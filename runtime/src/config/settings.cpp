#include "config/settings.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "config/ini_rewrite.h"
#include "config/log.h"

namespace vexa::config {
namespace {

struct AccessRecord {
  std::string section;
  std::string key;
  std::string value;
  std::string origin;
};

struct Store {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> values;
  std::string path;
  std::map<std::string, AccessRecord> access;
};

Store& store() {
  static Store* s = new Store();  // outlives every static destructor that may still read settings
  return *s;
}

// Serialises write_values: every writer goes through the same ".tmp" name.
std::mutex& write_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

const char* nz(const char* s) { return s ? s : ""; }

bool is_blank(unsigned char c) { return (c >= 9 && c <= 13) || c == 32; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string composite(std::string_view section, std::string_view key) {
  std::string out = fold(trim(section));
  out.push_back('\x1f');
  out += fold(trim(key));
  return out;
}

// The value of a key line, from everything after its first '='.
std::string parse_value(std::string_view raw) {
  size_t i = 0;
  while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
  if (i < raw.size() && raw[i] == '"') {
    size_t close = raw.find('"', i + 1);
    if (close != std::string_view::npos) return std::string(raw.substr(i + 1, close - i - 1));
    return std::string(trim(raw.substr(i + 1)));
  }
  for (size_t p = 1; p < raw.size(); ++p) {
    if ((raw[p] == ';' || raw[p] == '#') && is_blank(static_cast<unsigned char>(raw[p - 1]))) {
      return std::string(trim(raw.substr(0, p)));
    }
  }
  return std::string(trim(raw));
}

std::unordered_map<std::string, std::string> parse_text_impl(std::string_view text) {
  std::unordered_map<std::string, std::string> out;
  // Editors on the host like to save with a byte-order mark; without this the
  // first section header would be lost.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string section;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw_line =
        nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::string_view line = trim(raw_line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close != std::string_view::npos) section = fold(trim(line.substr(1, close - 1)));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = fold(trim(line.substr(0, eq)));
    if (key.empty()) continue;
    std::string k = section;
    k.push_back('\x1f');
    k += key;
    out[std::move(k)] = parse_value(line.substr(eq + 1));
  }
  return out;
}

std::string read_file(const std::string& path, bool& ok) {
  std::string text;
  ok = false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) text.clear();
  return text;
}

// The current text of the file write_values edits. Only a file that does not
// exist counts as empty: anything else that stops the read would otherwise
// replace the player's file with the one key being written.
bool read_for_rewrite(const std::string& path, std::string& text, std::string& why) {
  errno = 0;
  bool ok = false;
  text = read_file(path, ok);
  if (ok) return true;
  const int err = errno;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    text.clear();
    return true;
  }
  why = "cannot read " + path + ": " + std::strerror(err != 0 ? err : EIO);
  return false;
}

// Names as an error message shows them: line breaks and other control bytes
// escaped, so the message stays one line.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 32 || c == 127) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A section or key name the file format can hold as written: one that cannot
// end its line or header early, or read back as a comment or a header.
bool writable_name(std::string_view name) {
  if (name.find_first_of("]=\r\n") != std::string_view::npos) return false;
  std::string_view t = trim(name);
  // A leading byte-order mark would vanish on reading at the file's start.
  return t.empty() || (t.front() != '[' && t.front() != ';' && t.front() != '#' && t.substr(0, 3) != "\xEF\xBB\xBF");
}

bool needs_quotes(const std::string& v) {
  if (v.empty()) return false;
  if (is_blank(static_cast<unsigned char>(v.front())) || is_blank(static_cast<unsigned char>(v.back())) ||
      v.front() == '"' || v.front() == ';' || v.front() == '#')
    return true;
  if (v.size() >= 2) {
    for (size_t p = 1; p < v.size(); ++p)
      if ((v[p] == ';' || v[p] == '#') && is_blank(static_cast<unsigned char>(v[p - 1]))) return true;
  }
  return false;
}

std::string fmt_g(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

std::unordered_map<std::string, std::string> parse_settings_text(std::string_view text) {
  return parse_text_impl(text);
}

std::string make_key(const char* section, const char* key) { return composite(nz(section), nz(key)); }

std::string env_name(const char* section, const char* key) {
  std::string name = "VEXA_";
  std::string_view sec = nz(section);
  if (!sec.empty()) {
    name += sec;
    name.push_back('_');
  }
  name += nz(key);
  for (size_t i = 5; i < name.size(); ++i) {
    char& c = name[i];
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      c = '_';
  }
  return name;
}

bool load(const char* path) {
  Store& s = store();
  {
    std::lock_guard lock(s.mutex);
    s.path = nz(path);
  }
  bool ok = false;
  std::string text;
  if (path && *path) text = read_file(path, ok);
  if (!ok) {
    clear();
    return false;
  }
  load_text(text);
  return true;
}

void load_text(std::string_view text) {
  auto parsed = parse_text_impl(text);
  Store& s = store();
  std::lock_guard lock(s.mutex);
  s.values = std::move(parsed);
}

void clear() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  s.values.clear();
}

std::string ini_path() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  return s.path;
}

namespace {
std::atomic<EnvSource> g_env_source{nullptr};
}  // namespace

void set_env_source(EnvSource source) { g_env_source.store(source); }

Lookup lookup(const char* section, const char* key) {
  Lookup result;
  std::string env = env_name(section, key);
  std::string value;
  const EnvSource source = g_env_source.load();
  const int answer = source ? source(env.c_str(), value) : -1;
  if (answer == 1) {
    result.set = true;
    result.value = std::move(value);
    result.origin = kOriginEnv;
    return result;
  }
  const char* v = answer == 0 ? nullptr : std::getenv(env.c_str());
  if (v) {
    result.set = true;
    result.value = v;
    result.origin = kOriginEnv;
    return result;
  }
  std::string k = make_key(section, key);
  Store& s = store();
  std::lock_guard lock(s.mutex);
  auto it = s.values.find(k);
  if (it != s.values.end()) {
    result.set = true;
    result.value = it->second;
    result.origin = kOriginIni;
  }
  return result;
}

void note_access(const char* section, const char* key, const std::string& value, const char* origin) {
  std::string k = make_key(section, key);
  Store& s = store();
  std::lock_guard lock(s.mutex);
  s.access[k] = AccessRecord{nz(section), nz(key), value, nz(origin)};
}

bool parse_int(std::string_view text, std::int64_t& out) {
  std::string_view t = trim(text);
  bool neg = false;
  if (!t.empty() && t.front() == '-') {
    neg = true;
    t.remove_prefix(1);
  }
  unsigned base = 10;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty()) return false;
  std::uint64_t mag = 0;
  for (char c : t) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    if (mag > (UINT64_MAX - d) / base) return false;
    mag = mag * base + d;
  }
  constexpr std::uint64_t kMax = 9223372036854775807ull;
  if (neg) {
    if (mag > kMax + 1) return false;
    out = mag == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
  } else {
    if (mag > kMax) return false;
    out = static_cast<std::int64_t>(mag);
  }
  return true;
}

bool parse_float(std::string_view text, double& out) {
  std::string t(trim(text));
  if (t.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return false;
  out = v;
  return true;
}

bool parse_bool(std::string_view text, bool& out) {
  std::string t = fold(trim(text));
  if (t == "1" || t == "on" || t == "yes" || t == "true") {
    out = true;
    return true;
  }
  if (t == "0" || t == "no" || t == "off" || t == "false") {
    out = false;
    return true;
  }
  return false;
}

std::string get_string(const char* section, const char* key, const char* def) {
  Lookup l = lookup(section, key);
  std::string result = l.set ? l.value : std::string(nz(def));
  note_access(section, key, result, l.origin);
  return result;
}

std::int64_t get_int(const char* section, const char* key, std::int64_t def) {
  Lookup l = lookup(section, key);
  std::int64_t result = def;
  if (l.set && !parse_int(l.value, result)) result = def;
  note_access(section, key, std::to_string(result), l.origin);
  return result;
}

double get_float(const char* section, const char* key, double def) {
  Lookup l = lookup(section, key);
  double result = def;
  if (l.set && !parse_float(l.value, result)) result = def;
  note_access(section, key, fmt_g(result), l.origin);
  return result;
}

bool get_bool(const char* section, const char* key, bool def) {
  Lookup l = lookup(section, key);
  bool result = def;
  if (l.set && !parse_bool(l.value, result)) result = def;
  note_access(section, key, result ? "true" : "false", l.origin);
  return result;
}

bool has(const char* section, const char* key) {
  Lookup l = lookup(section, key);
  note_access(section, key, l.set ? l.value : std::string(), l.origin);
  return l.set;
}

const char* origin(const char* section, const char* key) {
  Lookup l = lookup(section, key);
  note_access(section, key, l.set ? l.value : std::string(), l.origin);
  return l.origin;
}

void set(const char* section, const char* key, const char* value) {
  std::string k = make_key(section, key);
  Store& s = store();
  std::lock_guard lock(s.mutex);
  s.values[std::move(k)] = nz(value);
}

bool write_values(const char* section, const char* key, const std::string& value, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  std::lock_guard write_lock(write_mutex());
  std::string path = ini_path();
  if (path.empty()) return fail("no ini file in use");

  const std::string where = std::string("cannot write [") + printable(nz(section)) + "] " + printable(nz(key)) + ": ";
  if (!writable_name(nz(section)))
    return fail(where + "a section name cannot hold ']', '=' or a line break, nor start with '[', ';' or '#'");
  if (trim(nz(key)).empty()) return fail(where + "the key name is empty");
  if (!writable_name(nz(key)))
    return fail(where + "a key name cannot hold ']', '=' or a line break, nor start with '[', ';', '#' or a byte-order mark");
  // The file format has no escapes: such a value would come back different
  // or spill into further lines of the file.
  if (value.find_first_of("\"\r\n") != std::string::npos)
    return fail(where + "the value holds a double quote or a line break, which the settings file cannot store");

  std::string text = needs_quotes(value) ? "\"" + value + "\"" : value;
  std::string current, why;
  if (!read_for_rewrite(path, current, why)) return fail(why);
  std::string edit;
  if (*nz(section)) edit += std::string("[") + section + "]\n";
  edit += std::string(nz(key)) + " = " + text + "\n";
  std::string merged = ini_rewrite(current, edit, {});

  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return fail("cannot write " + tmp);
  bool wrote = std::fwrite(merged.data(), 1, merged.size(), f) == merged.size();
  wrote = (std::fflush(f) == 0) && wrote;
  wrote = (std::fclose(f) == 0) && wrote;
  if (!wrote) {
    std::remove(tmp.c_str());
    return fail("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    std::remove(tmp.c_str());
    return fail("cannot replace " + path + ": " + std::strerror(err));
  }
  set(section, key, value.c_str());
  return true;
}

void dump() {
  std::vector<AccessRecord> records;
  {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    records.reserve(s.access.size());
    for (const auto& [k, r] : s.access) records.push_back(r);
  }
  for (const auto& r : records) {
    if (r.section.empty())
      log::message(log::kInfo, "config", "%s = %s (%s)", r.key.c_str(), r.value.c_str(), r.origin.c_str());
    else
      log::message(log::kInfo, "config", "[%s] %s = %s (%s)", r.section.c_str(), r.key.c_str(), r.value.c_str(),
                   r.origin.c_str());
  }
}

}  // namespace vexa::config
