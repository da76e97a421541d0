// The launcher's own settings record, kept in launcher.json.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "settings/json_record.h"

namespace tsr_launcher {

struct Config {
  std::string repo_dir;
  std::string dump_dir;
  std::string game_dir;
  std::uint32_t jobs = 0;
  bool minimize_on_play = false;
  bool skip_update_check = false;
  std::string runner;
  std::string lang;
  bool no_streamline = false;
  std::string unpack_dir;

  bool operator==(const Config&) const = default;
};

// The record as an object with its ten keys in file order.
nlohmann::ordered_json to_json(const Config& config);

// Reads a record from an object (missing keys take defaults) or an array of
// values; throws json_record::Error naming "struct Config".
Config config_from_json(const nlohmann::ordered_json& value);

const json_record::Schema& config_schema();

}  // namespace tsr_launcher
