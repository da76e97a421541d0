// The command table: what the page may ask, with arguments and run mode.
#include <exception>
#include <string_view>

#include "app/app.h"
#include "commands/args.h"
#include "commands/channel_message.h"
#include "commands/core_commands.h"
#include "commands/gamefile_commands.h"
#include "commands/invocation.h"
#include "commands/setup_commands.h"
#include "commands/update_commands.h"

namespace tsr_launcher {

namespace {

enum class Run { sync, task };
using Handler = Outcome (*)(App&, const Args&);

struct Command {
  std::string_view name;
  Run run;
  Handler handler;
};

// Commands whose work comes with later parts of the launcher: their
// arguments are read (so argument errors read as they will), then they refuse.
template <auto read_args>
Outcome not_available(App&, const Args& args) {
  read_args(args);
  return Outcome::failure("");  // replaced with the command's own text below
}

void no_args(const Args&) {}
void path_arg(const Args& a) { a.text("path"); }
void name_arg(const Args& a) { a.text("name"); }
void id_arg(const Args& a) { a.text("id"); }
void code_arg(const Args& a) { a.text("code"); }
void source_path_arg(const Args& a) { a.text("sourcePath"); }
void input_arg(const Args& a) { a.save_mods_state_input("input"); }

#define LATER(fn) &not_available<&fn>

namespace c = commands;

constexpr Command kCommands[] = {
    {"get_config", Run::sync, &c::get_config},
    {"save_config", Run::sync, &c::save_config},
    {"get_overview", Run::sync, &c::get_overview},
    {"get_folders", Run::sync, &c::get_folders},
    {"set_folder", Run::sync, &c::set_folder},
    {"start_page", Run::sync, &c::start_page},
    {"restart_launcher", Run::sync, &c::restart_launcher},
    {"read_locale", Run::sync, LATER(code_arg)},
    {"list_locales", Run::sync, LATER(no_args)},
    {"pick_folder", Run::task, &c::pick_folder},
    {"pick_nup", Run::task, &c::pick_nup},
    {"import_nup", Run::task, &c::import_nup},
    {"validate_dump", Run::sync, &c::validate_dump},
    {"save_dump", Run::sync, &c::save_dump},
    {"setup_status", Run::sync, &c::setup_status},
    {"start_setup", Run::sync, &c::start_setup},
    {"cancel_setup", Run::sync, &c::cancel_setup},
    {"open_setup_log", Run::sync, &c::open_setup_log},
    {"read_settings", Run::sync, &c::read_settings},
    {"write_settings", Run::sync, &c::write_settings},
    {"play", Run::sync, &c::play},
    {"game_status", Run::sync, &c::game_status},
    {"open_game_dir", Run::sync, &c::open_game_dir},
    {"open_game_file", Run::sync, &c::open_game_file},
    {"start_report", Run::sync, LATER(no_args)},
    {"open_reports_dir", Run::sync, LATER(no_args)},
    {"steam_status", Run::task, &c::steam_status},
    {"add_to_steam", Run::task, LATER(no_args)},
    {"saves_overview", Run::sync, LATER(no_args)},
    {"backup_saves", Run::sync, &c::backup_saves},
    {"import_saves", Run::sync, LATER(path_arg)},
    {"restore_saves", Run::sync, LATER(id_arg)},
    {"delete_save_backup", Run::sync, &c::delete_save_backup},
    {"open_saves_dir", Run::sync, LATER(no_args)},
    {"open_backups_dir", Run::sync, &c::open_backups_dir},
    {"list_mods", Run::sync, LATER(no_args)},
    {"save_mods_state", Run::sync, LATER(input_arg)},
    {"install_mod_folder", Run::sync, LATER(source_path_arg)},
    {"open_mod_folder", Run::sync, LATER(name_arg)},
    {"open_mods_dir", Run::sync, LATER(no_args)},
    {"clean_scan", Run::sync, &c::clean_scan},
    {"clean_run", Run::sync, &c::clean_run},
    {"check_update", Run::task, &c::check_update},
    {"update_status", Run::sync, &c::update_status},
    {"start_update", Run::sync, &c::start_update},
    {"cancel_update", Run::sync, &c::cancel_update},
    {"upscaler_files", Run::sync, &c::upscaler_files},
    {"upscaler_download_manifest", Run::sync, &c::upscaler_download_manifest},
    {"dlss_download_status", Run::sync, &c::dlss_download_status},
    // The start commands ask the player in a native dialog, which must not
    // block the window's own thread.
    {"start_dlss_download", Run::task, &c::start_dlss_download},
    {"cancel_dlss_download", Run::sync, &c::cancel_dlss_download},
    {"fsr_download_status", Run::sync, &c::fsr_download_status},
    {"start_fsr_download", Run::task, &c::start_fsr_download},
    {"cancel_fsr_download", Run::sync, &c::cancel_fsr_download},
};
static_assert(std::size(kCommands) == 54);

#undef LATER

Outcome run(App& app, const Command& command, const Invocation& inv) {
  try {
    Args args(inv.args, inv.name);
    Outcome out = command.handler(app, args);
    if (!out.ok && out.error.empty())
      out.error = "`" + inv.name + "` is not available yet in this launcher version.";
    return out;
  } catch (const ArgError& e) {
    return Outcome::failure(e.what());
  } catch (const std::exception& e) {
    // One line of text, whatever failed underneath.
    return Outcome::failure(inv.name + " failed: " + e.what());
  }
}

}  // namespace

bool invoke_dispatch(App& app, Invocation invocation) {
  for (const Command& command : kCommands) {
    if (command.name != invocation.name) continue;
    if (command.run == Run::sync) {
      invocation.reply(run(app, command, invocation));
    } else {
      app.tasks.post([&app, &command, inv = std::move(invocation)] { inv.reply(run(app, command, inv)); });
    }
    return true;
  }
  return false;
}

void invoke(App& app, Invocation invocation) {
  ReplySlot reply = invocation.reply;
  std::string name = invocation.name;
  if (!invoke_dispatch(app, std::move(invocation))) reply(Outcome::failure("Command " + name + " not found"));
}

void channel::deliver(App& app, Message message, const ReplySlot& reply, const ShellHandlers& shell) {
  switch (message.kind) {
    case Message::Kind::command: {
      Invocation inv;
      inv.name = std::move(message.name);
      inv.args = std::move(message.args);
      inv.reply = reply;
      invoke(app, std::move(inv));
      break;
    }
    case Message::Kind::window:
      reply(Outcome::answer(nullptr));
      shell.window(message.name);
      break;
    case Message::Kind::dialog:
      shell.dialog(message.name, message.text, reply);
      break;
    case Message::Kind::invalid:
      reply(Outcome::failure(message.error));
      break;
  }
}

std::string envelope(const Outcome& outcome) {
  Json j;
  if (outcome.ok)
    j["ok"] = outcome.value;
  else
    j["err"] = outcome.error;
  // ensure_ascii keeps the text safe inside a script literal as well.
  return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace tsr_launcher
