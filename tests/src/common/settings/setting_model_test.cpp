#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/settings_setting.h"

using namespace Settings;

TEST(SettingLinkage, IdsFollowConstructionAndNamesKeepTheFirst) {
    Linkage linkage{0};
    Setting<bool> a{linkage, false, "a", Category::Core};
    SwitchableSetting<u32> b{linkage, 3, "b", Category::Renderer};
    Setting<bool> c{linkage, true, "c", Category::Core};
    Setting<s32> a_again{linkage, 9, "a", Category::Renderer};

    EXPECT_EQ(a.Id(), 0u);
    EXPECT_EQ(b.Id(), 1u);
    EXPECT_EQ(c.Id(), 2u);
    EXPECT_EQ(a_again.Id(), 3u);
    EXPECT_EQ(linkage.count, 4u);

    ASSERT_EQ(linkage.by_name.size(), 3u);
    EXPECT_EQ(linkage.by_name.at("a"), &a);
    EXPECT_EQ(linkage.by_category.at(Category::Core), (std::vector<BasicSetting*>{&a, &c}));
    EXPECT_EQ(linkage.by_category.at(Category::Renderer),
              (std::vector<BasicSetting*>{&b, &a_again}));
    EXPECT_EQ(linkage.restore_functions.size(), 1u);

    Linkage offset{40};
    Setting<bool> d{offset, false, "d", Category::Core};
    EXPECT_EQ(d.Id(), 40u);
    EXPECT_EQ(offset.count, 41u);
}

TEST(SettingLinkage, AccessorsKeepWhatTheDeclarationGave) {
    Linkage linkage{0};
    SwitchableSetting<bool> enabled{linkage, true, "enabled", Category::Core, 7, true, true};
    SwitchableSetting<u16, true> limit{linkage, 100, 0, 9999, "limit", Category::Core, 22, false,
                                       true, &enabled};
    EXPECT_EQ(limit.GetName(), "limit");
    EXPECT_EQ(limit.GetCategory(), Category::Core);
    EXPECT_EQ(limit.GetSpecialization(), 22u);
    EXPECT_FALSE(limit.IsSaved());
    EXPECT_TRUE(limit.IsRuntimeModifiable());
    EXPECT_EQ(limit.GetPairedSetting(), &enabled);
    EXPECT_EQ(enabled.GetPairedSetting(), nullptr);
}

TEST(SwitchableSetting, GlobalAndPerGameValues) {
    Linkage linkage{0};
    SwitchableSetting<s32, true> s{linkage, 5, 0, 100, "s", Category::Renderer};
    EXPECT_EQ(s.GetValue(), 5);
    EXPECT_TRUE(s.UsingGlobal());
    EXPECT_TRUE(s.Switchable());

    s.SetGlobal(false);
    EXPECT_EQ(s.GetValue(), 0) << "the per-game value starts at zero, not at the default";
    EXPECT_EQ(s.GetValueFor(true), 5);
    EXPECT_EQ(s.GetValueFor(false), 0);
    EXPECT_EQ(s.ToStringGlobal(), "5");

    s.SetValue(7);
    EXPECT_EQ(s.GetValue(), 7);
    EXPECT_EQ(s.GetValueFor(true), 5);
    EXPECT_EQ(s.ToString(), "7");
    EXPECT_EQ(s.DefaultToString(), "5");
    s.LoadString("9");
    EXPECT_EQ(s.GetValue(), 9);
    EXPECT_EQ(s.ToStringGlobal(), "5");

    ASSERT_EQ(linkage.restore_functions.size(), 1u);
    linkage.restore_functions[0]();
    EXPECT_TRUE(s.UsingGlobal());
    EXPECT_EQ(s.GetValue(), 5);
    s.SetGlobal(false);
    EXPECT_EQ(s.GetValue(), 9) << "restoring keeps the per-game value";
}

TEST(SwitchableSetting, PlainSettingsIgnoreTheGlobalSwitch) {
    Linkage linkage{0};
    Setting<u32> s{linkage, 4, "s", Category::Core};
    EXPECT_TRUE(s.UsingGlobal());
    EXPECT_FALSE(s.Switchable());
    s.SetGlobal(false);
    EXPECT_TRUE(s.UsingGlobal());
    EXPECT_EQ(s.GetValueFor(false), 4u);
    EXPECT_EQ(s.ToStringGlobal(), "4");
    EXPECT_TRUE(linkage.restore_functions.empty());
}

TEST(SwitchableSetting, StringPerGameValueStartsEmpty) {
    Linkage linkage{0};
    SwitchableSetting<std::string> s{linkage, "auto", "device", Category::Audio};
    s.SetGlobal(false);
    EXPECT_EQ(s.GetValue(), "");
    s.LoadString("speakers");
    EXPECT_EQ(s.GetValue(), "speakers");
    EXPECT_EQ(s.ToStringGlobal(), "auto");
    s.SetGlobal(true);
    EXPECT_EQ(s.Assign("headset"), "headset");
    EXPECT_EQ(s.GetValueFor(false), "headset");
}

// Four-value enumeration, ranged, with bounds narrower than the enumeration.
TEST(SettingClamp, SetValueAndAssign) {
    Linkage linkage{0};
    Setting<GpuFenceBehavior, true> fence{linkage, GpuFenceBehavior::Immediate,
                                          GpuFenceBehavior::Immediate, GpuFenceBehavior::Balanced,
                                          "fence", Category::RendererAdvanced};
    Setting<CpuClock> clock{linkage, CpuClock::Normal, "clock", Category::System};
    Setting<FullscreenMode, true> two{linkage, FullscreenMode::Borderless, "two", Category::Renderer};
    Setting<s32, true> i32{linkage, 50, 0, 100, "i32", Category::Core};
    Setting<s64, true> i64{linkage, 0, -10, 10, "i64", Category::Core};
    Setting<u8, true> byte{linkage, 50, 1, 100, "byte", Category::Controls};
    Setting<u32> plain{linkage, 0, "plain", Category::Core};

    struct Case {
        const char* what;
        std::function<u64()> run;
        u64 expected;
    };
    const auto e = [](auto v) { return static_cast<u64>(v); };
    const std::vector<Case> cases{
        {"enum SetValue 9 -> last", [&] { fence.SetValue(GpuFenceBehavior(9)); return e(fence.GetValue()); }, 3},
        {"enum SetValue 0 ignores bounds", [&] { fence.SetValue(GpuFenceBehavior(0)); return e(fence.GetValue()); }, 0},
        {"enum SetValue 3 ignores bounds", [&] { fence.SetValue(GpuFenceBehavior(3)); return e(fence.GetValue()); }, 3},
        {"enum Assign 0 -> minimum", [&] { return e(fence.Assign(GpuFenceBehavior(0))); }, 1},
        {"enum Assign 3 -> maximum", [&] { return e(fence.Assign(GpuFenceBehavior(3))); }, 2},
        {"two-value enum SetValue 9", [&] { two.SetValue(FullscreenMode(9)); return e(two.GetValue()); }, 1},
        {"unranged enum SetValue 9", [&] { clock.SetValue(CpuClock(9)); return e(clock.GetValue()); }, 2},
        {"unranged enum Assign 9", [&] { return e(clock.Assign(CpuClock(9))); }, 9},
        {"s32 SetValue -5", [&] { i32.SetValue(-5); return e(i32.GetValue()); }, 0},
        {"s32 SetValue 150", [&] { i32.SetValue(150); return e(i32.GetValue()); }, 100},
        {"s32 Assign 150", [&] { return e(i32.Assign(150)); }, 100},
        {"s64 compares signed", [&] { i64.SetValue(-11); return e(i64.GetValue()); }, e(s64{-10})},
        {"u8 compares unsigned", [&] { byte.SetValue(200); return e(byte.GetValue()); }, 100},
        {"u8 below minimum", [&] { byte.SetValue(0); return e(byte.GetValue()); }, 1},
        {"unranged integer stored as given", [&] { plain.SetValue(0xFFFFFFFFu); return e(plain.GetValue()); }, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), c.expected) << c.what;
    }
}

TEST(SettingClamp, SwitchableClampsIntoThePerGameValue) {
    Linkage linkage{0};
    SwitchableSetting<u32, true> multiplier{linkage, 2, 2, 4, "multiplier", Category::Renderer};
    multiplier.SetGlobal(false);
    multiplier.SetValue(9);
    EXPECT_EQ(multiplier.GetValue(), 4u);
    EXPECT_EQ(multiplier.GetValueFor(true), 2u);
    EXPECT_EQ(multiplier.Assign(0), 2u);
    EXPECT_EQ(multiplier.GetValueFor(true), 2u);
}

TEST(SettingText, LoadStringParsesLikeStrtoll) {
    Linkage linkage{0};
    Setting<s32> i32{linkage, -3, "i32", Category::Core};
    Setting<s64> i64{linkage, 11, "i64", Category::Core};
    Setting<u8> byte{linkage, 7, "byte", Category::Core};
    Setting<u8, true> ranged_byte{linkage, 50, 1, 100, "ranged_byte", Category::Core};
    Setting<u32> word{linkage, 5, "word", Category::Core};
    Setting<AstcRecompression, true> five{linkage, AstcRecompression::Smart, "five", Category::Core};
    Setting<VramUsageMode, true> two{linkage, VramUsageMode::Conservative, "two", Category::Core};

    struct Case {
        BasicSetting* setting;
        const char* text;
        const char* stored;
    };
    const std::vector<Case> cases{
        {&i32, "12abc", "12"},
        {&i32, "  42", "42"},
        {&i32, "+7", "7"},
        {&i32, "0x10", "0"},
        {&i32, "abc", "-3"},
        {&i32, "-", "-3"},
        {&i32, "", "-3"},
        {&i32, "99999999999999999999", "-3"},
        {&i32, "2147483648", "-2147483648"},
        {&i32, "4294967296", "0"},
        {&i64, "-9223372036854775808", "-9223372036854775808"},
        {&i64, "9223372036854775808", "11"},
        {&byte, "300", "44"},
        {&byte, "-1", "255"},
        {&ranged_byte, "300", "44"},
        {&ranged_byte, "-1", "100"},
        {&ranged_byte, "0", "1"},
        {&ranged_byte, "", "50"},
        {&word, "-1", "4294967295"},
        {&five, "7", "4"},
        {&five, "-1", "4"},
        {&five, "2", "2"},
        {&five, "Bc3", "4"},
        {&two, "5", "1"},
    };
    for (const auto& c : cases) {
        c.setting->LoadString("1");
        c.setting->LoadString(c.text);
        EXPECT_EQ(c.setting->ToString(), c.stored)
            << c.setting->GetName() << " loaded from \"" << c.text << "\"";
    }
}

TEST(SettingText, BooleansLoadTrueOnlyFromTrue) {
    Linkage linkage{0};
    Setting<bool> flag{linkage, true, "flag", Category::Core};
    for (const char* text : {"True", "TRUE", "1", "yes", " true", "true "}) {
        flag.LoadString("true");
        flag.LoadString(text);
        EXPECT_FALSE(flag.GetValue()) << '"' << text << '"';
    }
    flag.LoadString("false");
    flag.LoadString("true");
    EXPECT_TRUE(flag.GetValue());
    flag.SetValue(false);
    flag.LoadString("");
    EXPECT_TRUE(flag.GetValue()) << "empty text loads the default";
}

TEST(SettingText, StringsAndRoundTrips) {
    Linkage linkage{0};
    Setting<std::string> text{linkage, "*:Info", "text", Category::Miscellaneous};
    text.LoadString("Render.Vulkan:Debug");
    EXPECT_EQ(text.GetValue(), "Render.Vulkan:Debug");
    text.LoadString("");
    EXPECT_EQ(text.GetValue(), "*:Info");

    Setting<s64, true> offset{linkage, 0, std::numeric_limits<s64>::min(),
                              std::numeric_limits<s64>::max(), "offset", Category::System};
    for (s64 v : {std::numeric_limits<s64>::min(), s64{-1}, s64{0},
                  std::numeric_limits<s64>::max()}) {
        offset.SetValue(v);
        const std::string shown = offset.ToString();
        offset.SetValue(1);
        offset.LoadString(shown);
        EXPECT_EQ(offset.GetValue(), v);
    }
}

TEST(SettingText, KindDescriptions) {
    Linkage linkage{0};
    Setting<bool> b{linkage, false, "b", Category::Core};
    Setting<u8> u8s{linkage, 0, "u8", Category::Core};
    Setting<u16> u16s{linkage, 0, "u16", Category::Core};
    Setting<s32> s32s{linkage, 0, "s32", Category::Core};
    Setting<u32> u32s{linkage, 0, "u32", Category::Core};
    Setting<s64> s64s{linkage, 0, "s64", Category::Core};
    Setting<std::string> str{linkage, "x", "str", Category::Core};
    Setting<ResolutionSetup> res{linkage, ResolutionSetup::Res1X, "res", Category::Renderer};

    struct Row {
        BasicSetting* s;
        const char* min;
        const char* max;
        const char* type;
        bool integral;
        bool is_enum;
        u32 enum_index;
    };
    const std::vector<Row> rows{
        {&b, "false", "true", "bool", true, false, 0xFFFFFFFFu},
        {&u8s, "0", "255", "other", true, false, 0xFFFFFFFFu},
        {&u16s, "0", "65535", "other", true, false, 0xFFFFFFFFu},
        {&s32s, "-2147483648", "2147483647", "other", true, false, 0xFFFFFFFFu},
        {&u32s, "0", "4294967295", "other", true, false, 0xFFFFFFFFu},
        {&s64s, "-9223372036854775808", "9223372036854775807", "other", true, false, 0xFFFFFFFFu},
        {&str, "", "", "string", false, false, 0xFFFFFFFFu},
        {&res, "0", "0", "other", false, true, 25},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.s->GetName());
        EXPECT_EQ(r.s->MinValString(), r.min);
        EXPECT_EQ(r.s->MaxValString(), r.max);
        EXPECT_EQ(r.s->TypeName(), r.type);
        EXPECT_EQ(r.s->IsIntegral(), r.integral);
        EXPECT_EQ(r.s->IsEnum(), r.is_enum);
        EXPECT_EQ(r.s->EnumIndex(), r.enum_index);
        EXPECT_FALSE(r.s->IsFloatingPoint());
        EXPECT_FALSE(r.s->Ranged());
    }
    res.SetValue(ResolutionSetup::Res2X);
    EXPECT_EQ(res.ToString(), "6");
    EXPECT_EQ(res.Canonicalize(), "Res2X");
    EXPECT_EQ(u8s.Canonicalize(), "0");
}
