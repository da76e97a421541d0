#pragma once
// Captures runtime log lines for assertions; the file output goes to a
// scratch file and nothing is echoed to stderr.

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/log.h"

class LogCapture {
 public:
  LogCapture() {
    path_ = "/dev/null";
    vexa::log::Options options;
    options.path = path_.c_str();
    options.level = vexa::log::kDebug;
    options.echo_stderr = false;
    options.keep_previous = false;
    vexa::log::init(options);
    vexa::log::set_sink(&LogCapture::sink, this);
  }
  ~LogCapture() {
    vexa::log::set_sink(nullptr, nullptr);
    vexa::log::close();
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines that contain `needle`.
  std::vector<std::string> matching(const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  std::size_t count(const std::string& needle) { return matching(needle).size(); }
  // The line's text after "tag: ".
  static std::string text(const std::string& line) {
    auto bracket = line.find("] ");
    auto colon = line.find(": ", bracket == std::string::npos ? 0 : bracket);
    return colon == std::string::npos ? line : line.substr(colon + 2);
  }
  bool has_text(const std::string& exact) {
    auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return text(l) == exact; });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  static void sink(int, const char* line, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string path_;
};
