// One message of the page's channel, as either shell receives it: a command
// invocation, a window operation or a native dialog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/invocation.h"

namespace tsr_launcher::channel {

inline constexpr std::size_t kMaxMessageBytes = 1 << 20;
// Far above what any command's arguments need (a few levels).
inline constexpr std::size_t kMaxDepth = 64;

struct Message {
  enum class Kind { command, window, dialog, invalid };
  Kind kind = Kind::invalid;
  std::optional<std::int64_t> id;  // the test shell's reply address, when given
  std::string name;                // command name, window operation or dialog kind
  Json args = Json::object();      // a command's arguments
  std::string text;                // a dialog's text
  std::string error;               // kind invalid: one line saying why
};

// Never throws; any text gives a message, `invalid` ones with their reason.
Message parse_message(std::string_view text);

}  // namespace tsr_launcher::channel
