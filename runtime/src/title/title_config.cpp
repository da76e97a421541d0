#include "title/title_config.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>

#include "config/log.h"
#include "config/settings.h"
#include "title/game_profile.h"

namespace vexa::title {
namespace {

struct Language {
  const char* name;
  const char* code;
};

constexpr Language kLanguages[kLanguageCount] = {
    {"Japanese", "ja"},         {"AmericanEnglish", "en-US"},      {"French", "fr"},
    {"German", "de"},           {"Italian", "it"},                 {"Spanish", "es"},
    {"Chinese", "zh-CN"},       {"Korean", "ko"},                  {"Dutch", "nl"},
    {"Portuguese", "pt"},       {"Russian", "ru"},                 {"Taiwanese", "zh-TW"},
    {"BritishEnglish", "en-GB"}, {"CanadianFrench", "fr-CA"},      {"LatinAmericanSpanish", "es-419"},
    {"SimplifiedChinese", "zh-Hans"}, {"TraditionalChinese", "zh-Hant"}, {"BrazilianPortuguese", "pt-BR"},
};

constexpr std::uint32_t kAmericanEnglish = 1;
constexpr std::int32_t kNoFallback = -1;

// The regional sibling tried when a language is not supported.
constexpr std::int32_t kFallback[kLanguageCount] = {
    kNoFallback, 12, 13, kNoFallback, kNoFallback, 14, 15, kNoFallback, kNoFallback,
    17,          kNoFallback, 16, 1, 2, 5, 6, 11, 9,
};

struct Region {
  const char* name;
  std::int32_t value;
};
constexpr Region kRegions[] = {
    {"japan", 0}, {"us", 1},     {"usa", 1},      {"europe", 2},   {"australia", 3},
    {"korea", 4}, {"taiwan", 4}, {"hongkong", 4}, {"hongkongtaiwankorea", 4}, {"china", 5},
};

// Only the language label of the host's own UI language differs by host.
constexpr const char* kHostLanguageLabel = "system locale";

std::string trim_space(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// An unsigned 64-bit number in decimal or after "0x": the form program ids
// of 2^63 and above take, which the signed getter cannot hold.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  const std::string t = trim_space(text);
  const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  const std::size_t start = hex ? 2 : 0;
  if (t.size() == start) return false;
  std::uint64_t v = 0;
  for (std::size_t i = start; i < t.size(); ++i) {
    const char ch = t[i];
    int digit;
    if (ch >= '0' && ch <= '9')
      digit = ch - '0';
    else if (hex && ch >= 'a' && ch <= 'f')
      digit = ch - 'a' + 10;
    else if (hex && ch >= 'A' && ch <= 'F')
      digit = ch - 'A' + 10;
    else
      return false;
    if (__builtin_mul_overflow(v, hex ? 16u : 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(digit), &v))
      return false;
  }
  out = v;
  return true;
}

// The signed getter's forms (a leading minus wraps, as before), plus the
// whole unsigned range.
std::uint64_t get_u64(const char* section, const char* key, std::uint64_t def) {
  const config::Lookup l = config::lookup(section, key);
  std::uint64_t v = 0;
  if (l.set && parse_u64(l.value, v)) {
    config::note_access(section, key, std::to_string(v), l.origin);
    return v;
  }
  return static_cast<std::uint64_t>(config::get_int(section, key, static_cast<std::int64_t>(def)));
}

std::uint64_t parse_supported_languages(const std::string& raw, std::uint64_t mask) {
  const std::string text = trim_space(raw);
  if (text.empty()) return mask;
  if (std::isdigit(static_cast<unsigned char>(text.front()))) return std::strtoull(text.c_str(), nullptr, 0);
  std::uint64_t set = 0;
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(start, comma - start);
    std::uint32_t index = 0;
    if (!trim_space(item).empty() && find_language(item.c_str(), &index)) {
      set |= std::uint64_t{1} << index;
      any = true;
    }
    start = comma + 1;
  }
  return any ? set : mask;
}

// [tweaks] language of the play controls file, read the way the settings
// store reads its own file.
std::string controls_language() {
  const std::string name = config::get_string("play", "controls", "controls.ini");
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(name, ec);
  if (ec || full.native().size() >= 260) return {};
  std::ifstream in(full, std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto values = config::parse_settings_text(text);
  auto it = values.find(config::make_key("tweaks", "language"));
  if (it == values.end()) return {};
  return trim_space(std::string_view(it->second).substr(0, 63));
}

const char* host_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return nullptr;
}

void resolve_language(TitleConfig& c) {
  std::string asked = trim_space(config::get_string("system", "language", ""));
  std::string label = "[system] language";
  if (asked.empty() || lower(asked) == "auto") {
    asked = controls_language();
    label = "controls.ini [tweaks] language";
  }
  std::uint32_t candidate = kAmericanEnglish;
  bool from_host = false;
  if (asked.empty() || lower(asked) == "auto" || !find_language(asked.c_str(), &candidate)) {
    from_host = true;
    if (language_from_locale(host_locale(), &candidate)) {
      label = kHostLanguageLabel;
    } else {
      candidate = kAmericanEnglish;
      label = "default";
    }
  }
  if (c.supported_languages & (std::uint64_t{1} << candidate)) {
    c.language = candidate;
  } else if (kFallback[candidate] != kNoFallback && (c.supported_languages & (std::uint64_t{1} << kFallback[candidate]))) {
    c.language = static_cast<std::uint32_t>(kFallback[candidate]);
  } else {
    c.language = kAmericanEnglish;
  }
  if (from_host && !asked.empty() && lower(asked) != "auto")
    log::message(log::kWarn, "services", "language '%s' is not a language name; using %s", asked.c_str(),
                 label.c_str());
  log::message(log::kInfo, "services", "language %s (from %s; asked for '%s')", language_code_text(c.language),
               label.c_str(), asked.c_str());
}

void resolve_region(TitleConfig& c) {
  const std::string text = lower(trim_space(config::get_string("system", "region", "")));
  if (text.empty()) return;
  if (std::isdigit(static_cast<unsigned char>(text.front()))) {
    c.region = static_cast<std::int32_t>(std::strtoll(text.c_str(), nullptr, 0));
    return;
  }
  for (const Region& r : kRegions)
    if (text == r.name) c.region = r.value;
}

void resolve_user_id(TitleConfig& c) {
  const std::string text = config::get_string("account", "uid", "");
  std::string digits;
  for (char ch : text)
    if (std::isxdigit(static_cast<unsigned char>(ch))) digits.push_back(ch);
  if (digits.size() != 32) return;
  c.user_id[0] = std::strtoull(digits.substr(0, 16).c_str(), nullptr, 16);
  c.user_id[1] = std::strtoull(digits.substr(16).c_str(), nullptr, 16);
}

void apply_profile_hook(TitleConfig& c) {
  const GameProfile* profile = active_profile();
  if (profile && profile->title_hook) profile->title_hook(c);
  if (c.supported_languages == 0) c.supported_languages = std::uint64_t{1} << kAmericanEnglish;
}

std::mutex& config_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

struct Instance {
  TitleConfig record;
  bool loaded = false;
};
// Readers keep the pointer for the rest of the process, so it is never freed.
Instance& instance() {
  static Instance* i = new Instance();
  return *i;
}

}  // namespace

void load_title_config(TitleConfig& c) {
  c = TitleConfig{};
  apply_profile_hook(c);
  const std::uint64_t owner_default = c.save_owner_id;

  c.program_id = get_u64("title", "program_id", c.program_id);
  if (config::has("process", "program_id")) c.program_id = get_u64("process", "program_id", 0);
  c.name = config::get_string("title", "name", c.name.c_str());
  c.display_version = config::get_string("title", "display_version", c.display_version.c_str());
  c.supported_languages =
      parse_supported_languages(config::get_string("title", "supported_languages", ""), c.supported_languages);
  c.save_owner_id = get_u64("title", "save_owner_id", owner_default ? owner_default : c.program_id);

  c.account_save_size = get_u64("title", "account_save_size", c.account_save_size);
  c.account_save_journal = get_u64("title", "account_save_journal", c.account_save_journal);
  c.device_save_size = get_u64("title", "device_save_size", c.device_save_size);
  c.device_save_journal = get_u64("title", "device_save_journal", c.device_save_journal);
  c.cache_save_size = get_u64("title", "cache_save_size", c.cache_save_size);
  c.cache_save_journal = get_u64("title", "cache_save_journal", c.cache_save_journal);
  c.main_thread_stack = get_u64("title", "main_thread_stack", c.main_thread_stack);
  c.main_thread_priority =
      static_cast<std::int32_t>(config::get_int("title", "main_thread_priority", c.main_thread_priority));
  c.main_thread_core = static_cast<std::int32_t>(config::get_int("title", "main_thread_core", c.main_thread_core));
  c.system_resource_size = get_u64("title", "system_resource_size", c.system_resource_size);

  resolve_language(c);
  resolve_region(c);
  c.firmware = config::get_string("system", "firmware", c.firmware.c_str());
  c.device_nickname = config::get_string("system", "nickname", c.device_nickname.c_str());
  c.docked = lower(config::get_string("am", "operation_mode", "docked")) != "handheld";
  c.user_nickname = config::get_string("account", "nickname", c.user_nickname.c_str());
  resolve_user_id(c);
}

const TitleConfig* config() {
  std::lock_guard lock(config_mutex());
  Instance& i = instance();
  if (!i.loaded) {
    TitleConfig fresh;
    load_title_config(fresh);
    i.record = std::move(fresh);
    i.loaded = true;
  }
  return &i.record;
}

void reload_config() {
  std::lock_guard lock(config_mutex());
  Instance& i = instance();
  TitleConfig fresh;
  load_title_config(fresh);
  i.record = std::move(fresh);
  i.loaded = true;
}

std::uint64_t program_id() {
  if (config::has("process", "program_id")) return get_u64("process", "program_id", 0);
  TitleConfig fresh;
  apply_profile_hook(fresh);
  return get_u64("title", "program_id", fresh.program_id);
}

const char* language_code_text(std::uint32_t index) {
  return index < kLanguageCount ? kLanguages[index].code : kLanguages[kAmericanEnglish].code;
}

std::uint64_t language_code(std::uint32_t index) {
  const char* text = language_code_text(index);
  std::uint64_t packed = 0;
  for (std::size_t k = 0; k < 8 && text[k]; ++k)
    packed |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[k])) << (8 * k);
  return packed;
}

bool find_language(const char* text, std::uint32_t* index) {
  if (!text) return false;
  const std::string wanted = lower(trim_space(text));
  for (std::uint32_t i = 0; i < kLanguageCount; ++i) {
    if (wanted == lower(kLanguages[i].name) || wanted == lower(kLanguages[i].code)) {
      if (index) *index = i;
      return true;
    }
  }
  return false;
}

bool language_from_locale(const char* locale, std::uint32_t* index) {
  if (!locale) return false;
  // language[_TERRITORY][.codeset][@modifier]
  std::string_view text(locale);
  text = text.substr(0, text.find_first_of(".@"));
  const std::size_t sep = text.find_first_of("_-");
  const std::string lang = lower(std::string(text.substr(0, sep)));
  const std::string territory = sep == std::string_view::npos ? "" : lower(std::string(text.substr(sep + 1)));
  std::uint32_t candidate;
  if (lang == "zh")
    candidate = territory == "tw" || territory == "hk" || territory == "mo" ? 16 : 15;
  else if (lang == "de")
    candidate = 3;
  else if (lang == "en")
    candidate = territory == "us" || territory == "ca" ? 1 : 12;
  else if (lang == "es")
    candidate = territory == "es" ? 5 : 14;
  else if (lang == "fr")
    candidate = territory == "ca" ? 13 : 2;
  else if (lang == "it")
    candidate = 4;
  else if (lang == "ja")
    candidate = 0;
  else if (lang == "ko")
    candidate = 7;
  else if (lang == "nl")
    candidate = 8;
  else if (lang == "pt")
    candidate = territory == "br" ? 17 : 9;
  else if (lang == "ru")
    candidate = 10;
  else
    return false;
  if (index) *index = candidate;
  return true;
}

std::string romfs_dir() { return config::get_string("fs", "romfs", "game/romfs"); }

std::string save_dir() {
  std::string dir = config::get_string("fs", "save_dir", "");
  if (!dir.empty()) return dir;
  const char* appdata = std::getenv("APPDATA");
  std::string base = appdata && *appdata ? appdata : ".";
  const GameProfile* profile = active_profile();
  const char* folder = profile && profile->data_folder_name && *profile->data_folder_name
                           ? profile->data_folder_name
                           : "vexa";
  return base + "/" + folder + "/save";
}

}  // namespace vexa::title
