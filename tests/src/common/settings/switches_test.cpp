// Every TEST runs in its own process under CTest, so the once-per-process
// switches start unread in each of them.
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/settings_switches.h"
#include "log_capture.h"

using namespace Settings;

namespace {

void SetEnv(const char* name, const char* value) {
    if (value) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

// What the operations that use a once-read switch make of it: the switch's
// value, or none when they fell back to the setting. Each switch is looked at
// with two settings whose fallbacks differ.
std::optional<bool> Observe(const std::string& variable) {
    const auto with = [](NvnUpscaler upscaler, bool dlss_temporal, auto query) {
        holder.nvn_upscaler.SetValue(upscaler);
        holder.nvn_dlss_temporal.SetValue(dlss_temporal);
        return query();
    };
    bool a = false;
    bool b = false;
    if (variable == "VELM_NVN_DLSS") {
        a = with(NvnUpscaler::Fsr1, false, IsNvnDlssSelected);
        b = with(NvnUpscaler::Auto, false, IsNvnDlssSelected);
    } else if (variable == "VELM_NVN_FSR3") {
        a = with(NvnUpscaler::Auto, false, IsNvnFsr3Selected);
        b = with(NvnUpscaler::Fsr3, false, IsNvnFsr3Selected);
    } else if (variable == "VELM_NVN_REPLACE_SAME_SIZE_NETWORK") {
        a = with(NvnUpscaler::Auto, false, ReplaceSameSizeNetwork);
        b = with(NvnUpscaler::Dlss, false, ReplaceSameSizeNetwork);
    } else if (variable == "VELM_NVN_DLSS_TEMPORAL") {
        a = with(NvnUpscaler::Auto, false, IsNvnDlssTemporalEnabled);
        b = with(NvnUpscaler::Dlss, true, IsNvnDlssTemporalEnabled);
    } else if (variable == "VELM_NVN_FRAME_GEN") {
        // Only a true switch counts here; there is no setting to fall back to.
        return IsNvnFrameGenRequested() ? std::optional<bool>{true} : std::nullopt;
    }
    return a == b ? std::optional<bool>{a} : std::nullopt;
}

struct SwitchCase {
    const char* variable;
    const char* text; // null: unset
    std::optional<bool> expected;
    bool warns;
};

void PrintTo(const SwitchCase& c, std::ostream* out) {
    *out << c.variable << '=' << (c.text ? c.text : "(unset)");
}

std::string CaseName(const testing::TestParamInfo<SwitchCase>& info) {
    std::string name = std::string{info.param.variable + 5} + "_";
    if (!info.param.text) {
        name += "unset";
    } else if (!*info.param.text) {
        name += "empty";
    } else {
        name += info.param.text;
    }
    return name;
}

std::vector<SwitchCase> AllSwitchCases() {
    std::vector<SwitchCase> cases;
    for (const char* variable :
         {"VELM_NVN_DLSS", "VELM_NVN_FSR3", "VELM_NVN_REPLACE_SAME_SIZE_NETWORK",
          "VELM_NVN_DLSS_TEMPORAL", "VELM_NVN_FRAME_GEN"}) {
        const bool frame_gen = std::string{variable} == "VELM_NVN_FRAME_GEN";
        const std::optional<bool> as_false = frame_gen ? std::nullopt : std::optional<bool>{false};
        cases.push_back({variable, nullptr, std::nullopt, false});
        cases.push_back({variable, "", std::nullopt, false});
        cases.push_back({variable, "1", true, false});
        cases.push_back({variable, "0", as_false, false});
        cases.push_back({variable, "10", as_false, true});
        cases.push_back({variable, "yes", as_false, true});
    }
    return cases;
}

class OnceReadSwitch : public testing::TestWithParam<SwitchCase> {};

} // namespace

TEST_P(OnceReadSwitch, ReadOnceCachedAndBadValuesReported) {
    const SwitchCase& c = GetParam();
    SetEnv(c.variable, c.text);
    SettingsTest::LogCapture log;

    EXPECT_EQ(Observe(c.variable), c.expected);
    // The first read is kept: a later change of the environment is not seen.
    SetEnv(c.variable, c.expected == std::optional<bool>{true} ? "0" : "1");
    EXPECT_EQ(Observe(c.variable), c.expected);
    SetEnv(c.variable, nullptr);
    EXPECT_EQ(Observe(c.variable), c.expected);

    const auto warnings = log.Lines(std::string{c.variable} + "=");
    if (c.warns) {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("<Warning>"), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find(std::string{"\""} + c.text + "\""), std::string::npos)
            << warnings[0];
        EXPECT_NE(warnings[0].find("using false"), std::string::npos) << warnings[0];
    } else {
        EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
}

INSTANTIATE_TEST_SUITE_P(Switches, OnceReadSwitch, testing::ValuesIn(AllSwitchCases()), CaseName);

TEST(OnceReadSwitches, ConcurrentFirstReadsReportOnce) {
    SetEnv("VELM_NVN_FSR3", "on");
    SettingsTest::LogCapture log;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] { (void)IsNvnFsr3Selected(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(IsNvnFsr3Selected());
    EXPECT_EQ(log.Lines("VELM_NVN_FSR3=").size(), 1u);
}

TEST(KestrinDecision, TableOfCases) {
    struct Case {
        bool embedded;
        const char* hle; // null: unset
        GraphicsPath path;
        bool on;
        u32 reason;
    };
    const std::vector<Case> cases{
        {true, "0", GraphicsPath::Emulated, true, 5},
        {true, nullptr, GraphicsPath::Hle, true, 5},
        {false, "", GraphicsPath::Emulated, true, 0},
        {false, "00", GraphicsPath::Emulated, true, 0},
        {false, "1", GraphicsPath::Hle, true, 0},
        {false, "0", GraphicsPath::Hle, false, 1},
        {false, nullptr, GraphicsPath::Emulated, false, 3},
        {false, nullptr, GraphicsPath::Hle, false, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{"embedded "} + (c.embedded ? "yes" : "no") + ", VELM_NVN_HLE " +
                     (c.hle ? std::string{"\""} + c.hle + "\"" : "unset"));
        SetKestrinEmbedded(c.embedded);
        SetEnv("VELM_NVN_HLE", c.hle);
        holder.graphics_path.SetValue(c.path);
        const KestrinDecision resolved = ResolveKestrin();
        EXPECT_EQ(resolved.on, c.on);
        EXPECT_EQ(resolved.reason, c.reason);
        const auto direct = DecideKestrin(
            c.hle ? std::optional<std::string_view>{c.hle} : std::nullopt, c.path, c.embedded);
        EXPECT_EQ(direct.on, c.on);
        EXPECT_EQ(direct.reason, c.reason);
    }
}

TEST(KestrinDecision, ReasonTexts) {
    EXPECT_EQ(KestrinReasonText(0), "VELM_NVN_HLE is set");
    EXPECT_EQ(KestrinReasonText(1), "VELM_NVN_HLE=0");
    EXPECT_EQ(KestrinReasonText(2), "Graphics path setting: Kestrin");
    EXPECT_EQ(KestrinReasonText(3), "Graphics path setting: Emulated GPU");
    EXPECT_EQ(KestrinReasonText(4),
              "the program is not a Console one (Kestrin targets the Console NVN SDK)");
    EXPECT_EQ(KestrinReasonText(5), "Console program (Quorvel runs Kestrin only)");
    EXPECT_EQ(KestrinReasonText(6), "");
}

TEST(DockedDefault, HeightFromSwitchFlagSettingAndDisplay) {
    struct Case {
        const char* force_4k;
        bool embedded;
        DisplayResolution resolution;
        u32 width;
        u32 height;
        s32 expected;
    };
    const std::vector<Case> cases{
        {"1", false, DisplayResolution::Fhd1080, 0, 0, 2160},
        {"2", true, DisplayResolution::Uhd2160, 0, 0, 1080},
        {"", false, DisplayResolution::Auto, 0, 0, 1080},
        {nullptr, false, DisplayResolution::Uhd2160, 0, 0, 1080},
        {nullptr, true, DisplayResolution::Fhd1080, 0, 0, 1080},
        {nullptr, true, DisplayResolution::Qhd1440, 0, 0, 1440},
        {nullptr, true, DisplayResolution::Uhd2160, 0, 0, 2160},
        {nullptr, true, DisplayResolution::Auto, 0, 0, 2160},
        {nullptr, true, DisplayResolution::Auto, 3840, 0, 2160},
        {nullptr, true, DisplayResolution::Auto, 3840, 2160, 2160},
        {nullptr, true, DisplayResolution::Auto, 3840, 1600, 1440},
        {nullptr, true, DisplayResolution::Auto, 2560, 1440, 1440},
        {nullptr, true, DisplayResolution::Auto, 2559, 1440, 1080},
        {nullptr, true, DisplayResolution::Auto, 1920, 1080, 1080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "row expecting " << c.expected << " at " << c.width
                                        << "x" << c.height);
        SetEnv("VELM_RI2_DOCKED_DEFAULT_4K", c.force_4k);
        SetKestrinEmbedded(c.embedded);
        holder.display_resolution.SetValue(c.resolution);
        SetHostDisplaySize(c.width, c.height);
        EXPECT_EQ(DockedDefaultHeight(), c.expected);
        EXPECT_EQ(IsDockedDefault4K(), c.expected == 2160);
    }
}

TEST(NvnUpscaler, DefaultsWithoutVariables) {
    EXPECT_TRUE(IsNvnUpscalerAuto());
    EXPECT_TRUE(IsNvnDlssSelected());
    EXPECT_FALSE(IsNvnFsr3Selected());
    EXPECT_TRUE(IsNvnTemporalUpscalerEnabled());
    EXPECT_FALSE(ReplaceSameSizeNetwork());
    EXPECT_FALSE(IsNvnFrameGenRequested());
    EXPECT_FALSE(IsNvnDlssTemporalEnabled());
    EXPECT_FALSE(IsNvnUpscalerCopy());
    holder.nvn_upscaler.SetValue(NvnUpscaler::Copy);
    EXPECT_TRUE(IsNvnUpscalerCopy());
}

TEST(NvnUpscaler, DlssSwitchWinsOverTheSetting) {
    SetEnv("VELM_NVN_DLSS", "1");
    holder.nvn_upscaler.SetValue(NvnUpscaler::Fsr1);
    EXPECT_TRUE(IsNvnDlssSelected());
    EXPECT_TRUE(IsNvnTemporalUpscalerEnabled());
}

TEST(NvnUpscaler, FrameGenAloneTurnsDlssTemporalOn) {
    SetEnv("VELM_NVN_FRAME_GEN", "1");
    holder.nvn_dlss_temporal.SetValue(false);
    holder.nvn_upscaler.SetValue(NvnUpscaler::Fsr1);
    EXPECT_TRUE(IsNvnFrameGenRequested());
    EXPECT_TRUE(IsNvnDlssTemporalEnabled());
}

TEST(NvnUpscaler, DlssTemporalFromTheSettings) {
    holder.nvn_dlss_temporal.SetValue(true);
    holder.nvn_upscaler.SetValue(NvnUpscaler::Dlss);
    EXPECT_TRUE(IsNvnDlssTemporalEnabled());
    holder.nvn_upscaler.SetValue(NvnUpscaler::Auto);
    EXPECT_FALSE(IsNvnDlssTemporalEnabled());
    holder.nvn_upscaler.SetValue(NvnUpscaler::Fsr3);
    holder.nvn_dlss_temporal.SetValue(false);
    EXPECT_TRUE(IsNvnDlssTemporalEnabled()) << "FSR 3 needs the temporal inputs";
}

TEST(NvnUpscaler, DlssQualityNeedsTheKestrinPathAndATemporalUpscaler) {
    holder.nvn_dlss_quality.SetValue(NvnDlssQuality::Balanced);
    struct Case {
        bool embedded;
        const char* hle;
        NvnUpscaler upscaler;
        NvnDlssQuality expected;
    };
    const std::vector<Case> cases{
        {true, nullptr, NvnUpscaler::Auto, NvnDlssQuality::Balanced},
        {false, nullptr, NvnUpscaler::Auto, NvnDlssQuality::Native},
        {false, "0", NvnUpscaler::Auto, NvnDlssQuality::Native},
        {false, "1", NvnUpscaler::Auto, NvnDlssQuality::Balanced},
        {false, "", NvnUpscaler::Fsr3, NvnDlssQuality::Balanced},
        {true, nullptr, NvnUpscaler::Fsr1, NvnDlssQuality::Native},
    };
    for (const auto& c : cases) {
        SetKestrinEmbedded(c.embedded);
        SetEnv("VELM_NVN_HLE", c.hle);
        holder.nvn_upscaler.SetValue(c.upscaler);
        EXPECT_EQ(GetNvnDlssQuality(), c.expected)
            << "embedded " << c.embedded << ", hle " << (c.hle ? c.hle : "unset");
    }
}

TEST(NvnRenderer, VariableThenSetting) {
    holder.nvn_renderer.SetValue(NvnRenderer::D3D12);
    SetEnv("VELM_NVN_RENDERER", nullptr);
    EXPECT_EQ(GetNvnRenderer(), NvnRenderer::D3D12);
    SetEnv("VELM_NVN_RENDERER", "");
    EXPECT_EQ(GetNvnRenderer(), NvnRenderer::D3D12);
    SetEnv("VELM_NVN_RENDERER", "D3D12");
    EXPECT_EQ(GetNvnRenderer(), NvnRenderer::Vulkan);
    SetEnv("VELM_NVN_RENDERER", "d3d12");
    EXPECT_EQ(GetNvnRenderer(), NvnRenderer::D3D12);
}

TEST(RendererBackend, OpenGlKinds) {
    for (const auto& [backend, open_gl] :
         std::vector<std::pair<RendererBackend, bool>>{{RendererBackend::OpenGL_GLSL, true},
                                                       {RendererBackend::Vulkan, false},
                                                       {RendererBackend::Null, false},
                                                       {RendererBackend::OpenGL_GLASM, true},
                                                       {RendererBackend::OpenGL_SPIRV, true}}) {
        holder.backend.SetValue(backend);
        EXPECT_EQ(IsOpenGlBackend(), open_gl) << CanonicalName(backend);
    }
}

TEST(FrameGeneration, Counts) {
    struct Case {
        bool frame_gen;
        u32 multiplier;
        u32 target_rate;
        u32 expected_multiplier;
        u32 extra;
        u32 max_extra;
    };
    const std::vector<Case> cases{
        {false, 3, 60, 3, 0, 0}, {true, 1, 0, 2, 1, 1}, {true, 7, 0, 4, 3, 3},
        {true, 3, 0, 3, 2, 2},   {true, 2, 60, 2, 1, 3},
    };
    for (const auto& c : cases) {
        holder.frame_gen.SetValue(c.frame_gen);
        holder.frame_gen_multiplier.SetValue(c.multiplier);
        holder.frame_gen_target_rate.SetValue(c.target_rate);
        SCOPED_TRACE(testing::Message() << "multiplier " << c.multiplier);
        EXPECT_EQ(FrameGenMultiplier(), c.expected_multiplier);
        EXPECT_EQ(FrameGenExtraFrames(), c.extra);
        EXPECT_EQ(FrameGenMaxExtraFrames(), c.max_extra);
    }
}
