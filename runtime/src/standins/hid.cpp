// Stand-ins of the input area: the chosen source is only kept, scripted
// input does nothing.
#include <atomic>
#include <memory>
#include <mutex>

#include "hid/input_source.h"
#include "standins/standin_controls.h"

namespace vexa::standin {
namespace {
std::atomic<std::int32_t> g_multiplayer{0};
}
std::int32_t multiplayer_title() { return g_multiplayer.load(); }
}  // namespace vexa::standin

namespace vexa::hid {
namespace {
std::mutex g_source_mutex;
std::shared_ptr<InputSource> g_source;
}  // namespace
void set_input_source(std::shared_ptr<InputSource> source) {
  std::shared_ptr<InputSource> previous;
  std::lock_guard lock(g_source_mutex);
  previous = std::move(g_source);
  g_source = std::move(source);
}
void scripted_input_thread(ScriptRequest* request) { std::unique_ptr<ScriptRequest> owned(request); }
void set_multiplayer_title(std::int32_t on) { standin::g_multiplayer = on; }
}  // namespace vexa::hid
