#pragma once
// A start without --exefs, straight from the install folder: the launch is
// rebuilt from launch.env and the folder's default layout, before the log and
// the settings store exist.

#include <string>
#include <string_view>
#include <vector>

struct LaunchEntry {
  std::string key;
  std::string value;
};

// launch.env's lines in file order: "KEY = value", no comments but whole
// '#' lines, no quotes or escapes; lines without '=' are skipped.
std::vector<LaunchEntry> parse_launch_entries(std::string_view text);

// True: the environment and the working folder now describe the launch and
// args holds the new command line (program path first) followed by
// argv[1..]. False: nothing was changed. Writes no log lines.
bool parse_launch_environment(int argc, char** argv, std::vector<std::string>& args);
// The same for an executable at exe_path.
bool parse_launch_environment_for(const std::string& exe_path, int argc, char** argv,
                                  std::vector<std::string>& args);

// [section] key of vexa.ini in the folder, as the settings store reads it;
// empty when the file or the key is missing.
std::string read_ini_value(const std::string& folder, const std::string& section, const std::string& key);

// An empty value removes the variable, as the C runtime's table does.
void set_env_var(const char* name, const std::string& value);

// launch.env keys outside the runtime's own prefixes (VEXA_, ZM4_, TSR_,
// VELM_), which the last rebuilt launch left unset.
const std::vector<std::string>& launch_environment_skipped();
// Logs those keys; for start-up once the runtime log is open.
void log_launch_environment_skipped();
