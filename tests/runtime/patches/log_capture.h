#pragma once
#include <string>
#include <vector>

#include "config/log.h"

namespace title_test {

class LogCapture {
 public:
  LogCapture() {
    vexa::log::Options o;
    o.path = "";
    o.echo_stderr = false;
    vexa::log::init(o);
    vexa::log::set_sink(&LogCapture::sink, this);
  }
  ~LogCapture() { vexa::log::set_sink(nullptr, nullptr); }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  bool has(const std::string& text) const { return count(text) > 0; }
  std::string all() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::vector<std::string> lines;

 private:
  static void sink(int, const char* line, void* user) { static_cast<LogCapture*>(user)->lines.emplace_back(line); }
};

}  // namespace title_test
