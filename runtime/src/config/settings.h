#pragma once
// The vexa.ini settings store: typed getters with call-site defaults, VEXA_
// environment overrides, in-memory set, and single-key write-back.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vexa::config {

// Where a value came from: "env", "ini" or "default".
inline constexpr const char* kOriginEnv = "env";
inline constexpr const char* kOriginIni = "ini";
inline constexpr const char* kOriginDefault = "default";

struct Lookup {
  bool set = false;
  std::string value;
  const char* origin = kOriginDefault;
};

// Null C strings count as empty everywhere below.
bool load(const char* path);
void load_text(std::string_view text);
void clear();
std::string ini_path();

std::string get_string(const char* section, const char* key, const char* def);
std::int64_t get_int(const char* section, const char* key, std::int64_t def);
double get_float(const char* section, const char* key, double def);
bool get_bool(const char* section, const char* key, bool def);
bool has(const char* section, const char* key);
const char* origin(const char* section, const char* key);

void set(const char* section, const char* key, const char* value);
bool write_values(const char* section, const char* key, const std::string& value, std::string* error);

// Logs every key read so far with its value and origin.
void dump();

// Variables the runtime sets for itself once other threads run are kept in
// its own record rather than the process environment; lookup asks this
// source first. It answers 1 (set, value filled), 0 (removed by the runtime)
// or -1 (not the runtime's: read the environment). Null: none.
using EnvSource = int (*)(const char* name, std::string& value);
void set_env_source(EnvSource source);

std::string make_key(const char* section, const char* key);
std::string env_name(const char* section, const char* key);
Lookup lookup(const char* section, const char* key);
void note_access(const char* section, const char* key, const std::string& value, const char* origin);

// Parses settings-file text the way load() does, without touching the store;
// the map's keys are make_key(section, key).
std::unordered_map<std::string, std::string> parse_settings_text(std::string_view text);

// Conversions the typed getters use; exposed for callers that parse the same
// way from other sources.
bool parse_int(std::string_view text, std::int64_t& out);
bool parse_float(std::string_view text, double& out);
bool parse_bool(std::string_view text, bool& out);

}  // namespace vexa::config
