// The application: its fixed configuration, the shared state objects and the
// hooks through which commands reach the window shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/state.h"
#include "commands/task_runtime.h"
#include "play/play_state.h"

namespace tsr_launcher {

inline constexpr const char* kAppIdentifier = "com.tarnwick.skyrun.launcher";
inline constexpr const char* kProductName = "Tarnwick Skyrun recomp launcher";
inline constexpr const char* kVersion = "0.1.5";
inline constexpr const char* kLauncherExecutable = "tsr-launcher";
inline constexpr int kWindowWidth = 980;
inline constexpr int kWindowHeight = 660;
inline constexpr int kWindowMinWidth = 860;
inline constexpr int kWindowMinHeight = 600;

// Pushes named events to the page; callable from any thread, delivered in
// the order of the calls.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // The main window: "minimize", "restore" (from minimized) or "focus".
  // Callable from any thread; failures are ignored.
  virtual void main_window(std::string_view op) { (void)op; }
};

// Native dialogs. Callable from task threads; the window shell moves the
// work to its own thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen path, or nothing when the player cancels.
  virtual std::optional<std::string> pick_folder(const std::string& title,
                                                 const std::optional<std::string>& start) = 0;
  virtual std::optional<std::string> pick_file(const std::string& title, const std::string& filter_name,
                                               const std::string& extension,
                                               const std::optional<std::string>& start) = 0;
  virtual void message(const std::string& text) = 0;
  virtual bool confirm(const std::string& text) = 0;
};

template <class T>
struct Guarded {
  std::mutex mutex;
  T value;
};

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Created in this order at start and kept for the life of the process.
  Guarded<play::PlayState> play;
  std::shared_ptr<setup::Shared> setup;
  std::shared_ptr<update::Shared> update;
  std::shared_ptr<streamline::Shared> streamline;
  std::shared_ptr<fsr::Shared> fsr;

  // The folder of the running executable (replaceable for tests).
  std::filesystem::path install;
  // Where curl and bsdtar are looked for first (replaceable for tests).
  std::filesystem::path tool_dir = "/usr/bin";
  // The folder that holds per-user configuration folders; empty when it
  // cannot be determined. From $XDG_CONFIG_HOME, else ~/.config.
  std::filesystem::path config_base;

  TaskRuntime tasks;

  // Free space where a folder goes; empty means the file system's own answer
  // (tests put a fixed figure here).
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space_probe;

  void emit(std::string_view event, const nlohmann::ordered_json& payload);
  void main_window(std::string_view op);
  // The dialogs are shared: a task that is asking keeps them alive after
  // the shell has gone.
  void attach_shell(EventSink* events, std::shared_ptr<Dialogs> dialogs, std::function<void(int)> exit);
  void detach_shell();
  std::shared_ptr<Dialogs> dialogs();
  // Asks the window shell to end the application with this exit code.
  void request_exit(int code);

  // The window-event handler's one action: the window is gone, so a running
  // build must not outlive it.
  void on_window_destroyed();

 private:
  std::mutex shell_mutex_;
  EventSink* events_ = nullptr;
  std::shared_ptr<Dialogs> dialogs_;
  std::function<void(int)> exit_;
};

// Ok (empty) or the refusal text while the game or a build runs.
std::optional<std::string> busy_guard(App& app);

// The value of TSR_LAUNCHER_PAGE, or "" when unset or not valid UTF-8.
std::string start_page();

// Starts a new launcher from the install folder and asks the shell to end
// this one; the error text when the new one cannot start.
std::optional<std::string> restart_launcher(App& app);

std::filesystem::path default_config_base();

// Removes a finished self-update's working folders from a release package.
void clean_update_leftovers(const std::filesystem::path& install, bool packaged);

}  // namespace tsr_launcher
