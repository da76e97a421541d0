// The machine and toolchain checks behind the set-up page: the tools a
// checkout builds with, the processor, and the engine's status file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "setup/engine_output.h"

namespace tsr_launcher {
class App;
}

namespace tsr_launcher::setup {

namespace fs = std::filesystem;

struct CpuFeatures {
  std::string brand;
  bool fma = false;
  bool avx = false;
  bool cx16 = false;
  bool sse42 = false;
  bool popcnt = false;
};

// The processor's own answer, then QUIB_CPU_FORCE_MISSING.
CpuFeatures probe_cpu_features();
// Clears the flags a comma-separated QUIB_CPU_FORCE_MISSING list names.
void force_missing(CpuFeatures& features, std::string_view list);
// Why this processor cannot run the lifted game, or nothing.
std::optional<std::string> cpu_requirement_message();
std::optional<std::string> cpu_requirement_message(const CpuFeatures& features);
// "fma", "compat" or nothing.
std::optional<std::string> check_cpu_build();

// The first PATH folder holding an executable file of that name, as an
// absolute path.
std::optional<fs::path> find_on_path(std::string_view name);
// A file the toolchain script put on its PATH, then PATH, then the candidates.
std::optional<fs::path> probe_tool(const std::vector<std::string>& names, const std::vector<fs::path>& candidates);
// ZM4_PYTHON when it names an existing path, else python3 as a tool.
std::optional<fs::path> python_path();

struct ToolProbe {
  std::map<std::string, std::string> tools;  // lower-case name -> path
  std::optional<std::string> error;
};
// Runs the toolchain environment script in a shell and reports which of the
// known tools it put on PATH. The path is handed over as an argument, never as
// part of the command text.
ToolProbe probe_env_script(const std::string& script);
// Runs probe_env_script on ZM4_ENV once per process.
void discover_tools();

EngineStatus read_setup_status(const fs::path& work);
bool setup_done(const fs::path& work);
std::uint64_t unix_now();

// The `jobs` setting as reported: 0 means the logical processors less one.
std::uint64_t reported_jobs(std::uint32_t jobs, unsigned processors);

// The set-up status report.
nlohmann::ordered_json setup_status(App& app);

}  // namespace tsr_launcher::setup
