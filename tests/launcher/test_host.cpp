// The launcher's test shell with a control line on standard input, so the
// page tests can stage what only later parts of the launcher would cause:
//   emit N            a worker thread emits N "setup-log" events ([i])
//   engine            start a stand-in build engine (sh with a forked sleep)
//   play STATE        set the game's state text
//   setup STATE       set the build's state text
//   answer JSON       queue a dialog answer
//   install DIR       use DIR as the launcher's install folder
// Each control line is acknowledged with one line on standard output.
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "app/app.h"
#include "process/process.h"
#include "shell/test_shell.h"

using namespace tsr_launcher;

int main() {
  auto dialogs = std::make_shared<test_shell::ScriptedDialogs>();
  App app;
  test_shell::TestShell shell(app, dialogs);
  std::cout << "url " << shell.url() << std::endl;

  std::mutex workers_mutex;
  std::vector<std::thread> workers;
  std::thread control([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      const auto space = line.find(' ');
      const std::string verb = line.substr(0, space);
      const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      if (verb == "emit") {
        const int n = std::stoi(rest);
        std::lock_guard lock(workers_mutex);
        workers.emplace_back([&app, n] {
          for (int i = 0; i < n; ++i) app.emit("setup-log", nlohmann::ordered_json::array({std::to_string(i)}));
        });
        std::cout << "ok" << std::endl;
      } else if (verb == "engine") {
        auto r = process::spawn({"sh", "-c", "sleep 300 & sleep 300; wait"}, {{}, true, true});
        const pid_t pid = std::holds_alternative<pid_t>(r) ? std::get<pid_t>(r) : 0;
        app.setup->engine.adopt(pid);
        std::cout << "engine " << pid << std::endl;
      } else if (verb == "play") {
        std::lock_guard lock(app.play.mutex);
        app.play.value.state = rest;
        std::cout << "ok" << std::endl;
      } else if (verb == "setup") {
        std::lock_guard lock(app.setup->status_mutex);
        app.setup->status.state = rest;
        std::cout << "ok" << std::endl;
      } else if (verb == "install") {
        app.install = rest;
        std::cout << "ok" << std::endl;
      } else if (verb == "answer") {
        dialogs->push(nlohmann::ordered_json::parse(rest));
        std::cout << "ok" << std::endl;
      }
    }
  });
  control.detach();  // blocked on standard input; ends with the process
  const int code = shell.run();
  {
    std::lock_guard lock(workers_mutex);
    for (auto& w : workers) w.join();
  }
  std::cout << "exit " << code << std::endl;
  return code;
}
