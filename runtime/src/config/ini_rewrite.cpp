#include "config/ini_rewrite.h"

#include <algorithm>
#include <map>
#include <optional>

namespace vexa::config {
namespace {

// The same blanks as the settings reader: bytes 9 to 13 and 32.
bool blank(char c) { return (c >= 9 && c <= 13) || c == ' '; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

enum class Kind { Header, Key, Plain };

struct Classified {
  Kind kind = Kind::Plain;
  std::string name;  // section name (header) or lower-cased key (key line)
};

Classified classify(std::string_view line) {
  std::string_view t = trim(line);
  if (!t.empty() && t.front() == '[') {
    size_t close = t.find(']');
    if (close != std::string_view::npos) return {Kind::Header, lower(trim(t.substr(1, close - 1)))};
  }
  if (t.empty() || t.front() == '#' || t.front() == ';' || t.front() == '[') return {};
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string key = lower(trim(line.substr(0, eq)));
  if (key.empty()) return {};
  return {Kind::Key, std::move(key)};
}

struct KeyEntry {
  std::string text;
  std::string value;
  bool written = false;
};

struct Section {
  std::string header;
  std::vector<std::string> key_order;
  std::map<std::string, KeyEntry> keys;
  std::vector<std::string> lines;
  bool written = false;
};

std::string rebuild_key_line(std::string_view line, std::string_view value) {
  size_t eq = line.find('=');
  std::string_view prefix = line.substr(0, eq + 1);
  std::string_view part = line.substr(eq + 1);
  size_t lead_len = 0;
  while (lead_len < part.size() && (part[lead_len] == ' ' || part[lead_len] == '\t')) ++lead_len;
  std::string_view lead = lead_len == part.size() ? std::string_view(" ") : part.substr(0, lead_len);

  std::string_view comment;
  std::optional<size_t> start = 1;
  // The blanks before a comment belong to it, back to where the value
  // begins (after the closing quote of a quoted value).
  size_t floor = lead_len;
  if (lead_len < part.size() && part[lead_len] == '"') {
    size_t close = part.find('"', lead_len + 1);
    if (close == std::string_view::npos || close + 1 >= part.size())
      start.reset();
    else
      start = floor = close + 1;
  }
  if (start) {
    for (size_t p = std::max<size_t>(*start, 1); p < part.size(); ++p) {
      if ((part[p] == ';' || part[p] == '#') && blank(part[p - 1])) {
        size_t j = p;
        while (j > floor && blank(part[j - 1])) --j;
        comment = part.substr(j);
        break;
      }
    }
  }
  std::string out(prefix);
  out += lead;
  out += value;
  // A comment that stood right after the '=' lead (an empty old value) needs
  // a blank before it, or it would become part of the new value.
  if (!comment.empty() && !value.empty() && !blank(comment.front())) out += ' ';
  out += comment;
  return out;
}

}  // namespace

std::string ini_rewrite(std::string_view old_text, std::string_view new_text,
                        const std::vector<std::string>& replaced) {
  if (trim(old_text).empty()) return std::string(new_text);

  auto is_replaced = [&](const std::string& name) {
    return std::find(replaced.begin(), replaced.end(), name) != replaced.end();
  };

  // The new text, as section records.
  std::map<std::string, Section> sections;
  std::vector<std::string> order;
  auto section_for = [&](const std::string& name) -> Section& {
    auto [it, inserted] = sections.try_emplace(name);
    if (inserted) order.push_back(name);
    return it->second;
  };
  {
    std::string current;
    for (std::string_view line : split_lines(new_text)) {
      Classified c = classify(line);
      if (c.kind == Kind::Header) {
        current = c.name;
        section_for(current).header = std::string(trim(line));
        continue;
      }
      if (trim(line).empty()) continue;
      Section& sec = section_for(current);
      sec.lines.emplace_back(line);
      if (c.kind == Kind::Key) {
        size_t eq = line.find('=');
        auto [it, inserted] = sec.keys.try_emplace(c.name);
        if (inserted) sec.key_order.push_back(c.name);
        it->second.text = std::string(trim(line.substr(0, eq)));
        it->second.value = std::string(trim(line.substr(eq + 1)));
      }
    }
  }

  const std::string_view eol =
      old_text.size() >= 2 && old_text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

  const std::vector<std::string_view> old_lines = split_lines(old_text);
  std::vector<Classified> kinds;
  kinds.reserve(old_lines.size());
  std::map<std::string, size_t> last_line;
  {
    std::string current;
    for (size_t i = 0; i < old_lines.size(); ++i) {
      // The reader passes over a byte-order mark; so must the line's kind.
      std::string_view line = old_lines[i];
      if (i == 0 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
      kinds.push_back(classify(line));
      if (kinds[i].kind == Kind::Header) current = kinds[i].name;
      if (kinds[i].kind != Kind::Plain) last_line[current] = i;
    }
  }

  std::string out;
  auto write = [&](std::string_view text) {
    out += text;
    out += eol;
  };
  auto write_pending_keys = [&](Section& sec) {
    for (const std::string& k : sec.key_order) {
      KeyEntry& e = sec.keys[k];
      if (e.written) continue;
      write(e.text + " = " + e.value);
      e.written = true;
    }
  };
  auto find = [&](const std::string& name) -> Section* {
    auto it = sections.find(name);
    return it == sections.end() ? nullptr : &it->second;
  };

  std::string current;
  bool skipping = false;
  bool seen_header = false;
  for (size_t i = 0; i < old_lines.size(); ++i) {
    std::string_view line = old_lines[i];
    const Classified& c = kinds[i];
    if (c.kind == Kind::Header) {
      // Keys of the unnamed section must stand before the first header, or a
      // reader files them under the section above them.
      if (!seen_header) {
        seen_header = true;
        Section* top = find("");
        if (top && !is_replaced("")) {
          const bool pending =
              std::any_of(top->keys.begin(), top->keys.end(), [](const auto& kv) { return !kv.second.written; });
          if (pending) {
            // A byte-order mark stays the file's first bytes.
            if (i == 0 && line.substr(0, 3) == "\xEF\xBB\xBF") {
              out += line.substr(0, 3);
              line.remove_prefix(3);
            }
            write_pending_keys(*top);
            if (!trim(line).empty()) out += eol;
          }
        }
      }
      current = c.name;
      write(line);
      if (is_replaced(current)) {
        Section* sec = find(current);
        if (sec && !sec->written) {
          for (const std::string& l : sec->lines) write(l);
          sec->written = true;
          for (auto& [k, e] : sec->keys) e.written = true;
        }
        skipping = true;
        continue;
      }
      skipping = false;
    } else if (skipping) {
      if (trim(line).empty()) write(line);
      continue;
    } else if (c.kind == Kind::Key) {
      KeyEntry* entry = nullptr;
      if (Section* sec = find(current)) {
        auto it = sec->keys.find(c.name);
        if (it != sec->keys.end()) entry = &it->second;
      }
      if (entry) {
        write(rebuild_key_line(line, entry->value));
        entry->written = true;
      } else {
        write(line);
      }
    } else {
      write(line);
    }
    auto last = last_line.find(current);
    if (last != last_line.end() && last->second == i) {
      if (Section* sec = find(current)) write_pending_keys(*sec);
    }
  }

  const std::string two_eols = std::string(eol) + std::string(eol);
  for (const std::string& name : order) {
    Section& sec = sections[name];
    if (sec.written) continue;
    bool pending = std::any_of(sec.keys.begin(), sec.keys.end(), [](const auto& kv) { return !kv.second.written; });
    bool replaced_absent = is_replaced(name) && last_line.find(name) == last_line.end();
    if (!pending && !replaced_absent) continue;
    if (!out.empty() && !(out.size() >= two_eols.size() && out.ends_with(two_eols))) out += eol;
    if (!sec.header.empty()) write(sec.header);
    if (is_replaced(name)) {
      for (const std::string& l : sec.lines) write(l);
      sec.written = true;
    } else {
      write_pending_keys(sec);
    }
  }
  return out;
}

}  // namespace vexa::config
