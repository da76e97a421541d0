#pragma once
// Shader preparation: translating and building the pipelines of the game's
// programs ahead of play.

#include <cstdint>
#include <functional>
#include <string>

namespace vexa::nvn {
struct ShaderPrepareOptions {
  std::string programs;  // empty: the back end's default list
  bool use_state = true;
  bool force = false;
  std::uint32_t workers = 0;  // 0: the back end chooses
  // (done, total) → false asks the back end to stop.
  std::function<bool(std::uint64_t, std::uint64_t)> progress;
};
struct ShaderPrepareResult {
  std::uint64_t programs = 0;
  std::uint64_t prepared = 0;
  std::uint64_t missing = 0;
  std::uint64_t failed = 0;
  std::uint64_t parts = 0;
  std::uint64_t reserved = 0;
  double seconds = 0;
  bool cancelled = false;
  bool up_to_date = false;
  std::string error;
};
// True when the preparation ran (result filled); false with result.error.
bool prepare_shaders(const ShaderPrepareOptions& options, ShaderPrepareResult& result);
}  // namespace vexa::nvn
