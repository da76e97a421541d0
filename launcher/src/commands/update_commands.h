// The page's self-update and upscaler download commands.
#pragma once

#include "commands/args.h"
#include "commands/invocation.h"

namespace tsr_launcher::commands {

Outcome check_update(App& app, const Args& args);
Outcome start_update(App& app, const Args& args);
Outcome update_status(App& app, const Args& args);
Outcome cancel_update(App& app, const Args& args);

Outcome upscaler_files(App& app, const Args& args);
Outcome upscaler_download_manifest(App& app, const Args& args);
Outcome start_dlss_download(App& app, const Args& args);
Outcome dlss_download_status(App& app, const Args& args);
Outcome cancel_dlss_download(App& app, const Args& args);
Outcome start_fsr_download(App& app, const Args& args);
Outcome fsr_download_status(App& app, const Args& args);
Outcome cancel_fsr_download(App& app, const Args& args);

}  // namespace tsr_launcher::commands
