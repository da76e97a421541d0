#include "commands/setup_commands.h"

#include "app/app.h"
#include "setup/checks.h"
#include "setup/cleanup.h"
#include "setup/pipeline.h"

namespace tsr_launcher::commands {

namespace {

Outcome ok_or(const std::optional<std::string>& error) {
  return error ? Outcome::failure(*error) : Outcome::answer(nullptr);
}

}  // namespace

Outcome setup_status(App& app, const Args&) { return Outcome::answer(setup::setup_status(app)); }

Outcome start_setup(App& app, const Args&) { return ok_or(setup::start_setup(app)); }

Outcome cancel_setup(App& app, const Args&) {
  setup::cancel_setup(app);
  return Outcome::answer(nullptr);
}

Outcome open_setup_log(App& app, const Args&) { return ok_or(setup::open_setup_log(app)); }

Outcome clean_scan(App& app, const Args&) {
  auto r = cleanup::clean_scan(app);
  if (auto* e = std::get_if<std::string>(&r)) return Outcome::failure(*e);
  return Outcome::answer(std::get<Json>(std::move(r)));
}

Outcome clean_run(App& app, const Args& args) {
  auto r = cleanup::clean_run(app, args.text_list("ids"));
  if (auto* e = std::get_if<std::string>(&r)) return Outcome::failure(*e);
  return Outcome::answer(std::get<std::uint64_t>(r));
}

}  // namespace tsr_launcher::commands
