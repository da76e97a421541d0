// The test shell: the launcher's command router and page over HTTP and
// WebSocket on 127.0.0.1, for driving the page from a headless browser.
// Every request must carry the run's random token (the page lives under
// /<token>/), name this server as its Host and, when it has an Origin, come
// from this server's own origin. Dialogs answer from a script.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"

namespace tsr_launcher::test_shell {

// Answers dialogs from a queue: a text is a chosen path, null a cancelled
// picker, a boolean the answer to a confirm box. An empty queue cancels.
class ScriptedDialogs : public Dialogs {
 public:
  void push(nlohmann::ordered_json answer);
  // The questions asked so far: {"kind": ..., "text": ...}.
  std::vector<nlohmann::ordered_json> asked();

  std::optional<std::string> pick_folder(const std::string& title, const std::optional<std::string>& start) override;
  std::optional<std::string> pick_file(const std::string& title, const std::string& filter_name,
                                       const std::string& extension, const std::optional<std::string>& start) override;
  void message(const std::string& text) override;
  bool confirm(const std::string& text) override;

 private:
  nlohmann::ordered_json next(const char* kind, const std::string& text);
  std::mutex mutex_;
  std::deque<nlohmann::ordered_json> answers_;
  std::vector<nlohmann::ordered_json> asked_;
};

class TestShell {
 public:
  // Binds 127.0.0.1 on a free port and attaches itself to the app.
  TestShell(App& app, std::shared_ptr<Dialogs> dialogs);
  ~TestShell();
  TestShell(const TestShell&) = delete;
  TestShell& operator=(const TestShell&) = delete;

  unsigned short port() const;
  const std::string& token() const;
  // The page's address: http://127.0.0.1:<port>/<token>/index.html
  std::string url() const;

  // Runs the event loop on this thread until the page closes the window or
  // exit is requested; returns the exit code.
  int run();
  // Ends the loop from any thread.
  void stop(int code);
  // The main-window operations asked for so far, in order.
  std::vector<std::string> window_log() const;

 struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tsr_launcher::test_shell
