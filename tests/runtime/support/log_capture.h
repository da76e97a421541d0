#pragma once
// Captures the runtime log's lines for the life of the object; lines may come
// from any thread.

#include <mutex>
#include <string>
#include <vector>

#include "config/log.h"

namespace vexa::testing {

struct LogCapture {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  explicit LogCapture(int level = log::kDebug) {
    log::Options options;
    options.path = "/dev/null";
    options.level = level;
    options.echo_stderr = false;
    options.keep_previous = false;
    log::init(options);
    log::set_sink(
        [](int, const char* line, void* user) {
          auto* self = static_cast<LogCapture*>(user);
          std::lock_guard lock(self->mutex);
          self->lines.emplace_back(line);
        },
        this);
  }
  ~LogCapture() {
    log::set_sink(nullptr, nullptr);
    log::close();
  }
  int count(const std::string& text) const {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  std::string find(const std::string& text) const {
    std::lock_guard lock(mutex);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return l;
    return {};
  }
  // From each line holding one of `texts`, the text onward, in log order.
  std::vector<std::string> matching(const std::vector<std::string>& texts) const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& l : lines)
      for (const auto& t : texts)
        if (l.find(t) != std::string::npos) out.push_back(l.substr(l.find(t)));
    return out;
  }
};

}  // namespace vexa::testing
