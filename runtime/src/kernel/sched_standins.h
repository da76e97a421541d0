#pragma once
// TEMPORARY stand-ins for what the scheduling code uses of areas not built
// yet: the module linker's import overrides, the guest
// backtrace, the hitch log's counters and the NVN back end's render thread
// entry. Same names and signatures as the real code; every definition is
// weak so that the real one wins. Delete this pair of files when those land.

#include <cstddef>
#include <cstdint>
#include <string>

#include "diag/gauges.h"
#include "plexon/ctx.h"

namespace vexa::loader {
// Records that the host replaces a guest symbol.
void add_override(const std::string& name);
}  // namespace vexa::loader

namespace vexa::eh {
// Appends one line per guest frame ("  #%zu 0x%llx %s\n"), at most `limit`.
void format_backtrace(std::string& out, const GuestContext& ctx, std::size_t limit);
}  // namespace vexa::eh

namespace vexa::diag {
// Adds a counter whose change the hitch log prints for a slow frame.
void track_hitch_counter(const char* name, GaugeFn fn);
}  // namespace vexa::diag

namespace vexa::standin {
// What the NVN back end's render thread does when it starts: takes the log
// name "nvn-render" and enters itself in the thread registry, no context.
void enter_render_thread();
// Test controls of the stand-ins above.
bool has_override(const std::string& name);
std::size_t hitch_counter_count();
}  // namespace vexa::standin
