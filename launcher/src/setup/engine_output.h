// What the set-up engine tells the launcher: its output lines and its
// status.json. Both come from outside the launcher and are read defensively.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tsr_launcher::setup {

struct ProgressUpdate {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string message;
};

struct LineEffect {
  std::optional<ProgressUpdate> progress;
  std::optional<std::string> error;  // the run's new last error text
  bool logged = true;
};

// One output line, its line end already removed and its text valid UTF-8.
LineEffect read_output_line(std::string_view line);

// An unsigned 64-bit decimal: an optional "+", then digits only, no overflow.
std::optional<std::uint64_t> parse_count(std::string_view text);

// A raw output line as read from a pipe: a trailing carriage return removed,
// bytes that are not UTF-8 replaced.
std::string clean_output_line(std::string_view raw);

struct EngineStatus {
  std::string state;
  std::string step;
  std::map<std::string, std::string> steps;  // step id -> its state
};

// Any text: what is not a readable status gives empty members.
EngineStatus parse_setup_status(std::string_view text);

}  // namespace tsr_launcher::setup
