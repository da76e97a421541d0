// One message of the page's channel, as either shell receives it: a command
// invocation, a window operation or a native dialog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// What a shell does with the messages that are not commands.
struct ShellHandlers {
  std::function<void(const std::string& op)> window;  // after the null answer has been sent
  std::function<void(const std::string& kind, const std::string& text, const ReplySlot& reply)> dialog;
};

// Runs a command through the dispatcher, hands window operations and dialogs
// to the shell, and answers an invalid message with its reason.
void deliver(App& app, Message message, const ReplySlot& reply, const ShellHandlers& shell);

}  // namespace tsr_launcher::channel
