// tsr-launcher: the player's window, or with --test-shell the same page and
// commands served to a browser on 127.0.0.1 for the launcher's tests.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "app/app.h"
#include "paths/paths.h"
#include "shell/test_shell.h"
#include "shell/window_shell.h"

namespace tsr_launcher {

int main() {
  const auto install = paths::install_dir();
  clean_update_leftovers(install, paths::packaged_root(install).has_value());
  App app;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while running the launcher: cannot open the display\n");
    return 1;
  }
  window_shell::WindowShell shell(app);
  shell.run();
  // The launcher exits with 0 once its window is gone.
  return 0;
}

// Serves the page for a browser; dialog answers come from a JSON array file.
int test_shell_main(const char* answers_file) {
  auto dialogs = std::make_shared<test_shell::ScriptedDialogs>();
  App app;
  if (answers_file) {
    std::ifstream in(answers_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto answers = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!answers.is_array()) {
      std::fprintf(stderr, "tsr-launcher: %s is not a JSON array of dialog answers\n", answers_file);
      return 2;
    }
    for (auto& a : answers) dialogs->push(a);
  }
  test_shell::TestShell shell(app, dialogs);
  std::cout << shell.url() << std::endl;
  return shell.run();
}

}  // namespace tsr_launcher

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--test-shell") == 0)
    return tsr_launcher::test_shell_main(argc >= 3 ? argv[2] : nullptr);
  return tsr_launcher::main();
}
