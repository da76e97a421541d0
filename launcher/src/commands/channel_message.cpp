#include "commands/channel_message.h"

#include "text/json_text.h"

namespace tsr_launcher::channel {

namespace {

const Json* member(const Json& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

}  // namespace

Message parse_message(std::string_view text) {
  Message out;
  if (text.size() > kMaxMessageBytes) {
    out.error = "invalid message: larger than 1 MiB";
    return out;
  }
  text::ParsedJson parsed = text::parse_json(text, kMaxDepth);
  if (!parsed.ok) {
    out.error = "invalid message: " + parsed.error;
    return out;
  }
  Json& m = parsed.value;
  if (!m.is_object()) {
    out.error = "unknown message";
    return out;
  }
  if (const Json* id = member(m, "id"); id && id->is_number_integer() && !id->is_number_unsigned())
    out.id = id->get<std::int64_t>();
  else if (id && id->is_number_unsigned() && id->get<std::uint64_t>() <= INT64_MAX)
    out.id = static_cast<std::int64_t>(id->get<std::uint64_t>());
  if (parsed.too_deep) {
    out.error = "invalid message: nested deeper than " + std::to_string(kMaxDepth) + " levels";
    return out;
  }
  if (const Json* cmd = member(m, "cmd"); cmd && cmd->is_string()) {
    out.kind = Message::Kind::command;
    out.name = cmd->get<std::string>();
    if (auto it = m.find("args"); it != m.end()) out.args = std::move(*it);
    return out;
  }
  if (const Json* op = member(m, "window"); op && op->is_string()) {
    out.kind = Message::Kind::window;
    out.name = op->get<std::string>();
    return out;
  }
  if (const Json* kind = member(m, "dialog"); kind && kind->is_string()) {
    const Json* body = member(m, "text");
    if (body && !body->is_string()) {
      out.error = "invalid message: a dialog's text must be a string";
      return out;
    }
    out.kind = Message::Kind::dialog;
    out.name = kind->get<std::string>();
    if (body) out.text = body->get<std::string>();
    return out;
  }
  out.error = "unknown message";
  return out;
}

}  // namespace tsr_launcher::channel
