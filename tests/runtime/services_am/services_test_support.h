#pragma once
// Sending commands straight to service objects and reading their answers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/log.h"
#include "ipc/service.h"

namespace vexa::services::test {

struct Call {
  std::vector<std::uint8_t> input;
  ipc::Request request;
  ipc::Response response;
  std::uint32_t result = 0;

  std::uint32_t u32(std::size_t offset) const {
    std::uint32_t v = 0;
    EXPECT_LE(offset + 4, response.data.size());
    if (offset + 4 <= response.data.size()) std::memcpy(&v, response.data.data() + offset, 4);
    return v;
  }
  std::uint64_t u64(std::size_t offset) const {
    std::uint64_t v = 0;
    EXPECT_LE(offset + 8, response.data.size());
    if (offset + 8 <= response.data.size()) std::memcpy(&v, response.data.data() + offset, 8);
    return v;
  }
  std::shared_ptr<ipc::Service> object() const {
    EXPECT_EQ(response.objects.size(), 1u);
    return response.objects.empty() ? nullptr : response.objects[0];
  }
};

inline void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&x);
  v.insert(v.end(), b, b + 4);
}
inline void put64(std::vector<std::uint8_t>& v, std::uint64_t x) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&x);
  v.insert(v.end(), b, b + 8);
}

// Runs command `id` of `service` with `input`; `prepare` may add buffers.
template <class Prepare>
Call call(ipc::Service& service, std::uint32_t id, std::vector<std::uint8_t> input, Prepare prepare) {
  Call c;
  c.input = std::move(input);
  c.request.command = id;
  c.request.data = c.input.data();
  c.request.size = c.input.size();
  prepare(c.request);
  c.result = service.handle_request(c.request, c.response);
  return c;
}

inline Call call(ipc::Service& service, std::uint32_t id, std::vector<std::uint8_t> input = {}) {
  return call(service, id, std::move(input), [](ipc::Request&) {});
}

inline std::vector<std::uint8_t> name64(const char* name) {
  std::vector<std::uint8_t> v(64, 0);
  std::memcpy(v.data(), name, std::min<std::size_t>(std::strlen(name), 64));
  return v;
}

// Captures log lines for the life of the object.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    log::Options options;
    options.path = "/dev/null";
    options.level = log::kDebug;
    options.echo_stderr = false;
    options.keep_previous = false;
    log::init(options);
    log::set_sink([](int, const char* line, void* user) { static_cast<LogCapture*>(user)->lines.emplace_back(line); },
                  this);
  }
  ~LogCapture() {
    log::set_sink(nullptr, nullptr);
    log::close();
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
};

}  // namespace vexa::services::test
