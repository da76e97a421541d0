// JSON text from outside the launcher (the page's channel, launcher.json)
// read without recursion and with a bound on nesting, so no input can run the
// stack out here or in the code that copies or walks the value later.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tsr_launcher::text {

struct ParsedJson {
  bool ok = false;     // well-formed JSON, one value, nothing after it
  std::string error;   // why not, when !ok
  // Arrays and objects nested deeper than the bound are kept as null, so the
  // levels above them (a message's id and name) stay readable.
  nlohmann::ordered_json value;
  bool too_deep = false;
  bool duplicate_top_key = false;  // a key of the top-level object occurs twice (the last one is kept)
};

// `max_depth` counts arrays and objects: a top-level object is depth 1.
// A NUL byte anywhere makes the text malformed (the JSON reader would take it
// for the end of the input and accept what comes before it).
ParsedJson parse_json(std::string_view text, std::size_t max_depth);

}  // namespace tsr_launcher::text
