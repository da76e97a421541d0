// Bounded random input: every command of every network object with random
// input data and random buffers neither crashes nor writes outside the
// buffers it was given.
#include <random>

#include "net_test_support.h"

namespace vexa::services::test {
namespace {

constexpr std::size_t kGuard = 32;

struct Guarded {
  std::vector<std::uint8_t> bytes;
  std::uint64_t size;
  explicit Guarded(std::uint64_t n) : bytes(n + kGuard, 0x5C), size(n) {}
  std::uint64_t address() { return reinterpret_cast<std::uint64_t>(bytes.data()); }
  bool guard_intact() const {
    return std::all_of(bytes.begin() + size, bytes.end(), [](auto b) { return b == 0x5C; });
  }
};

TEST(NetworkRandomInput, NoCrashAndNoWriteOutsideTheBuffers) {
  std::mt19937 rng(20261218);
  auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  for (const auto& [interface, make] : makers()) {
    SCOPED_TRACE(interface);
    auto service = make();
    std::vector<std::uint32_t> ids = {0, 3, 7, 99, 0xFFFFFFFFu};
    for (std::uint32_t id = 0; id < 60000; ++id)
      if (service->find_command(id)) ids.push_back(id);
    for (std::uint32_t id : ids)
      for (int round = 0; round < 6; ++round) {
        Call c;
        const std::uint32_t in_size = pick(48);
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
            list.push_back({buffers.back()->address(), buffers.back()->size});
          }
        };
        add(c.request.a_buffers);
        add(c.request.x_buffers);
        add(c.request.b_buffers);
        add(c.request.c_buffers);
        c.run(*service, id);
        for (const auto& b : buffers) EXPECT_TRUE(b->guard_intact()) << "command " << id;
      }
  }
}

}  // namespace
}  // namespace vexa::services::test
