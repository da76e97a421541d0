// The set-up page's commands: status, run, cancel, log, clean-up.
#pragma once

#include "commands/args.h"
#include "commands/invocation.h"

namespace tsr_launcher::commands {

Outcome setup_status(App& app, const Args& args);
Outcome start_setup(App& app, const Args& args);
Outcome cancel_setup(App& app, const Args& args);
Outcome open_setup_log(App& app, const Args& args);
Outcome clean_scan(App& app, const Args& args);
Outcome clean_run(App& app, const Args& args);

}  // namespace tsr_launcher::commands
