// libFuzzer target for writing one key into a settings file: whatever the
// file held, a write that succeeds reads back as written and leaves every
// other key as it was, and one that fails leaves the file untouched.
// Input: file text, NUL, section, NUL, key, NUL, value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/support/fuzz_log.h"
#include "config/settings.h"

namespace {

std::string g_path;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::testing::quiet_runtime_log();
  char dir[] = "/tmp/settings-fuzz-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  g_path = std::string(dir) + "/vexa.ini";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string parts[4];
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t nul = i < 3 ? input.find('\0', at) : std::string::npos;
    parts[i] = input.substr(at, nul == std::string::npos ? std::string::npos : nul - at);
    if (nul == std::string::npos) break;
    at = nul + 1;
  }
  const std::string& text = parts[0];
  write_all(g_path, text);
  vexa::config::load(g_path.c_str());
  const auto before = vexa::config::parse_settings_text(text);
  std::string error;
  const bool ok = vexa::config::write_values(parts[1].c_str(), parts[2].c_str(), parts[3], &error);
  const std::string after_text = read_all(g_path);
  if (!ok) {
    if (after_text != text || error.empty()) std::abort();
    return 0;
  }
  auto after = vexa::config::parse_settings_text(after_text);
  const std::string written = vexa::config::make_key(parts[1].c_str(), parts[2].c_str());
  if (after[written] != parts[3]) std::abort();
  for (const auto& [k, v] : after)
    if (k != written && !before.count(k)) std::abort();
  for (const auto& [k, v] : before) {
    if (k == written) continue;
    auto it = after.find(k);
    if (it == after.end() || it->second != v) std::abort();
  }
  return 0;
}
