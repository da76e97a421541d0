#pragma once
// Sending one command to a service object with host buffers, as the
// dispatcher would after decoding a request.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "services/service_list.h"
#include "config/settings.h"
#include "services/am/am_state.h"
#include "ipc/service.h"
#include "ipc/session.h"
#include "title/title_config.h"
#include "runtime/support/service_call.h"

namespace vexa::services::test {

inline Call run(ipc::Service& s, std::uint32_t id) {
  Call c;
  c.run(s, id);
  return c;
}

// The one object command `id` returns.
inline std::shared_ptr<ipc::Service> object_of(ipc::Service& s, std::uint32_t id) {
  Call c = run(s, id);
  EXPECT_EQ(c.result, 0u);
  EXPECT_EQ(c.response.objects.size(), 1u);
  return c.response.objects.empty() ? nullptr : c.response.objects[0];
}

// A host buffer with guard bytes behind it, for random-input tests.
struct Guarded {
  static constexpr std::size_t kGuard = 32;
  std::vector<std::uint8_t> bytes;
  std::uint64_t size;
  explicit Guarded(std::uint64_t n) : bytes(n + kGuard, 0x5C), size(n) {}
  std::uint64_t address() { return reinterpret_cast<std::uint64_t>(bytes.data()); }
  bool guard_intact() const {
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(size), bytes.end(), [](auto b) { return b == 0x5C; });
  }
};

// Random input bytes (fewer than `max_input`) and random A, X, B and C
// buffers, some with address 0; `pick(n)` draws from [0, n). With `fill` the
// buffers hold random bytes too.
inline std::vector<std::unique_ptr<Guarded>> randomise(Call& c, const std::function<std::uint32_t(std::uint32_t)>& pick,
                                                       std::uint32_t max_input, bool fill) {
  const std::uint32_t in_size = pick(max_input);
  for (std::uint32_t i = 0; i < in_size; ++i) c.input.push_back(static_cast<std::uint8_t>(pick(256)));
  std::vector<std::unique_ptr<Guarded>> buffers;
  auto add = [&](std::vector<ipc::Buffer>& list) {
    const std::uint32_t n = pick(3);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (pick(4) == 0) {
        list.push_back({0, pick(64)});
        continue;
      }
      buffers.push_back(std::make_unique<Guarded>(pick(3) == 0 ? 0 : pick(700)));
      Guarded& b = *buffers.back();
      if (fill)
        for (std::uint64_t k = 0; k < b.size; ++k) b.bytes[k] = static_cast<std::uint8_t>(pick(256));
      list.push_back({b.address(), b.size});
    }
  };
  add(c.request.a_buffers);
  add(c.request.x_buffers);
  add(c.request.b_buffers);
  add(c.request.c_buffers);
  return buffers;
}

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
