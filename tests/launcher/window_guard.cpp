// The player's window under Xvfb keeps its channel to its own page: a
// navigation to a foreign page served on 127.0.0.1 is refused (the page stays,
// the server sees no request, one log line), a popup opens nothing, and the channel answers a message nested far too deep with a clear error
// and keeps answering. Exit code 0 when every check holds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/app.h"
#include "shell/window_shell.h"

using namespace tsr_launcher;

namespace {

FILE* report = stdout;  // the shell's own log goes to standard error, which is captured
int failures = 0;
void check(bool ok, const std::string& what) {
  if (!ok) ++failures;
  std::fprintf(report, "%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  std::fflush(report);
}

// A foreign page on 127.0.0.1 that would ask the launcher for its settings.
class ForeignServer {
 public:
  ForeignServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ForeignServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++requests_;
      char buf[4096];
      (void)::read(c, buf, sizeof buf);
      const std::string body =
          "<script>window.webkit.messageHandlers.tsr.postMessage(JSON.stringify({cmd:'get_config'}))"
          ".then(r => document.title = 'answered ' + r)</script>";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

void after(int ms, std::function<void()> f) {
  g_timeout_add(ms, +[](gpointer data) -> gboolean {
    std::unique_ptr<std::function<void()>> g(static_cast<std::function<void()>*>(data));
    (*g)();
    return G_SOURCE_REMOVE;
  }, std::make_unique<std::function<void()>>(std::move(f)).release());
}

// Lines that start with `prefix`; with `exact`, lines equal to it.
int count_lines(const std::string& text, const std::string& prefix, bool exact = false) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (exact ? line == prefix : line.rfind(prefix, 0) == 0) ++n;
  return n;
}

}  // namespace

int main() {
  const auto tmp = std::filesystem::temp_directory_path() / ("tsr-window-guard-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);
  setenv("XDG_CONFIG_HOME", tmp.c_str(), 1);
  // Standard error (the shell's log, and WebKit's processes started below)
  // goes to a file; the checks are reported on standard output.
  const auto log_path = tmp / "stderr.log";
  const int saved_err = ::dup(2);
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(log_fd, 2);
  ::close(log_fd);

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(report, "FAILED: no display\n");
    return 1;
  }
  ForeignServer foreign;
  const std::string evil = "http://127.0.0.1:" + std::to_string(foreign.port()) + "/evil.html";
  App app;
  window_shell::WindowShell shell(app);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  std::function<void(std::string, std::string, std::function<void()>)> wait_true;
  wait_true = [&](std::string what, std::string expr, std::function<void()> next) {
    shell.evaluate(expr, [&, what, expr, next](std::optional<std::string> got, std::string error) {
      if (got && *got == "true") {
        check(true, what);
        return next();
      }
      if (std::chrono::steady_clock::now() > deadline) {
        check(false, what + " (last: " + got.value_or("error " + error) + ")");
        shell.close();
        return;
      }
      after(50, [&, what, expr, next] { wait_true(what, expr, next); });
    });
  };
  const auto run = [&](const std::string& script) {
    shell.evaluate(script + "; true", [](std::optional<std::string>, std::string) {});
  };

  shell.on_loaded([&] {
    run("location.href = '" + evil + "'");
    after(1500, [&] {
      wait_true("the page stays after a navigation to a foreign page",
                "location.href === 'tsr://app/index.html' && !document.title.startsWith('answered')",
                [&] {
        run("window.open('" + evil + "?popup')");
        after(1000, [&] {
          const std::string deep = "'{\"cmd\":\"get_config\",\"args\":' + '['.repeat(400000) + ']'.repeat(400000) + '}'";
          run("window.deep = null; window.webkit.messageHandlers.tsr.postMessage(" + deep +
              ").then(r => window.deep = r, e => window.deep = 'rejected ' + e)");
          wait_true("a message nested 400000 deep answers a clear error",
                    "window.deep === '{\"err\":\"invalid message: nested deeper than 64 levels\"}'", [&] {
            run("window.plain = null; window.webkit.messageHandlers.tsr.postMessage({cmd: 'get_config'})"
                ".then(r => window.plain = r, e => window.plain = 'rejected ' + e)");
            wait_true("a message that is not JSON text is refused",
                      "window.plain === '{\"err\":\"invalid message: expected JSON text\"}'", [&] {
              run("window.jobs = null; import('./assets/channel.js').then(ch => ch.invoke('get_config'))"
                  ".then(c => window.jobs = c.jobs)");
              wait_true("the channel still answers", "window.jobs === 0", [&] { shell.close(); });
            });
          });
        });
      });
    });
  });

  shell.run();
  std::fflush(stderr);
  ::dup2(saved_err, 2);
  ::close(saved_err);
  std::ifstream in(log_path);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  check(foreign.requests() == 0, "the foreign server got no request (" + std::to_string(foreign.requests()) + ")");
  check(count_lines(log, "[launcher] refused navigation to " + evil, true) == 1, "one log line for the navigation");
  check(count_lines(log, "[launcher] ") == 1, "no other line of the shell");
  if (failures) std::fprintf(report, "standard error was:\n%s\n", log.c_str());
  std::filesystem::remove_all(tmp);
  return failures == 0 ? 0 : 1;
}
