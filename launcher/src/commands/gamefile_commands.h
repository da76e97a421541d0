// The commands of the game files: the dump check and the .nup import.
#pragma once

#include "commands/args.h"
#include "commands/invocation.h"

namespace tsr_launcher::commands {

Outcome validate_dump(App& app, const Args& args);
Outcome save_dump(App& app, const Args& args);
Outcome import_nup(App& app, const Args& args);

}  // namespace tsr_launcher::commands
