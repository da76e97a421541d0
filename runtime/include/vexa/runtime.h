#pragma once
// The runtime's entry points as the game executable sees them.
#include "vexa/export.h"

struct LiftedModuleEntry;

VEXA_EXPORT void zm4_rt_set_modules(const LiftedModuleEntry* table, int count);
VEXA_EXPORT int zm4_rt_main(int argc, char** argv);
