#pragma once
// Collects the runtime log's lines while alive.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "config/log.h"

class LogCapture {
 public:
  LogCapture() { vexa::log::set_sink(&LogCapture::sink, this); }
  ~LogCapture() { vexa::log::set_sink(nullptr, nullptr); }

  // The message part (after "tag: ") of every line with this tag that
  // contains the needle.
  std::vector<std::string> messages(const std::string& tag, const std::string& needle = "") {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    const std::string marker = "] " + tag + ": ";
    for (const auto& line : lines_) {
      auto at = line.find(marker);
      if (at == std::string::npos) continue;
      std::string msg = line.substr(at + marker.size());
      if (msg.find(needle) != std::string::npos) out.push_back(msg);
    }
    return out;
  }

 private:
  static void sink(int, const char* line, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};
