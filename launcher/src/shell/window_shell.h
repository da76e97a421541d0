// The player's window: GTK 3 with a WebKitGTK view that shows the packed page
// from the tsr:// scheme and carries the command channel as a script message
// handler with replies. Every GTK and WebKit call stays on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"

namespace tsr_launcher::window_shell {

class WindowShell {
 public:
  // gtk_init must have succeeded on this thread.
  explicit WindowShell(App& app);
  ~WindowShell();
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Shows the window and runs the main loop until the window is destroyed;
  // returns the exit code.
  int run();
  // Ends the application from any thread.
  void stop(int code);

  // Main thread only: called once the page has finished loading.
  void on_loaded(std::function<void()> f);
  // Main thread only: runs script in the page; the callback gets the result
  // as JSON text, or nothing and the error message.
  void evaluate(const std::string& script, std::function<void(std::optional<std::string>, std::string)> done);
  // Main thread only: closes the window as the player would.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs f on the main loop's thread: at once when called there, else queued.
void run_on_main(std::function<void()> f);

}  // namespace tsr_launcher::window_shell
