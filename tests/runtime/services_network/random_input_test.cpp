// Bounded random input: every command of every network object with random
// input data and random buffers neither crashes nor writes outside the
// buffers it was given.
#include <random>

#include "net_test_support.h"

namespace vexa::services::test {
namespace {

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
        auto buffers = randomise(c, pick, 48, false);
        c.run(*service, id);
        for (const auto& b : buffers) EXPECT_TRUE(b->guard_intact()) << "command " << id;
      }
  }
}

}  // namespace
}  // namespace vexa::services::test
