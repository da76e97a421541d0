#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/settings_enums.h"
#include "common/settings_setting.h"
#include "golden_table.h"

using namespace Settings;

namespace {

struct EnumRow {
    std::string name;
    u32 index;
    bool ranged;
    std::vector<std::string> names;
    bool dense;
};

template <typename E>
EnumRow Describe(const char* name) {
    EnumRow row{name, EnumIndexOf<E>(), EnumMetadata<E>::ranged, {}, true};
    u32 expected = 0;
    for (const auto& pair : CanonicalList<E>()) {
        row.names.emplace_back(pair.name);
        row.dense = row.dense && static_cast<u32>(pair.value) == expected++;
    }
    return row;
}

#define ROW(E) Describe<E>(#E)

std::vector<EnumRow> AllEnums() {
    return {
        ROW(AudioMode), ROW(Language), ROW(Region), ROW(TimeZone), ROW(AnisotropyMode),
        ROW(AstcDecodeMode), ROW(AstcRecompression), ROW(FramePacingMode), ROW(VSyncMode),
        ROW(VramUsageMode), ROW(Upscaler), ROW(UpscalerQuality), ROW(RendererBackend),
        ROW(GpuAccuracy), ROW(DmaAccuracy), ROW(GpuFenceBehavior), ROW(CpuBackend),
        ROW(CpuAccuracy), ROW(JitCache), ROW(JitPrecompile), ROW(CpuClock), ROW(MemoryLayout),
        ROW(ConfirmStop), ROW(FullscreenMode), ROW(NvdecEmulation), ROW(ResolutionSetup),
        ROW(ScalingFilter), ROW(AntiAliasing), ROW(AspectRatio), ROW(ConsoleMode),
        ROW(AppletMode), ROW(SpirvOptimizeMode), ROW(GpuClock), ROW(GpuUnswizzleSize),
        ROW(GpuUnswizzle), ROW(GpuUnswizzleChunk), ROW(ExtendedDynamicState), ROW(GpuLogLevel),
        ROW(SpeedMode), ROW(GraphicsPath), ROW(FrameGenType), ROW(NvnUpscaler),
        ROW(NvnDlssQuality), ROW(DisplayResolution), ROW(NvnRenderer), ROW(AudioEngine),
    };
}

} // namespace

TEST(SettingEnums, IndexCountAndNamesMatchTheTable) {
    const auto golden = SettingsTest::ReadGolden("enums_golden.tsv");
    ASSERT_EQ(golden.size(), 46u);
    std::map<u32, EnumRow> by_index;
    for (auto& row : AllEnums()) {
        EXPECT_TRUE(row.dense) << row.name << " values are not 0, 1, 2, ...";
        EXPECT_TRUE(by_index.emplace(row.index, row).second) << "index used twice: " << row.index;
    }
    ASSERT_EQ(by_index.size(), 46u);
    for (const auto& g : golden) {
        const u32 index = static_cast<u32>(std::stoul(g[0]));
        const auto it = by_index.find(index);
        ASSERT_NE(it, by_index.end()) << "no enumeration with index " << index;
        const EnumRow& row = it->second;
        EXPECT_EQ(row.name, g[1]);
        EXPECT_EQ(row.ranged ? "yes" : "no", g[2]) << g[1];
        EXPECT_EQ(std::to_string(row.names.size()), g[3]) << g[1];
        std::string joined;
        for (const auto& n : row.names) {
            joined += (joined.empty() ? "" : ",") + n;
        }
        EXPECT_EQ(joined, g[4]) << g[1];
    }
    // The indices left unused stay unused.
    EXPECT_EQ(by_index.count(36), 0u);
    EXPECT_EQ(by_index.count(39), 0u);
}

TEST(SettingEnums, NamesOfValuesOutsideTheListAreUnknown) {
    EXPECT_EQ(CanonicalName(static_cast<AudioMode>(3)), "unknown");
    EXPECT_EQ(CanonicalName(TimeZone::Zulu), "Zulu");
    EXPECT_EQ(CanonicalName(static_cast<TimeZone>(45)), "Zulu");
    EXPECT_EQ(CanonicalName(static_cast<TimeZone>(46)), "unknown");
    EXPECT_EQ(CanonicalName(static_cast<CpuClock>(0xFFFFFFFFu)), "unknown");
    EXPECT_EQ(CanonicalName(AudioEngine::Auto), "auto");
}

TEST(SettingEnums, EnumeratedSettingsClampToTheLastValue) {
    Linkage linkage{0};
    SwitchableSetting<AudioMode, true> sound{linkage, AudioMode::Stereo, "sound", Category::Audio};
    sound.SetValue(static_cast<AudioMode>(7));
    EXPECT_EQ(sound.GetValue(), AudioMode::Surround);
    EXPECT_EQ(sound.Canonicalize(), "Surround");

    SwitchableSetting<CpuBackend, true> backend{linkage, CpuBackend::Jit, CpuBackend::Jit,
                                                CpuBackend::Jit, "backend", Category::Cpu};
    backend.SetValue(static_cast<CpuBackend>(5));
    EXPECT_EQ(backend.GetValue(), CpuBackend::Nce);
    EXPECT_EQ(backend.Canonicalize(), "Nce");

    // Unranged enumerations take any number through Assign; the name then fails.
    SwitchableSetting<CpuClock> clock{linkage, CpuClock::Normal, "clock", Category::System};
    clock = static_cast<CpuClock>(7);
    EXPECT_EQ(static_cast<u32>(clock.GetValue()), 7u);
    EXPECT_EQ(clock.Canonicalize(), "unknown");
    EXPECT_EQ(clock.ToString(), "7");

    Setting<Language, true> language{linkage, Language::EnglishAmerican, "language", Category::System};
    EXPECT_EQ(language.MinValString(), "0");
    EXPECT_EQ(language.MaxValString(), "19");
    EXPECT_EQ(clock.MinValString(), "0");
    EXPECT_EQ(clock.MaxValString(), "0");

    Setting<AudioEngine> engine{linkage, AudioEngine::Auto, "engine", Category::Audio};
    EXPECT_EQ(engine.EnumIndex(), 100u);
    EXPECT_EQ(engine.Canonicalize(), "auto");
}
