// Commands whose work the command interface does itself.
#pragma once

#include "commands/args.h"
#include "commands/invocation.h"

namespace tsr_launcher::commands {

Outcome get_config(App& app, const Args& args);
Outcome save_config(App& app, const Args& args);
Outcome get_overview(App& app, const Args& args);
Outcome get_folders(App& app, const Args& args);
Outcome set_folder(App& app, const Args& args);
Outcome start_page(App& app, const Args& args);
Outcome restart_launcher(App& app, const Args& args);
Outcome pick_folder(App& app, const Args& args);
Outcome pick_nup(App& app, const Args& args);
Outcome read_settings(App& app, const Args& args);
Outcome write_settings(App& app, const Args& args);
Outcome open_game_dir(App& app, const Args& args);
Outcome play(App& app, const Args& args);
Outcome game_status(App& app, const Args& args);
Outcome open_game_file(App& app, const Args& args);
Outcome open_backups_dir(App& app, const Args& args);
Outcome steam_status(App& app, const Args& args);
Outcome backup_saves(App& app, const Args& args);
Outcome delete_save_backup(App& app, const Args& args);

// Derives [gfx] window_width/window_height from an [am] resolution value:
// the two numbers, or 0 and 0 when the value is not a usable size.
std::pair<std::uint32_t, std::uint32_t> window_size_for_resolution(std::string_view value);

}  // namespace tsr_launcher::commands
