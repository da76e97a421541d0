#include "settings/json_record.h"

#include <limits>

namespace tsr_launcher::json_record {
namespace {

const char* expected_text(Kind kind) {
  switch (kind) {
    case Kind::text: return "a string";
    case Kind::u32: return "u32";
    case Kind::u64: return "u64";
    case Kind::boolean: return "a boolean";
    case Kind::text_list: return "a sequence of strings";
    case Kind::object: return "a map";
    case Kind::text_list_map: return "a map of string sequences";
    case Kind::object_map: return "a map of maps";
  }
  return "a value";
}

// Integers without a sign; parsed ones arrive unsigned, built ones signed.
bool is_unsigned(const nlohmann::ordered_json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

bool is_text_list(const nlohmann::ordered_json& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (!e.is_string()) return false;
  return true;
}

bool fits(const nlohmann::ordered_json& v, Kind kind) {
  switch (kind) {
    case Kind::text: return v.is_string();
    case Kind::u32:
      return is_unsigned(v) && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
    case Kind::u64: return is_unsigned(v);
    case Kind::boolean: return v.is_boolean();
    case Kind::text_list: return is_text_list(v);
    case Kind::object: return v.is_object();
    case Kind::text_list_map:
      if (!v.is_object()) return false;
      for (const auto& [k, e] : v.items())
        if (!is_text_list(e)) return false;
      return true;
    case Kind::object_map:
      if (!v.is_object()) return false;
      for (const auto& [k, e] : v.items())
        if (!e.is_object()) return false;
      return true;
  }
  return false;
}

}  // namespace

std::string describe(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::ordered_json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::ordered_json::value_t::string: return "string " + value.dump();
    case nlohmann::ordered_json::value_t::array: return "sequence";
    case nlohmann::ordered_json::value_t::object: return "map";
    default: return "value";
  }
}

nlohmann::ordered_json read(const nlohmann::ordered_json& value, const Schema& schema, const nlohmann::ordered_json& defaults) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto take = [&](const Field& f, const nlohmann::ordered_json& v) {
    if (!fits(v, f.kind))
      throw Error("invalid type: " + describe(v) + ", expected " + expected_text(f.kind) + " for `" + f.key +
                  "` in " + schema.name);
    out[f.key] = v;
  };
  auto missing = [&](const Field& f) {
    if (f.required) throw Error(std::string("missing field `") + f.key + "` in " + schema.name);
    out[f.key] = defaults.at(f.key);
  };
  const std::size_t n = schema.fields.size();
  if (value.is_object()) {
    for (const auto& f : schema.fields) {
      auto it = value.find(f.key);
      if (it == value.end())
        missing(f);
      else
        take(f, *it);
    }
    return out;
  }
  if (value.is_array()) {
    const std::size_t got = value.size();
    if (got > n || (schema.exact_length && got != n))
      throw Error("invalid length " + std::to_string(got) + ", expected " + schema.name + " with " +
                  std::to_string(n) + " elements");
    for (std::size_t i = 0; i < n; ++i) {
      if (i < got)
        take(schema.fields[i], value[i]);
      else
        missing(schema.fields[i]);
    }
    return out;
  }
  throw Error("invalid type: " + describe(value) + ", expected " + schema.name);
}

}  // namespace tsr_launcher::json_record
