#pragma once
// What the selected title sets up before the guest starts: the names and
// splash colours play mode and the renderer show, and the title's settings
// and environment defaults.

#include "title/title_selection.h"

namespace vexa::title {

// Tells play mode the title's names and the renderer the splash colours of
// the other titles. Right after select_title, on the start-up thread.
void announce_selection(const Selection& selection);

// The title's settings-store and environment defaults; after the module
// linker's settings are stored, before the guest modules load.
void apply_title_defaults();

}  // namespace vexa::title
