#pragma once
// The runtime's entry points as the game executable sees them.
#include "vexa/export.h"
#include "vexa/modules.h"

// Stores the module table (owned by the executable, alive for the process).
VEXA_EXPORT void zm4_rt_set_modules(const LiftedModuleEntry* table, int count);
// Runs the start-up, the guest entry and the end of the run; returns the
// exit status.
VEXA_EXPORT int zm4_rt_main(int argc, char** argv);
