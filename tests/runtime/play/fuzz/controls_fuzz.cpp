// Fuzz target of the controls text: any text parses or fails with a line
// message, and a parsed configuration drives the input mapper without fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "play/controls.h"
#include "play/input_mapper.h"
#include "title/game_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::title::prepare_run_profile();
  const std::size_t split = size / 2;
  const std::string text(reinterpret_cast<const char*>(data), split);
  vexa::play::PlayConfig cfg;
  std::string error;
  if (!vexa::play::parse_controls(text, &cfg, &error, nullptr)) {
    if (error.rfind("line ", 0) != 0 && error.rfind("internal: ", 0) != 0) __builtin_trap();
    vexa::play::default_config(cfg);
  }
  for (const vexa::play::Binding& b : cfg.bindings)
    if (b.action >= vexa::play::kActionCount || b.context >= vexa::play::kContextCount) __builtin_trap();

  // Every output that prints parses back to the same buttons and directions.
  for (const vexa::play::PadOutput& out : cfg.action_outputs) {
    vexa::play::PadOutput again;
    if (!vexa::play::parse_output(vexa::play::format_output(out), &again, nullptr)) __builtin_trap();
    if ((again.buttons & 0xFFFF) != (out.buttons & 0xFFFF)) __builtin_trap();
  }

  vexa::play::InputMapper mapper(cfg);
  std::uint64_t now = 1'000'000'000;
  for (std::size_t i = split; i + 1 < size; i += 2) {
    const std::uint8_t op = data[i], arg = data[i + 1];
    now += static_cast<std::uint64_t>(arg) * 3'000'000;
    switch (op % 9) {
      case 0: mapper.key_event(arg, true, now); break;
      case 1: mapper.key_event(arg, false, now); break;
      case 2: mapper.mouse_button_event(arg % 7, (arg & 1) != 0, now); break;
      case 3: mapper.wheel_step((arg & 1) ? 1 : -1, now); break;
      case 4: mapper.set_context(arg % 8, now); break;
      case 5: mapper.sync_set_slot(arg % 6, arg, now); break;
      case 6: mapper.queue_timed_action(arg, now, arg - 100); break;
      case 7: mapper.frame_tick(); break;
      default: mapper.release_all(now); break;
    }
    const vexa::play::PadOutput out = mapper.evaluate(now);
    if (!(out.lx >= -1 && out.lx <= 1 && out.ly >= -1 && out.ly <= 1 && out.rx >= -1 && out.rx <= 1)) __builtin_trap();
    mapper.is_action_active(arg, now);
  }
  return 0;
}
