// Strict reading of the typed JSON records that commands take as arguments
// and that launcher.json holds. A record is accepted as an object (keys in any
// order, unknown keys ignored) or as an array of its values in field order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tsr_launcher::json_record {

enum class Kind {
  text,               // JSON string (not null)
  u32,                // non-negative integer that fits in 32 bits
  u64,                // non-negative integer
  boolean,            // true or false
  text_list,          // array of strings
  object,             // any JSON object
  text_list_map,      // object whose values are arrays of strings
  object_map,         // object whose values are objects
};

struct Field {
  const char* key;
  Kind kind;
  bool required;  // false: a missing key takes the default in `defaults`
};

struct Schema {
  const char* name;  // as in messages: "struct Config"
  std::vector<Field> fields;
  bool exact_length;  // array form must hold every field
};

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks `value` against the schema and returns it as an object holding every
// field (defaults from `defaults` for missing optional ones). Throws Error
// with a message that names the record.
nlohmann::ordered_json read(const nlohmann::ordered_json& value, const Schema& schema, const nlohmann::ordered_json& defaults);

// "string \"4\"", "integer `-1`", "null" ...: how a value shows in messages.
std::string describe(const nlohmann::ordered_json& value);

}  // namespace tsr_launcher::json_record
