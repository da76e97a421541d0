#pragma once
// Sending one command to a service object with host buffers, as the
// dispatcher would after decoding a request.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "services/service_list.h"
#include "config/settings.h"
#include "services/am/am_state.h"
#include "ipc/service.h"
#include "ipc/session.h"
#include "title/title_config.h"

namespace vexa::services::test {

struct Call {
  std::vector<std::uint8_t> input;
  ipc::Request request;
  ipc::Response response;
  std::uint32_t result = 0;

  Call& in_u32(std::uint32_t v) { return in_bytes(&v, 4); }
  Call& in_u64(std::uint64_t v) { return in_bytes(&v, 8); }
  Call& in_bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    input.insert(input.end(), b, b + n);
    return *this;
  }
  Call& in_text(const std::string& s, std::size_t field) {
    std::vector<std::uint8_t> f(field, 0);
    std::memcpy(f.data(), s.data(), std::min(s.size(), field));
    return in_bytes(f.data(), f.size());
  }
  Call& out(std::vector<std::uint8_t>& buffer) {
    request.b_buffers.push_back({reinterpret_cast<std::uint64_t>(buffer.data()), buffer.size()});
    return *this;
  }
  Call& in_buffer(const void* data, std::uint64_t size) {
    request.a_buffers.push_back({reinterpret_cast<std::uint64_t>(data), size});
    return *this;
  }
  Call& run(ipc::Service& service, std::uint32_t command) {
    request.command = command;
    request.data = input.data();
    request.size = input.size();
    result = ipc::dispatch_command(service, request, response);
    return *this;
  }
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v = 0;
    std::memcpy(&v, response.data.data() + at, 4);
    return v;
  }
  std::uint64_t u64(std::size_t at) const {
    std::uint64_t v = 0;
    std::memcpy(&v, response.data.data() + at, 8);
    return v;
  }
};

// Loads `ini` as the settings and rebuilds the title configuration.
inline void use_settings(const std::string& ini) {
  config::load_text(ini);
  title::reload_config();
  // The applet manager takes its operation mode from the configuration when
  // it starts over.
  services::reset_am();
}

inline std::string text_at(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t max) {
  return std::string(reinterpret_cast<const char*>(b.data() + at), strnlen(reinterpret_cast<const char*>(b.data() + at), max));
}

}  // namespace vexa::services::test
