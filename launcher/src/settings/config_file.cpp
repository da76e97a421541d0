// The text of launcher.json: what the saver writes and what the loader takes.
#include "settings/launcher_settings.h"
#include "text/json_text.h"
#include "text/text.h"

namespace tsr_launcher::settings {

namespace {
// The record is flat; anything nested deeper is not a record of ours.
constexpr std::size_t kMaxDepth = 64;
}  // namespace

std::string serialize(const Config& config) {
  const auto j = to_json(config);
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, value] : j.items()) {
    if (!first) out += ",\n";
    first = false;
    out += "  " + nlohmann::ordered_json(key).dump() + ": " + value.dump();
  }
  out += "\n}";
  return out;
}

std::optional<Config> parse(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (!text::is_valid_utf8(text)) return std::nullopt;
  // Values of unknown keys are skipped unread by the record's reader; a
  // duplicated key of the record itself rejects the whole file.
  const text::ParsedJson parsed = text::parse_json(text, kMaxDepth);
  if (!parsed.ok || parsed.too_deep || parsed.duplicate_top_key || !parsed.value.is_object()) return std::nullopt;
  try {
    return config_from_json(parsed.value);
  } catch (const json_record::Error&) {
    return std::nullopt;
  }
}

}  // namespace tsr_launcher::settings
