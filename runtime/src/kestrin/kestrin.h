#pragma once
// The Kestrin renderer as the runtime embeds it.

#include <cstdint>
#include <string>

namespace vexa::kestrin {
struct StartConfig {
  void* window = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint64_t title_id = 0;
  std::uint64_t sdk_base = 0;
  std::uint64_t sdk_span = 0;
  std::string error;
};
bool available();
bool start(StartConfig& config, std::string* error);
void stop();
void set_overlay(void* overlay);
// Seven 0xRRGGBB colours for the pipeline-preparation splash.
void set_splash_palette(const std::uint32_t colours[7]);
}  // namespace vexa::kestrin
