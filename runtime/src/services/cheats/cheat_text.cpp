// Cheat lists as text: named cheats of opcode words, and the code patches
// among them that the runtime leaves to Set up.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "services/cheats/cheats.h"

namespace vexa::cheats {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool is_code_patch(const std::vector<std::uint32_t>& w, std::uint64_t text_end) {
  std::size_t p = 0;
  while (p < w.size()) {
    const std::uint32_t c = w[p];
    if (c > 0x0FFFFFFF) return false;
    const unsigned t = (c >> 24) & 0xF;
    if (t != 1 && t != 2 && t != 4 && t != 8) return false;
    if ((c >> 20) & 0xF) return false;
    const std::size_t len = t == 8 ? 4 : 3;
    if (len > w.size() - p) return false;
    const std::uint64_t address = (std::uint64_t{c & 0xFF} << 32) | w[p + 1];
    if (address >= text_end) return false;
    p += len;
  }
  return p == w.size();
}

}  // namespace

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<CheatEntry> parse_cheat_text(std::string_view text, const std::string& mod,
                                         const std::vector<std::string>& enabled, std::uint64_t text_end) {
  std::vector<CheatEntry> out;
  std::string name;
  std::vector<std::uint32_t> words;
  auto finish = [&]() {
    if (!name.empty() && !words.empty() && std::find(enabled.begin(), enabled.end(), name) != enabled.end() &&
        !(text_end != 0 && is_code_patch(words, text_end)))
      out.push_back({mod, name, words});
    name.clear();
    words.clear();
  };
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line[0] == '#' || line.substr(0, 2) == "//") continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      finish();
      name = std::string(trim(line.substr(1, line.size() - 2)));
      continue;
    }
    if (name.empty()) continue;
    line = line.substr(0, std::min(line.find("//"), line.find('#')));
    while (!line.empty()) {
      while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
      std::size_t len = 0;
      while (len < line.size() && !is_space(line[len])) ++len;
      const std::string_view token = line.substr(0, len);
      line.remove_prefix(len);
      if (token.size() == 8 && all_hex(token)) words.push_back(static_cast<std::uint32_t>(std::strtoul(std::string(token).c_str(), nullptr, 16)));
    }
  }
  finish();
  return out;
}

}  // namespace vexa::cheats
