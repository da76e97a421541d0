#pragma once
// The hitch log: counters sampled around long frames.

#include "diag/gauges.h"

namespace vexa::diag {
void track_hitch_counter(const char* name, GaugeFn fn);
void start_hitch_log();
void stop_hitch_log();
// A film ended now; the frame-time summary mentions it for a while.
void note_film_end();
}  // namespace vexa::diag
