// Fuzz target of the channel's message parser and the decoding of command
// arguments, and of the launcher.json reader: no input may crash, recurse
// without bound or throw anything but an argument error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/args.h"
#include "commands/channel_message.h"
#include "settings/launcher_settings.h"

namespace {

using tsr_launcher::Args;
using tsr_launcher::ArgError;

template <class F>
void decode(F f) {
  try {
    f();
  } catch (const ArgError&) {
  }
}

void decode_all(const Args& a) {
  for (const char* key : {"path", "name", "id", "code", "kind", "sourcePath", "which", "title", "fsrDir", "dlssDir"})
    decode([&] { a.text(key); });
  decode([&] { a.optional_text("start"); });
  decode([&] { a.boolean("confirmed"); });
  decode([&] { a.text_list("ids"); });
  decode([&] { a.config("config"); });
  decode([&] { a.edits("edits"); });
  decode([&] { a.save_mods_state_input("input"); });
  decode([&] { a.release("release"); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  tsr_launcher::channel::Message m = tsr_launcher::channel::parse_message(text);
  if (m.kind == tsr_launcher::channel::Message::Kind::command) {
    decode_all(Args(m.args, m.name));
    (void)m.args.dump(-1, ' ', true, tsr_launcher::Json::error_handler_t::replace);
  }
  if (m.kind == tsr_launcher::channel::Message::Kind::invalid && m.error.empty()) std::abort();

  // A record that reads back is written and read again unchanged.
  if (auto config = tsr_launcher::settings::parse(text)) {
    auto again = tsr_launcher::settings::parse(tsr_launcher::settings::serialize(*config));
    if (!again || !(*again == *config)) std::abort();
  }
  return 0;
}
