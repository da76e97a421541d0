// The game run's status: stored under the app's play lock, sent to the page as
// "game-status" and read by commands that must not run beside the game.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tsr_launcher::play {

struct ReportFile {
  std::string name;
  bool fresh = false;  // written by this run
};

struct GameStatus {
  std::string state = "idle";  // "idle", "running" or "exited"
  std::optional<std::int32_t> code;
  bool crashed = false;
  std::vector<ReportFile> files;
  std::string message;
};

// The app keeps it in a Guarded<>, which is its lock.
using PlayState = GameStatus;

// Compact, keys in the order state, code, crashed, files, message.
nlohmann::ordered_json to_json(const GameStatus& status);

}  // namespace tsr_launcher::play
