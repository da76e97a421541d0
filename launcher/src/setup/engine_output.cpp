#include "setup/engine_output.h"

#include <vector>

#include "text/json_text.h"
#include "text/text.h"

namespace tsr_launcher::setup {

namespace {

constexpr const char* kSettingUp = "Setting up...";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<ProgressUpdate> counts(std::string_view a, std::string_view b, std::string message) {
  auto done = parse_count(a);
  auto total = parse_count(b);
  if (!done || !total) return std::nullopt;
  return ProgressUpdate{*done, *total, std::move(message)};
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string clean_output_line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  return text::utf8_lossy(raw);
}

LineEffect read_output_line(std::string_view line) {
  LineEffect e;
  if (starts_with(line, "@progress ")) {
    e.logged = false;
    const std::string_view rest = line.substr(10);
    const auto f = fields(rest);
    if (f.size() < 2) return e;
    std::string message = kSettingUp;
    if (f.size() >= 4) {
      std::size_t at = 0;
      int spaces = 0;
      for (; at < rest.size() && spaces < 3; ++at)
        if (rest[at] == ' ') ++spaces;
      if (spaces == 3) message = std::string(rest.substr(at));
    }
    e.progress = counts(f[0], f[1], std::move(message));
  } else if (starts_with(line, "scan: ")) {
    const auto f = fields(line.substr(6));
    if (f.size() >= 2) e.progress = counts(f[0], f[1], kSettingUp);
  } else if (starts_with(line, "[")) {
    const std::string_view rest = line.substr(1);
    const auto slash = rest.find('/');
    if (slash != std::string_view::npos) {
      const auto close = rest.find(']', slash + 1);
      if (close != std::string_view::npos)
        e.progress = counts(rest.substr(0, slash), rest.substr(slash + 1, close - slash - 1), kSettingUp);
    }
  } else if (starts_with(line, "@error ")) {
    std::string text;
    const std::string_view rest = line.substr(7);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == 'n') {
        text += '\n';
        ++i;
      } else {
        text += rest[i];
      }
    }
    e.error = std::move(text);
  }
  return e;
}

EngineStatus parse_setup_status(std::string_view text) {
  EngineStatus s;
  const auto parsed = text::parse_json(text, 64);
  if (!parsed.ok || !parsed.value.is_object()) return s;
  const auto& v = parsed.value;
  if (auto it = v.find("state"); it != v.end() && it->is_string()) s.state = it->get<std::string>();
  if (auto it = v.find("step"); it != v.end() && it->is_string()) s.step = it->get<std::string>();
  if (auto it = v.find("steps"); it != v.end() && it->is_array()) {
    for (const auto& el : *it) {
      if (!el.is_object()) continue;
      auto name = el.find("name");
      auto state = el.find("state");
      if (name == el.end() || state == el.end() || !name->is_string() || !state->is_string()) continue;
      s.steps[name->get<std::string>()] = state->get<std::string>();
    }
  }
  return s;
}

}  // namespace tsr_launcher::setup
