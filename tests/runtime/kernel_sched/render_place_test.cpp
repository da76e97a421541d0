// Render thread placement against a fake host, with the render thread
// entered in the real thread registry.

#include <future>
#include <thread>

#include "diag/thread_registry.h"
#include "sched_support.h"

using namespace vexa;
using sched_test::cores;
using sched_test::SchedTest;

namespace {

// A live "nvn-render" thread, registered the way the back end does it.
class RenderThread {
 public:
  RenderThread() {
    std::promise<std::uint32_t> tid;
    thread_ = std::thread([this, &tid] {
      log::set_thread_name("nvn-render");
      diag::register_thread("nvn-render", nullptr, 0);
      tid.set_value(sched::current_tid());
      stop_.get_future().wait();
      diag::unregister_thread();
    });
    tid_ = tid.get_future().get();
  }
  ~RenderThread() {
    stop_.set_value();
    thread_.join();
  }
  std::uint32_t tid() const { return tid_; }

 private:
  std::promise<void> stop_;
  std::thread thread_;
  std::uint32_t tid_ = 0;
};

class RenderPlaceTest : public SchedTest {
 protected:
  void SetUp() override {
    SchedTest::SetUp();
    // Console cores on 6, 4 and 2; SMT pairs; pool 0xFFFC.
    fake->topology = cores(8, 2);
    fake->process = 0xFFFF;
  }
};

}  // namespace

TEST_F(RenderPlaceTest, ApartGivesTheRenderThreadADedicatedCore) {
  RenderThread render;
  sched::render_place("apart", false, 1);
  EXPECT_EQ(fake->affinity[render.tid()], 0xFF3Cu);
  EXPECT_EQ(fake->ideal[render.tid()], 8);
  EXPECT_EQ(fake->prio[render.tid()], sched::kPriorityAboveNormal);
  const auto lines = log.matching("render_place = apart: nvn-render");
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected = "render_place = apart: nvn-render (tid " + std::to_string(render.tid()) +
                               ") ideal processor -1 -> 8, affinity ff3c (dedicated core, above_normal)";
  EXPECT_EQ(LogCapture::text(lines[0]), expected);
}

TEST_F(RenderPlaceTest, ModesChooseAffinityAndIdealProcessor) {
  struct Case {
    const char* mode;
    std::uint64_t affinity;
    int ideal;
  };
  const Case cases[] = {
      {"core5", 0xFFFC, 2},   // console core 2's processor
      {"f000", 0xF000, 12},   // a mask
      {"f000zz", 0xF000, 12}, // the number ends at the first non-digit
  };
  for (const Case& c : cases) {
    RenderThread render;
    sched::render_place(c.mode, false, 1);
    EXPECT_EQ(fake->affinity[render.tid()], c.affinity) << c.mode;
    EXPECT_EQ(fake->ideal[render.tid()], c.ideal) << c.mode;
    EXPECT_EQ(fake->prio.count(render.tid()), 0u) << c.mode;
  }
}

TEST_F(RenderPlaceTest, EmptyMaskAndUnopenableThreadAreLogged) {
  {
    RenderThread render;
    sched::render_place("zz", false, 1);
    EXPECT_TRUE(log.has_text("render_place = zz: nothing to apply"));
    EXPECT_EQ(fake->affinity.count(render.tid()), 0u);
  }
  RenderThread render;
  fake->missing.insert(render.tid());
  sched::render_place("apart", false, 1);
  EXPECT_TRUE(log.has_text("render_place: cannot open nvn-render (tid " + std::to_string(render.tid()) + "): error 3"));
  EXPECT_EQ(fake->affinity.count(render.tid()), 0u);
}

TEST_F(RenderPlaceTest, ModelOffPlacesNothing) {
  config::set("sched", "console_cores", "0");
  RenderThread render;
  sched::render_place("apart", true, 1);
  EXPECT_EQ(fake->affinity.count(render.tid()), 0u);
  EXPECT_EQ(log.count("host threads"), 0u);
}

// The listing is written in round 14, the first after round 13, and once;
// the loop ends with it (mode off) or keeps going until then (a mode that
// placed the thread in round 0).
TEST_F(RenderPlaceTest, ListingComesOnceAfterRoundThirteen) {
  for (const char* mode : {"off", "apart"}) {
    SCOPED_TRACE(mode);
    RenderThread render;
    fake->set_priority(render.tid(), 2);
    fake->set_ideal_processor(render.tid(), 8);
    const char* kListing = "host threads (name=ideal processor/priority):";
    const std::size_t before = log.count(kListing);
    std::vector<int> rounds;
    std::vector<std::size_t> listed_at_start;
    sched::render_place_rounds(mode, true, [&](int round) {
      rounds.push_back(round);
      listed_at_start.push_back(log.count(kListing) - before);
    });
    ASSERT_EQ(rounds.size(), 15u);
    EXPECT_EQ(rounds.back(), 14);
    EXPECT_EQ(listed_at_start.back(), 0u) << "no listing before round 14";
    const auto lines = log.matching(kListing);
    ASSERT_EQ(lines.size(), before + 1);
    if (std::string(mode) == "off") {
      EXPECT_NE(lines.back().find(" nvn-render=8/2"), std::string::npos) << lines.back();
      EXPECT_EQ(fake->affinity.count(render.tid()), 0u);
    } else {
      EXPECT_EQ(fake->affinity[render.tid()], 0xFF3Cu);
    }
  }
  // Without the listing, a placed thread ends the loop in round 0.
  RenderThread render;
  int rounds = 0;
  sched::render_place_rounds("apart", false, [&](int) { ++rounds; });
  EXPECT_EQ(rounds, 1);
}
