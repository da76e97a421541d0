#pragma once
// Sources of host input for the hid service.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vexa::hid {
class InputSource {
 public:
  virtual ~InputSource() = default;
};
// Host keyboard, mouse and gamepads, plus the manual part the route thread
// writes.
class LiveInput : public InputSource {
 public:
  struct Stick {
    std::int32_t x = 0, y = 0;
  };
  std::mutex mutex;
  std::uint64_t held_buttons = 0;
  Stick left, right;
};
void set_input_source(std::shared_ptr<InputSource> source);
struct ScriptRequest {
  std::shared_ptr<LiveInput> source;
  std::string script;
};
// Thread body; frees its request.
void scripted_input_thread(ScriptRequest* request);
// Titles with more than one player on one pad set.
void set_multiplayer_title(std::int32_t on);
}  // namespace vexa::hid
