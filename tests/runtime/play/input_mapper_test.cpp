// The bindings evaluator on synthetic time stamps.
#include "play/input_mapper.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace vexa::play;

constexpr std::uint64_t ms(std::uint64_t v) { return v * 1'000'000u; }
constexpr std::uint64_t kT0 = 1'000'000'000'000u;
constexpr std::int32_t kE = 8, kF = 9, kQ = 20;  // SDL scancodes
constexpr std::uint64_t kButtonA = 1, kButtonB = 2;

PlayConfig config_with(std::initializer_list<Binding> bindings) {
  PlayConfig cfg;
  default_config(cfg);
  cfg.bindings = bindings;
  return cfg;
}

Binding key(std::int32_t code, const char* action, std::uint8_t trigger = kPress, std::int32_t ms_value = 0,
            std::uint8_t context = 0) {
  std::uint8_t a = 0;
  EXPECT_TRUE(parse_action(action, &a)) << action;
  return Binding{{1, code}, context, a, trigger, ms_value};
}

TEST(InputMapper, TapPulsesFromTheReleaseOnlyWhenShort) {
  InputMapper m(config_with({key(kE, "btn_a", kTap)}));
  m.set_context(1, kT0);
  m.key_event(kE, true, kT0);
  m.key_event(kE, false, kT0 + ms(201));
  EXPECT_EQ(m.evaluate(kT0 + ms(202)).buttons, 0u) << "held past tap_ms";

  const std::uint64_t press = kT0 + ms(1000), release = press + ms(150);
  m.key_event(kE, true, press);
  EXPECT_EQ(m.evaluate(press + ms(10)).buttons, 0u);
  m.key_event(kE, false, release);
  EXPECT_EQ(m.evaluate(release).buttons, kButtonA);
  EXPECT_EQ(m.evaluate(release + ms(80) - 1).buttons, kButtonA);
  EXPECT_EQ(m.evaluate(release + ms(80)).buttons, 0u);
  EXPECT_EQ(m.trigger_count(33), 1u);
}

TEST(InputMapper, HoldAndDoubleTap) {
  InputMapper m(config_with({key(kE, "btn_a", kHold), key(kF, "btn_b", kDoubleTap)}));
  m.key_event(kE, true, kT0);
  EXPECT_EQ(m.evaluate(kT0 + ms(250) - 1).buttons, 0u);
  EXPECT_EQ(m.evaluate(kT0 + ms(250)).buttons, kButtonA);
  m.key_event(kE, false, kT0 + ms(400));
  EXPECT_EQ(m.evaluate(kT0 + ms(400)).buttons, 0u);

  m.key_event(kF, true, kT0);
  EXPECT_EQ(m.evaluate(kT0).buttons, 0u) << "a first press does not arm";
  m.key_event(kF, false, kT0 + ms(50));
  m.key_event(kF, true, kT0 + ms(350));
  EXPECT_EQ(m.evaluate(kT0 + ms(360)).buttons, kButtonB) << "second press 300 ms after the release";
  m.key_event(kF, false, kT0 + ms(400));
  EXPECT_EQ(m.evaluate(kT0 + ms(400)).buttons, 0u);
  m.key_event(kF, true, kT0 + ms(701));
  EXPECT_EQ(m.evaluate(kT0 + ms(702)).buttons, 0u) << "301 ms is too late";
}

TEST(InputMapper, ToggleSurvivesReleaseAllButNotANewConfig) {
  const PlayConfig cfg = config_with({key(kQ, "btn_b", kToggle)});
  InputMapper m(cfg);
  m.key_event(kQ, true, kT0);
  m.key_event(kQ, false, kT0 + ms(10));
  EXPECT_EQ(m.evaluate(kT0 + ms(20)).buttons, kButtonB);
  m.release_all(kT0 + ms(30));
  EXPECT_EQ(m.evaluate(kT0 + ms(40)).buttons, kButtonB);
  m.replace_config(cfg);
  EXPECT_EQ(m.evaluate(kT0 + ms(50)).buttons, 0u);
}

TEST(InputMapper, SetActionsChooseSlotsAndQueueBackToBack) {
  InputMapper m(config_with({key(kE, "set_a_next"), key(kF, "set_b_2")}));
  m.sync_set_slot(0, 5, kT0);
  m.key_event(kE, true, kT0);
  EXPECT_EQ(m.set_slot(), 2u);
  EXPECT_TRUE(m.is_action_active(25, kT0)) << "set_a_3 queued";
  m.key_event(kF, true, kT0);
  m.evaluate(kT0);  // starts the first
  EXPECT_TRUE(m.is_action_active(25, kT0 + ms(79)));
  EXPECT_FALSE(m.is_action_active(28, kT0 + ms(100)));
  m.evaluate(kT0 + ms(80));  // drops the first
  EXPECT_FALSE(m.is_action_active(28, kT0 + ms(159)));
  EXPECT_TRUE(m.is_action_active(28, kT0 + ms(160)));
  EXPECT_TRUE(m.is_action_active(28, kT0 + ms(239)));

  InputMapper single(config_with({key(kE, "set_a_next")}));
  single.sync_set_slot(0, 1, kT0);
  single.key_event(kE, true, kT0);
  EXPECT_EQ(single.set_slot(), 0u);
  EXPECT_TRUE(single.is_action_active(23, kT0)) << "set_a_1 again";
}

TEST(InputMapper, SticksAreLimitedToTheUnitCircle) {
  InputMapper m(config_with({key(kE, "move_forward"), key(kF, "move_right")}));
  m.key_event(kE, true, kT0);
  m.key_event(kF, true, kT0);
  const PadOutput out = m.evaluate(kT0);
  EXPECT_NEAR(out.lx, 0.7071f, 1e-4f);
  EXPECT_NEAR(out.ly, 0.7071f, 1e-4f);
  m.set_stick_offsets(-3, 0, 0, 0);
  m.key_event(kF, false, kT0);
  m.key_event(kE, false, kT0);
  EXPECT_FLOAT_EQ(m.evaluate(kT0).lx, -1.0f);
}

TEST(InputMapper, ContextsHideAndSuppress) {
  InputMapper m(config_with({key(kE, "btn_a"), key(kE, "none", kPress, 0, 1), key(kF, "btn_b"),
                             Binding{{2, 1}, 0, 33, kPress, 0}}));
  m.set_context(1, kT0);
  m.key_event(kE, true, kT0);
  EXPECT_EQ(m.evaluate(kT0).buttons, 0u) << "'none' in play hides the all binding";
  m.key_event(kF, true, kT0);
  m.set_context(2, kT0 + 1);
  EXPECT_EQ(m.evaluate(kT0 + 2).buttons, kButtonB) << "E's meaning changed: suppressed; F's did not";
  m.key_event(kE, false, kT0 + 3);
  m.key_event(kE, true, kT0 + 4);
  EXPECT_EQ(m.evaluate(kT0 + 5).buttons, kButtonA | kButtonB);
  m.set_context(0, kT0 + 6);
  EXPECT_EQ(m.active_context(), 2);

  m.mouse_button_event(1, true, kT0 + 7);
  EXPECT_NE(m.evaluate(kT0 + 8).buttons & kButtonA, 0u);
  m.release_all(kT0 + 9);
  m.set_context(4, kT0 + 10);
  m.mouse_button_event(1, true, kT0 + 11);
  EXPECT_EQ(m.evaluate(kT0 + 12).buttons, 0u) << "menu_cursor keeps the left button for the pointer";
}

TEST(InputMapper, OutOfRangeValuesAreInert) {
  PlayConfig cfg = config_with({Binding{{1, kE}, 0, 200, kPress, 0}, Binding{{1, kF}, 0, 33, 9, 0}});
  InputMapper m(cfg);
  m.key_event(kE, true, kT0);
  m.key_event(kF, true, kT0);
  EXPECT_EQ(m.evaluate(kT0).buttons, 0u);
  EXPECT_EQ(m.trigger_count(200), 0u);
  EXPECT_FALSE(m.is_action_active(99, kT0));
  m.queue_timed_action(99, kT0, 10);
  m.set_context(77, kT0);
  EXPECT_EQ(m.active_context(), 4);
}

}  // namespace
