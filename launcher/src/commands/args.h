// Reading a command's arguments; a failure names the key and the command.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/invocation.h"
#include "settings/config.h"

namespace tsr_launcher {

class ArgError : public std::runtime_error {
 public:
  ArgError(const std::string& key, const std::string& command, const std::string& reason)
      : std::runtime_error("invalid args `" + key + "` for command `" + command + "`: " + reason) {}
};

struct Edit {
  std::string file, section, key, value;
};

class Args {
 public:
  Args(const Json& args, std::string command) : args_(args), command_(std::move(command)) {}

  std::string text(const char* key) const;
  std::optional<std::string> optional_text(const char* key) const;  // missing or null: nothing
  bool boolean(const char* key) const;
  std::vector<std::string> text_list(const char* key) const;
  Config config(const char* key) const;
  std::vector<Edit> edits(const char* key) const;
  Json save_mods_state_input(const char* key) const;
  Json release(const char* key) const;

 private:
  const Json& required(const char* key) const;
  [[noreturn]] void fail(const char* key, const std::string& reason) const;

  const Json& args_;
  std::string command_;
};

}  // namespace tsr_launcher
