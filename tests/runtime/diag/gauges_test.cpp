#include "diag/gauges.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace {

using vexa::diag::register_gauge;
using vexa::diag::snapshot_gauges;
using vexa::diag::unregister_gauge;

std::optional<std::int64_t> gauge_value(const char* name) {
  for (const auto& [n, v] : snapshot_gauges()) {
    if (n == name) return v;
  }
  return std::nullopt;
}

TEST(Gauges, EmptyRegistrySnapshotIsEmpty) { EXPECT_TRUE(snapshot_gauges().empty()); }

TEST(Gauges, LastRegistrationWinsAndOrderIsByteOrder) {
  register_gauge("vk.images", [] { return std::int64_t{5}; });
  register_gauge("nvn.cnt.passes", [] { return std::int64_t{2}; });
  register_gauge("vk.buffers", [] { return std::int64_t{7}; });
  register_gauge("nvn.cnt.draws", [] { return std::int64_t{1}; });
  register_gauge("Z.upper", [] { return std::int64_t{0}; });
  register_gauge("vk.images", [] { return std::int64_t{-9}; });

  auto snap = snapshot_gauges();
  ASSERT_EQ(snap.size(), 5u);
  std::vector<std::string> names;
  for (const auto& g : snap) names.push_back(g.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Z.upper", "nvn.cnt.draws", "nvn.cnt.passes", "vk.buffers",
                                             "vk.images"}));
  EXPECT_EQ(snap.back().second, -9);
}

TEST(Gauges, UnregisterUnknownNameChangesNothing) {
  register_gauge("fs.open_files", [] { return std::int64_t{3}; });
  unregister_gauge("fs.open_file");
  unregister_gauge(nullptr);
  EXPECT_EQ(gauge_value("fs.open_files"), 3);
  unregister_gauge("fs.open_files");
  EXPECT_FALSE(gauge_value("fs.open_files"));
}

TEST(Gauges, CounterReportsItsValueUntilDestroyed) {
  {
    vexa::GaugeCounter counter("audio.underruns");
    counter.value += 3;
    counter.value -= 1;
    EXPECT_EQ(gauge_value("audio.underruns"), 2);
  }
  EXPECT_FALSE(gauge_value("audio.underruns"));
}

TEST(Gauges, TwoCountersSharingANameRemoveItTogether) {
  auto first = std::make_unique<vexa::GaugeCounter>("kernel.threads");
  auto second = std::make_unique<vexa::GaugeCounter>("kernel.threads");
  second->value = 4;
  EXPECT_EQ(gauge_value("kernel.threads"), 4);  // the later registration reads
  first.reset();
  EXPECT_FALSE(gauge_value("kernel.threads"));
  second.reset();  // removing an absent name is harmless
  EXPECT_TRUE(snapshot_gauges().empty());
}

TEST(Gauges, ConcurrentRegistrationAndSnapshots) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        std::string name = "ipc.t" + std::to_string(t) + "." + std::to_string(i % 10);
        register_gauge(name.c_str(), [i] { return std::int64_t{i}; });
        if (i % 3 == 0) unregister_gauge(name.c_str());
        (void)snapshot_gauges();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(snapshot_gauges().size(), 40u);
}

// A function-local static counter is destroyed during process exit, after
// the test has finished; the registry it unregisters from must still exist.
TEST(Gauges, StaticCounterUnregistersDuringExit) {
  static vexa::GaugeCounter counter("mem.static_counter");
  counter.value = 11;
  EXPECT_EQ(gauge_value("mem.static_counter"), 11);
}

}  // namespace
