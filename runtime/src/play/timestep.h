#pragma once
// The guest time step.

namespace vexa::timestep {
void install();
void log_end_of_run();
}  // namespace vexa::timestep
