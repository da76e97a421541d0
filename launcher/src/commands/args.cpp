#include "commands/args.h"

namespace tsr_launcher {

using json_record::Kind;

void Args::fail(const char* key, const std::string& reason) const { throw ArgError(key, command_, reason); }

const Json& Args::required(const char* key) const {
  if (!args_.is_object() || !args_.contains(key))
    fail(key, "command " + command_ + " missing required key " + key);
  return args_.at(key);
}

std::string Args::text(const char* key) const {
  const Json& v = required(key);
  if (!v.is_string()) fail(key, "invalid type: " + json_record::describe(v) + ", expected a string");
  return v.get<std::string>();
}

std::optional<std::string> Args::optional_text(const char* key) const {
  if (!args_.is_object() || !args_.contains(key) || args_.at(key).is_null()) return std::nullopt;
  const Json& v = args_.at(key);
  if (!v.is_string()) fail(key, "invalid type: " + json_record::describe(v) + ", expected a string");
  return v.get<std::string>();
}

bool Args::boolean(const char* key) const {
  const Json& v = required(key);
  if (!v.is_boolean()) fail(key, "invalid type: " + json_record::describe(v) + ", expected a boolean");
  return v.get<bool>();
}

std::vector<std::string> Args::text_list(const char* key) const {
  const Json& v = required(key);
  if (!v.is_array()) fail(key, "invalid type: " + json_record::describe(v) + ", expected a sequence");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) fail(key, "invalid type: " + json_record::describe(e) + ", expected a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

Config Args::config(const char* key) const {
  const Json& v = required(key);
  try {
    return config_from_json(v);
  } catch (const json_record::Error& e) {
    fail(key, e.what());
  }
}

std::vector<Edit> Args::edits(const char* key) const {
  static const json_record::Schema schema{"struct Edit",
                                          {{"file", Kind::text, true},
                                           {"section", Kind::text, true},
                                           {"key", Kind::text, true},
                                           {"value", Kind::text, true}},
                                          true};
  const Json& v = required(key);
  if (!v.is_array()) fail(key, "invalid type: " + json_record::describe(v) + ", expected a sequence");
  std::vector<Edit> out;
  for (const auto& e : v) {
    try {
      const auto r = json_record::read(e, schema, Json::object());
      out.push_back({r["file"].get<std::string>(), r["section"].get<std::string>(), r["key"].get<std::string>(),
                     r["value"].get<std::string>()});
    } catch (const json_record::Error& err) {
      fail(key, err.what());
    }
  }
  return out;
}

Json Args::save_mods_state_input(const char* key) const {
  static const json_record::Schema schema{"struct SaveModsStateInput",
                                          {{"order", Kind::text_list, false},
                                           {"disabled", Kind::text_list, false},
                                           {"choices", Kind::object_map, false},
                                           {"cheats_enabled", Kind::text_list_map, false}},
                                          false};
  static const Json defaults = {
      {"order", Json::array()}, {"disabled", Json::array()}, {"choices", Json::object()},
      {"cheats_enabled", Json::object()}};
  const Json& v = required(key);
  try {
    return json_record::read(v, schema, defaults);
  } catch (const json_record::Error& e) {
    fail(key, e.what());
  }
}

Json Args::release(const char* key) const {
  static const json_record::Schema schema{"struct Release",
                                          {{"version", Kind::text, true},
                                           {"name", Kind::text, true},
                                           {"notes", Kind::text, true},
                                           {"page", Kind::text, true},
                                           {"asset_name", Kind::text, true},
                                           {"asset_url", Kind::text, true},
                                           {"size", Kind::u64, true},
                                           {"sha256", Kind::text, true}},
                                          true};
  const Json& v = required(key);
  try {
    return json_record::read(v, schema, Json::object());
  } catch (const json_record::Error& e) {
    fail(key, e.what());
  }
}

}  // namespace tsr_launcher
