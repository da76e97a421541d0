// Hands play mode's side of the live-input exchange to the input area.
#include "hid/live_links.h"
#include "play/play.h"

namespace vexa::play {

void link_live_input() {
  static constexpr hid::PlayLink kLink = {
      &overlay_wants_input, &set_pointer_captured, &publish_left_stick, &publish_right_stick,
      &evaluate_bindings,   &tuning_snapshot,      &publish_live_pad,
  };
  hid::set_play_link(&kLink);
}

}  // namespace vexa::play
