// The player's window under Xvfb: the packed page loads from tsr://, the
// channel answers, 1000 events from a worker thread arrive in order, and
// closing the window ends a running build's process group.
// Exit code 0 when every check holds; each failure is printed.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "app/app.h"
#include "process/process.h"
#include "shell/window_shell.h"

using namespace tsr_launcher;
using Json = nlohmann::ordered_json;

namespace {

int failures = 0;
void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  } else {
    std::fprintf(stderr, "ok: %s\n", what.c_str());
  }
}

bool group_alive(pid_t pgid) {
  // Killed processes take a moment to die and be reaped on a loaded machine;
  // this process is the subreaper of the orphaned sleep, so it reaps them.
  for (int tries = 0; tries < 100; ++tries) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (::kill(-pgid, 0) != 0) return false;
    usleep(50 * 1000);
  }
  return true;
}

}  // namespace

int main() {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const auto tmp = std::filesystem::temp_directory_path() / ("tsr-window-smoke-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);
  setenv("XDG_CONFIG_HOME", tmp.c_str(), 1);

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "FAILED: no display\n");
    return 1;
  }
  App app;
  window_shell::WindowShell shell(app);
  pid_t engine = 0;
  std::thread emitter;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  // Polls `expr` in the page until it gives `want` (as JSON text), then runs next.
  std::function<void(std::string, std::string, std::string, std::function<void()>)> wait_for;
  wait_for = [&](std::string what, std::string expr, std::string want, std::function<void()> next) {
    shell.evaluate(expr, [&, what, expr, want, next](std::optional<std::string> got, std::string error) {
      if (got && *got == want) return next();
      if (std::chrono::steady_clock::now() > deadline) {
        check(false, what + " (last: " + got.value_or("error " + error) + ")");
        shell.close();
        return;
      }
      g_timeout_add(50, +[](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        (*f)();
        return G_SOURCE_REMOVE;
      }, std::make_unique<std::function<void()>>([&, what, expr, want, next] { wait_for(what, expr, want, next); })
             .release());
    });
  };

  shell.on_loaded([&] {
    shell.evaluate(
        "window.got = []; window.answers = {};"
        "import('./assets/channel.js').then(ch => {"
        "  ch.listen('setup-log', l => window.got.push(l[0]));"
        "  ch.invoke('Get_Config').catch(e => window.answers.missing = e);"
        "  ch.invoke('get_config').then(c => window.answers.jobs = c.jobs);"
        "  window.ready = true; });"
        "true",
        [](std::optional<std::string>, std::string) {});
    wait_for("the page's channel module loads", "window.ready === true", "true", [&] {
      wait_for("unknown command refused", "window.answers.missing || null", "\"Command Get_Config not found\"", [&] {
        wait_for("get_config answers", "window.answers.jobs", "0", [&] {
          emitter = std::thread([&] {
            for (int i = 0; i < 1000; ++i) app.emit("setup-log", Json::array({std::to_string(i)}));
          });
          wait_for("1000 events arrive in order",
                   "window.got.length === 1000 && window.got.every((v, i) => v === String(i))", "true", [&] {
                     check(true, "events in order");
                     auto r = process::spawn({"sh", "-c", "sleep 300 & sleep 300; wait"}, {{}, true, true});
                     engine = std::holds_alternative<pid_t>(r) ? std::get<pid_t>(r) : 0;
                     app.setup->engine.adopt(engine);
                     g_timeout_add(300, +[](gpointer data) -> gboolean {
                       // Close through the page's own close button.
                       static_cast<window_shell::WindowShell*>(data)->evaluate(
                           "document.getElementById('tb-close').click(); true",
                           [](std::optional<std::string>, std::string) {});
                       return G_SOURCE_REMOVE;
                     }, &shell);
                   });
        });
      });
    });
  });

  shell.run();
  if (emitter.joinable()) emitter.join();
  check(engine > 0, "stand-in engine started");
  if (engine > 0) check(!group_alive(engine), "no process of the engine's group is left");
  std::filesystem::remove_all(tmp);
  return failures == 0 ? 0 : 1;
}
