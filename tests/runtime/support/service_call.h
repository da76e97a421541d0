#pragma once
// One command sent to a service object with host buffers, through the
// dispatcher's own entry, as a decoded guest request would be.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/service.h"
#include "ipc/session.h"

namespace vexa::services::test {

struct Call {
  std::vector<std::uint8_t> input;
  ipc::Request request;
  ipc::Response response;
  std::uint32_t result = 0;

  Call& in_u8(std::uint8_t v) { return in_bytes(&v, 1); }
  Call& in_u32(std::uint32_t v) { return in_bytes(&v, 4); }
  Call& in_u64(std::uint64_t v) { return in_bytes(&v, 8); }
  Call& in_bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    input.insert(input.end(), b, b + n);
    return *this;
  }
  Call& in_zeros(std::size_t n) {
    input.insert(input.end(), n, 0);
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
  // A send buffer (type A).
  Call& in_buffer(const void* data, std::uint64_t size) {
    request.a_buffers.push_back({reinterpret_cast<std::uint64_t>(data), size});
    return *this;
  }
  // A pointer buffer (type X).
  Call& pointer_buffer(const void* data, std::uint64_t size) {
    request.x_buffers.push_back({reinterpret_cast<std::uint64_t>(data), size});
    return *this;
  }
  Call& handle(std::uint32_t h) {
    request.copy_handles.push_back(h);
    return *this;
  }
  Call& run(ipc::Service& service, std::uint32_t command) {
    request.command = command;
    request.data = input.data();
    request.size = input.size();
    result = ipc::dispatch_command(service, request, response);
    return *this;
  }
  std::uint8_t u8(std::size_t at) const {
    EXPECT_LT(at, response.data.size());
    return at < response.data.size() ? response.data[at] : 0;
  }
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v = 0;
    EXPECT_LE(at + 4, response.data.size());
    if (at + 4 <= response.data.size()) std::memcpy(&v, response.data.data() + at, 4);
    return v;
  }
  std::uint64_t u64(std::size_t at) const {
    std::uint64_t v = 0;
    EXPECT_LE(at + 8, response.data.size());
    if (at + 8 <= response.data.size()) std::memcpy(&v, response.data.data() + at, 8);
    return v;
  }
};

}  // namespace vexa::services::test
