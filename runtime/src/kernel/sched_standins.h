#pragma once
// TEMPORARY stand-ins for what the scheduling code uses of areas not built
// yet: the hitch log's counters and the NVN back end's render thread entry.
// Same names and signatures as the real code; every definition is weak so
// that the real one wins. Delete this pair of files when those land.

#include <cstddef>
#include <cstdint>
#include <string>

#include "diag/gauges.h"

namespace vexa::diag {
// Adds a counter whose change the hitch log prints for a slow frame.
void track_hitch_counter(const char* name, GaugeFn fn);
}  // namespace vexa::diag

namespace vexa::standin {
// What the NVN back end's render thread does when it starts: takes the log
// name "nvn-render" and enters itself in the thread registry, no context.
void enter_render_thread();
// Test controls of the stand-ins above.
std::size_t hitch_counter_count();
}  // namespace vexa::standin
