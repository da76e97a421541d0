// Every TEST runs in its own process under CTest, so the once-read switches
// and the process-wide values of the settings services start fresh.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs/path_util.h"
#include "common/settings.h"
#include "common/string_util.h"
#include "common/time_zone.h"
#include "golden_table.h"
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

// The messages of the captured lines written by `function`.
std::vector<std::string> Messages(SettingsTest::LogCapture& log, const std::string& function) {
    std::vector<std::string> messages;
    const std::string marker = ":" + function + ": ";
    for (const auto& line : log.Lines(marker)) {
        messages.push_back(line.substr(line.find(marker) + marker.size()));
    }
    return messages;
}

} // namespace

TEST(LogSettings, ChangedFirstSecretNeverFoldersLast) {
    SettingsTest::StartLogging();
    holder.volume.SetValue(50);
    holder.resolution_setup.SetValue(ResolutionSetup::Res2X);
    holder.velm_token.SetValue("s3cret-t0ken");
    holder.use_vsync.SetGlobal(false);
    holder.use_vsync.SetValue(VSyncMode::Mailbox);
    holder.post_shader_chain.SetValue("{0} {}");

    SettingsTest::LogCapture log;
    LogSettings();
    const std::string all = [&] {
        std::string text;
        for (const auto& line : log.Lines()) {
            text += line + "\n";
        }
        return text;
    }();
    const auto messages = Messages(log, "LogSettings");

    EXPECT_EQ(all.find("s3cret"), std::string::npos);
    EXPECT_EQ(all.find("velm_token"), std::string::npos);
    ASSERT_EQ(messages.size(), 1u + 215u + 6u);
    EXPECT_EQ(messages[0], "n2vel Configuration:");
    // Changed settings first, in the reverse of the walk (by category, then id).
    EXPECT_EQ(messages[1], "M- Renderer.post_shader_chain: {0} {}");
    EXPECT_EQ(messages[2], "M- Renderer.resolution_setup: Res2X");
    EXPECT_EQ(messages[3], "M- Audio.volume: 50");
    EXPECT_EQ(messages[4], "-- Audio.output_engine: auto");
    EXPECT_EQ(messages[215], "-- LibraryApplet.enable_overlay: false");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "-C Renderer.use_vsync: Mailbox"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "-- Cpu.cpuopt_page_tables: true"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "-- WebService.velm_username: n2vel"),
              messages.end());
    for (std::size_t i = 4; i < 216; ++i) {
        EXPECT_EQ(messages[i].rfind("--", 0) == 0 || messages[i].rfind("-C", 0) == 0, true)
            << messages[i];
    }
    using Common::FS::VelmPath;
    const std::vector<std::pair<std::string, VelmPath>> folders{
        {"CacheDir", VelmPath::CacheDir}, {"ConfigDir", VelmPath::ConfigDir},
        {"LoadDir", VelmPath::LoadDir},   {"NANDDir", VelmPath::NANDDir},
        {"SaveDir", VelmPath::SaveDir},   {"SDMCDir", VelmPath::SDMCDir},
    };
    for (std::size_t i = 0; i < folders.size(); ++i) {
        EXPECT_EQ(messages[216 + i],
                  folders[i].first + ": " +
                      Common::FS::PathToUtf8(Common::FS::GetVelmPath(folders[i].second)));
    }
    EXPECT_NE(all.find("Config <Info>"), std::string::npos);
}

TEST(SettingsServices, CategorySectionTexts) {
    // The golden table of categories is made from the same tables as the settings.
    const auto golden = SettingsTest::ReadGolden("categories_golden.tsv");
    ASSERT_EQ(golden.size(), 34u);
    for (const auto& row : golden) {
        EXPECT_EQ(CategorySectionText(static_cast<Category>(std::stoul(row[0]))), row[2]) << row[1];
    }
    EXPECT_EQ(CategorySectionText(static_cast<Category>(34)), "Miscellaneous");
    EXPECT_EQ(CategorySectionText(static_cast<Category>(0xFFFFFFFFu)), "Miscellaneous");
}

TEST(ResolutionInfo, TranslateEveryResolution) {
    struct Row {
        ResolutionSetup setup;
        u32 up_scale;
        u32 down_shift;
        float up_factor;
        float down_factor;
        bool active;
        bool downscale;
    };
    const std::vector<Row> rows{
        {ResolutionSetup::Res1_4X, 1, 2, 0.25f, 4.0f, true, true},
        {ResolutionSetup::Res1_2X, 1, 1, 0.5f, 2.0f, true, true},
        {ResolutionSetup::Res3_4X, 3, 2, 0.75f, 1.3333334f, true, true},
        {ResolutionSetup::Res1X, 1, 0, 1.0f, 1.0f, false, false},
        {ResolutionSetup::Res5_4X, 5, 2, 1.25f, 0.8f, true, false},
        {ResolutionSetup::Res3_2X, 3, 1, 1.5f, 0.6666667f, true, false},
        {ResolutionSetup::Res2X, 2, 0, 2.0f, 0.5f, true, false},
        {ResolutionSetup::Res3X, 3, 0, 3.0f, 0.33333334f, true, false},
        {ResolutionSetup::Res4X, 4, 0, 4.0f, 0.25f, true, false},
        {ResolutionSetup::Res5X, 5, 0, 5.0f, 0.2f, true, false},
        {ResolutionSetup::Res6X, 6, 0, 6.0f, 0.16666667f, true, false},
        {ResolutionSetup::Res7X, 7, 0, 7.0f, 0.14285715f, true, false},
        {ResolutionSetup::Res8X, 8, 0, 8.0f, 0.125f, true, false},
    };
    ASSERT_EQ(rows.size(), CanonicalList<ResolutionSetup>().size());
    for (const auto& row : rows) {
        SCOPED_TRACE(CanonicalName(row.setup));
        ResolutionInfo info{};
        info.downscale = true;
        info.scene_scaled = true;
        TranslateResolutionInfo(row.setup, info);
        EXPECT_EQ(info.up_scale, row.up_scale);
        EXPECT_EQ(info.down_shift, row.down_shift);
        EXPECT_EQ(info.up_factor, row.up_factor);
        EXPECT_EQ(info.down_factor, row.down_factor);
        EXPECT_EQ(info.active, row.active);
        EXPECT_EQ(info.downscale, row.downscale);
        EXPECT_TRUE(info.scene_scaled) << "left as it was";
    }
}

TEST(ResolutionInfoDeathTest, UnknownResolutionEndsTheProcess) {
    ResolutionInfo info{};
    EXPECT_DEATH(TranslateResolutionInfo(static_cast<ResolutionSetup>(13), info), "");
}

TEST(ResolutionInfo, RescalingRefresh) {
    SettingsTest::StartLogging();
    SetKestrinEmbedded(true);
    struct Case {
        ResolutionSetup setup;
        Upscaler upscaler;
        UpscalerQuality quality;
        const char* scene_scale;
        u32 up_scale;
        u32 down_shift;
        bool scene_scaled;
        const char* message; // null: nothing logged
    };
    const std::vector<Case> cases{
        {ResolutionSetup::Res2X, Upscaler::Fsr3, UpscalerQuality::Quality, "1", 2, 0, false, nullptr},
        {ResolutionSetup::Res1X, Upscaler::GameDlss, UpscalerQuality::Quality, "1", 1, 0, false, nullptr},
        {ResolutionSetup::Res1X, Upscaler::Fsr3, UpscalerQuality::Quality, nullptr, 1, 0, false,
         "Upscaler quality Quality: no scene scale under kestrin, the game draws at its own size "
         "(VELM_NVN_SCENE_SCALE=1 scales every render target)"},
        {ResolutionSetup::Res1X, Upscaler::Fsr3, UpscalerQuality::Balanced, "0", 1, 0, false,
         "Upscaler quality Balanced: no scene scale under kestrin, the game draws at its own size "
         "(VELM_NVN_SCENE_SCALE=1 scales every render target)"},
        {ResolutionSetup::Res1X, Upscaler::Fsr3, UpscalerQuality::Quality, "1", 21, 4, true,
         "Upscaler quality Quality: the 3D scene is drawn at 1.312x, the picture at 1x"},
        {ResolutionSetup::Res1X, Upscaler::Fsr3, UpscalerQuality::Native, "yes", 2, 0, true,
         "Upscaler quality Native: the 3D scene is drawn at 2.000x, the picture at 1x"},
        {ResolutionSetup::Res1X, Upscaler::Fsr3, UpscalerQuality::UltraQuality, "1", 3, 1, true,
         "Upscaler quality UltraQuality: the 3D scene is drawn at 1.500x, the picture at 1x"},
        {ResolutionSetup::Res1X, Upscaler::Fsr3, UpscalerQuality::Performance, "1", 1, 0, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << CanonicalName(c.setup) << " " << CanonicalName(c.quality)
                                        << " scene scale " << (c.scene_scale ? c.scene_scale : "unset"));
        holder.resolution_setup.SetValue(c.setup);
        holder.upscaler.SetValue(c.upscaler);
        holder.upscaler_quality.SetValue(c.quality);
        SetEnv("VELM_NVN_SCENE_SCALE", c.scene_scale);
        SettingsTest::LogCapture log;
        UpdateRescalingInfo();
        const ResolutionInfo& info = holder.resolution_info;
        EXPECT_EQ(info.up_scale, c.up_scale);
        EXPECT_EQ(info.down_shift, c.down_shift);
        EXPECT_EQ(info.scene_scaled, c.scene_scaled);
        EXPECT_EQ(info.active, c.up_scale != 1 || c.down_shift != 0);
        EXPECT_FALSE(info.downscale);
        EXPECT_EQ(info.up_factor,
                  static_cast<float>(c.up_scale) / static_cast<float>(1u << c.down_shift));
        const auto messages = Messages(log, "UpdateRescalingInfo");
        if (c.message) {
            EXPECT_EQ(messages, std::vector<std::string>{c.message});
        } else {
            EXPECT_TRUE(messages.empty());
        }
    }
}

TEST(ResolutionInfo, SceneScaleWithoutTheKestrinPath) {
    SetEnv("VELM_NVN_HLE", nullptr);
    SetEnv("VELM_NVN_SCENE_SCALE", nullptr);
    holder.upscaler_quality.SetValue(UpscalerQuality::Balanced);
    UpdateRescalingInfo();
    EXPECT_EQ(holder.resolution_info.up_scale, 5u);
    EXPECT_EQ(holder.resolution_info.down_shift, 2u);
    EXPECT_EQ(holder.resolution_info.up_factor, 1.25f);
    EXPECT_EQ(holder.resolution_info.down_factor, 0.8f);
    SetEnv("VELM_NVN_HLE", "0");
    UpdateRescalingInfo();
    EXPECT_TRUE(holder.resolution_info.scene_scaled);
}

TEST(AstcRecompression, Decisions) {
    SettingsTest::StartLogging();
    constexpr u64 GiB = u64{1} << 30;
    struct Case {
        const char* forced;
        AstcRecompression setting;
        u64 memory;
        bool gpu;
        ResolutionSetup resolution;
        bool ultrawide;
        AstcRecompression expected;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases{
        {nullptr, AstcRecompression::Smart, 8 * GiB, true, ResolutionSetup::Res1X, false,
         AstcRecompression::Smart,
         {"ASTC textures: smart BC (BC1/BC3/BC4/BC5 per texture), re-compressed on the GPU (8192 "
          "MiB of video memory may be used)"}},
        {nullptr, AstcRecompression::Smart, 8 * GiB, false, ResolutionSetup::Res1X, false,
         AstcRecompression::Bc3,
         {"ASTC textures: smart BC needs the GPU re-compression, deciding as Auto",
          "ASTC textures: BC3 (Auto; resolution below 1.5x, ultrawide off, 8192 MiB of video "
          "memory may be used, uncompressed needs 14848 MiB)"}},
        {nullptr, AstcRecompression::Smart, 16 * GiB, false, ResolutionSetup::Res1X, false,
         AstcRecompression::Uncompressed,
         {"ASTC textures: smart BC needs the GPU re-compression, deciding as Auto",
          "ASTC textures: uncompressed (Auto; resolution below 1.5x, ultrawide off, 16384 MiB of "
          "video memory may be used, uncompressed needs 14848 MiB)"}},
        {nullptr, AstcRecompression::Auto, 16 * GiB, false, ResolutionSetup::Res3_2X, false,
         AstcRecompression::Bc3,
         {"ASTC textures: BC3 (Auto; resolution at or above 1.5x, ultrawide off, 16384 MiB of "
          "video memory may be used, uncompressed needs 14848 MiB)"}},
        {nullptr, AstcRecompression::Auto, 16 * GiB, false, ResolutionSetup::Res5_4X, true,
         AstcRecompression::Bc3,
         {"ASTC textures: BC3 (Auto; resolution below 1.5x, ultrawide on, 16384 MiB of video "
          "memory may be used, uncompressed needs 14848 MiB)"}},
        {nullptr, AstcRecompression::Auto, 15569256448ULL, false, ResolutionSetup::Res1X, false,
         AstcRecompression::Uncompressed,
         {"ASTC textures: uncompressed (Auto; resolution below 1.5x, ultrawide off, 14848 MiB of "
          "video memory may be used, uncompressed needs 14848 MiB)"}},
        {nullptr, AstcRecompression::Auto, 4 * GiB, true, ResolutionSetup::Res1X, false,
         AstcRecompression::Bc3,
         {"ASTC textures: BC3, re-compressed on the GPU (Auto; 4096 MiB of video memory may be "
          "used)"}},
        {nullptr, AstcRecompression::Bc1, 4 * GiB, true, ResolutionSetup::Res1X, false,
         AstcRecompression::Bc1, {"ASTC textures: Bc1 (set by the user)"}},
        {"bc1", AstcRecompression::Smart, 8 * GiB, true, ResolutionSetup::Res1X, false,
         AstcRecompression::Bc1, {"ASTC textures: Bc1 (set by the user)"}},
        {"BC1", AstcRecompression::Smart, 8 * GiB, true, ResolutionSetup::Res1X, false,
         AstcRecompression::Smart,
         {"ASTC textures: smart BC (BC1/BC3/BC4/BC5 per texture), re-compressed on the GPU (8192 "
          "MiB of video memory may be used)"}},
        {"uncompressed", AstcRecompression::Smart, 8 * GiB, true, ResolutionSetup::Res1X, false,
         AstcRecompression::Uncompressed, {"ASTC textures: Uncompressed (set by the user)"}},
        {"auto", AstcRecompression::Smart, 8 * GiB, true, ResolutionSetup::Res1X, false,
         AstcRecompression::Bc3,
         {"ASTC textures: BC3, re-compressed on the GPU (Auto; 8192 MiB of video memory may be "
          "used)"}},
        {"smart", AstcRecompression::Bc3, 8 * GiB, true, ResolutionSetup::Res1X, false,
         AstcRecompression::Smart,
         {"ASTC textures: smart BC (BC1/BC3/BC4/BC5 per texture), re-compressed on the GPU (8192 "
          "MiB of video memory may be used)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.messages.back());
        SetEnv("VELM_N2VEL_ASTC_RECOMPRESSION", c.forced);
        holder.astc_recompression.SetValue(c.setting);
        holder.resolution_setup.SetValue(c.resolution);
        holder.quib_ultrawide.SetValue(c.ultrawide);
        SettingsTest::LogCapture log;
        ResolveAstcRecompression(c.memory, c.gpu);
        EXPECT_EQ(GetAstcRecompression(), c.expected);
        EXPECT_EQ(Messages(log, "ResolveAstcRecompression"), c.messages);
    }
}

TEST(AstcRecompression, AskedBeforeAnyDecisionThenOverridden) {
    EXPECT_EQ(GetAstcRecompression(), AstcRecompression::Bc3);
    SetAstcRecompressionOverride(AstcRecompression::Uncompressed);
    ResolveAstcRecompression(u64{32} << 30, true);
    EXPECT_EQ(GetAstcRecompression(), AstcRecompression::Uncompressed);
    SetAstcRecompressionOverride(std::nullopt);
    EXPECT_EQ(GetAstcRecompression(), AstcRecompression::Smart);
}

TEST(AstcRecompression, GpuTranscodeSwitchIsReadOnce) {
    SetEnv("VELM_GPU_BCN_TRANSCODE", "0");
    EXPECT_FALSE(IsGpuBcnTranscodeEnabled());
    SetEnv("VELM_GPU_BCN_TRANSCODE", nullptr);
    EXPECT_FALSE(IsGpuBcnTranscodeEnabled());
}

TEST(AstcRecompression, GpuTranscodeFollowsTheSetting) {
    SetEnv("VELM_GPU_BCN_TRANSCODE", "");
    EXPECT_TRUE(IsGpuBcnTranscodeEnabled());
    holder.accelerate_astc.SetValue(AstcDecodeMode::Cpu);
    EXPECT_FALSE(IsGpuBcnTranscodeEnabled());
}

TEST(SettingsServices, HdrOutputLogsOnlyChanges) {
    SettingsTest::StartLogging();
    SettingsTest::LogCapture log;
    EXPECT_FALSE(IsHdrOutputActive());
    SetHdrOutputActive(true);
    SetHdrOutputActive(true);
    EXPECT_TRUE(IsHdrOutputActive());
    SetHdrOutputActive(false);
    EXPECT_EQ(Messages(log, "SetHdrOutputActive"),
              (std::vector<std::string>{"HDR output: on (HDR10)", "HDR output: off (SDR)"}));
}

TEST(SettingsServices, SpeedModes) {
    holder.use_speed_limit.SetValue(false);
    SetSpeedMode(SpeedMode::Standard);
    EXPECT_FALSE(holder.use_speed_limit.GetValue());
    EXPECT_EQ(GetSpeedLimit(), 100);
    SetSpeedMode(SpeedMode::Turbo);
    EXPECT_TRUE(holder.use_speed_limit.GetValue());
    EXPECT_EQ(GetSpeedLimit(), 200);
    ToggleTurbo();
    EXPECT_EQ(holder.current_speed_mode.GetValue(), SpeedMode::Standard);
    ToggleSlow();
    EXPECT_EQ(holder.current_speed_mode.GetValue(), SpeedMode::Slow);
    EXPECT_EQ(GetSpeedLimit(), 50);
    ToggleSpeedLimit();
    EXPECT_FALSE(holder.use_speed_limit.GetValue());
    EXPECT_EQ(holder.current_speed_mode.GetValue(), SpeedMode::Standard);
    SetSpeedMode(static_cast<SpeedMode>(9));
    EXPECT_EQ(holder.current_speed_mode.GetValue(), SpeedMode::Slow);
}

TEST(SettingsServices, Queries) {
    EXPECT_TRUE(IsGpuLevelHigh()) << "the copy starts at High";
    UpdateGpuAccuracy();
    EXPECT_FALSE(IsGpuLevelHigh());

    holder.frame_pacing_mode.SetValue(FramePacingMode::Target_90);
    EXPECT_EQ(GetFramePacingTarget(), 90);
    holder.frame_pacing_mode.SetValue(FramePacingMode::Target_Auto);
    EXPECT_EQ(GetFramePacingTarget(), 0);
    holder.frame_pacing_mode.SetValue(FramePacingMode::Target_120);
    EXPECT_EQ(GetFramePacingTarget(), 120);

    holder.debug_knobs.SetValue(0b10);
    EXPECT_TRUE(GetDebugKnobAt(17));
    EXPECT_TRUE(GetDebugKnobAt(1));
    EXPECT_FALSE(GetDebugKnobAt(16));

    EXPECT_EQ(Volume(), 1.0f);
    holder.volume.SetValue(150);
    EXPECT_EQ(Volume(), 1.5f);
    holder.audio_muted.SetValue(true);
    EXPECT_EQ(Volume(), 0.0f);

    EXPECT_TRUE(IsDockedMode());
    EXPECT_TRUE(IsDmaLevelDefault());
    holder.dma_accuracy.SetValue(DmaAccuracy::Safe);
    EXPECT_TRUE(IsDmaLevelSafe());
    EXPECT_TRUE(IsFenceDefault());
    holder.gpu_fence_behavior.SetValue(GpuFenceBehavior::Balanced);
    EXPECT_TRUE(IsFenceBalanced());
    EXPECT_FALSE(IsFenceAccurate());

    EXPECT_EQ(GetProgramId(), 0u);
    SetProgramId(0x0100ABCD12340000ULL);
    EXPECT_EQ(GetProgramId(), 0x0100ABCD12340000ULL);
}

TEST(SettingsServices, RestoreGlobalState) {
    holder.use_vsync.SetGlobal(false);
    holder.volume.SetGlobal(false);
    RestoreGlobalState(true);
    EXPECT_FALSE(holder.use_vsync.UsingGlobal());
    RestoreGlobalState(false);
    EXPECT_TRUE(holder.use_vsync.UsingGlobal());
    EXPECT_TRUE(holder.volume.UsingGlobal());
}

TEST(SettingsServices, NativeCodeNeedsFastmemAndA39BitProgram) {
    SettingsTest::StartLogging();
    holder.cpu_backend.SetValue(CpuBackend::Nce);
    {
        SettingsTest::LogCapture log;
        SetNceEnabled(true);
        EXPECT_TRUE(IsNceEnabled());
        EXPECT_TRUE(Messages(log, "SetNceEnabled").empty());
    }
    holder.cpu_accuracy.SetValue(CpuAccuracy::Unsafe);
    holder.cpuopt_unsafe_host_mmu.SetValue(false);
    EXPECT_FALSE(IsFastmemEnabled());
    SettingsTest::LogCapture log;
    SetNceEnabled(false);
    EXPECT_FALSE(IsNceEnabled());
    EXPECT_EQ(Messages(log, "SetNceEnabled"),
              (std::vector<std::string>{
                  "Fastmem is required to natively execute code in a performant manner, falling "
                  "back to Jit",
                  "Program does not utilize 39-bit address space, unable to natively execute "
                  "code"}));
    holder.cpu_accuracy.SetValue(CpuAccuracy::Debugging);
    holder.cpuopt_fastmem.SetValue(true);
    EXPECT_TRUE(IsFastmemEnabled());
}

TEST(SettingsServices, TimeZoneNames) {
    SettingsTest::StartLogging();
    EXPECT_EQ(GetTimeZoneString(23), "Japan");
    EXPECT_EQ(GetTimeZoneString(45), "Zulu");
    SetEnv("TZ", "Europe/Berlin");
    EXPECT_EQ(GetTimeZoneString(0), "Europe/Berlin");
    SetEnv("TZ", ":Asia/Tokyo");
    EXPECT_EQ(GetTimeZoneString(0), "Asia/Tokyo");

    SetEnv("TZ", "../../etc/passwd");
    ::tzset();
    SettingsTest::LogCapture log;
    const std::string fallback = GetTimeZoneString(0);
    EXPECT_EQ(fallback, Common::TimeZone::FindSystemTimeZone());
    const auto warnings = Messages(log, "GetTimeZoneString");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Error occurred when trying to determine system time zone:"),
              std::string::npos);
}

TEST(SettingsServices, TimeZoneIndexPastTheListFailsTheAssertion) {
    SettingsTest::StartLogging();
    SettingsTest::LogCapture log;
    (void)GetTimeZoneString(46);
    const auto lines = log.Lines("<Critical>");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("time_zone_index < Common::TimeZone::GetTimeZoneStrings().size()"),
              std::string::npos);
}

namespace {

struct SwapCase {
    const char* text;
    s32 expected;
    bool warns;
};

void PrintTo(const SwapCase& c, std::ostream* out) {
    *out << "VELM_RI2_SWAP_INTERVAL=" << (c.text ? c.text : "(unset)");
}

class SwapInterval : public testing::TestWithParam<SwapCase> {};

} // namespace

TEST_P(SwapInterval, ReadOnceAndLimited) {
    const SwapCase& c = GetParam();
    SetEnv("VELM_RI2_SWAP_INTERVAL", c.text);
    SettingsTest::LogCapture log;
    EXPECT_EQ(GetSwapInterval(), c.expected);
    SetEnv("VELM_RI2_SWAP_INTERVAL", "3");
    EXPECT_EQ(GetSwapInterval(), c.expected);
    EXPECT_EQ(log.Lines("VELM_RI2_SWAP_INTERVAL=").size(), c.warns ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Switch, SwapInterval,
                         testing::Values(SwapCase{nullptr, 0, false}, SwapCase{"2", 2, false},
                                         SwapCase{"0x3", 3, false}, SwapCase{"9", 4, true},
                                         SwapCase{"-1", 4, true}, SwapCase{"abc", 0, true},
                                         SwapCase{"0", 0, false}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(SwapIntervalTitle, SingleIntervalForItsTitleOnly) {
    SetEnv("VELM_RI2_SWAP_INTERVAL", nullptr);
    holder.zq_single_interval.SetValue(true);
    EXPECT_EQ(GetSwapInterval(), 0) << "no program id yet";
    SetProgramId(0x0100D9C4A7B10000ULL);
    EXPECT_EQ(GetSwapInterval(), 1);
    holder.zq_single_interval.SetValue(false);
    EXPECT_EQ(GetSwapInterval(), 0);
}
