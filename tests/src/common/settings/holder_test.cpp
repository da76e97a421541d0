#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/settings_values.h"
#include "golden_table.h"

using namespace Settings;

namespace {

std::vector<BasicSetting*> AllById() {
    std::vector<BasicSetting*> all;
    for (const auto& [category, list] : holder.linkage.by_category) {
        all.insert(all.end(), list.begin(), list.end());
    }
    std::sort(all.begin(), all.end(),
              [](const BasicSetting* a, const BasicSetting* b) { return a->Id() < b->Id(); });
    return all;
}

template <typename T>
bool IsKind(const BasicSetting* s) {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
        return dynamic_cast<const Setting<T, false>*>(s) != nullptr;
    } else {
        return dynamic_cast<const Setting<T, false>*>(s) ||
               dynamic_cast<const Setting<T, true>*>(s);
    }
}

std::string TypeOf(const BasicSetting* s) {
    if (s->IsEnum()) {
        return "enum:" + std::to_string(s->EnumIndex());
    }
    if (IsKind<bool>(s)) return "bool";
    if (IsKind<u8>(s)) return "u8";
    if (IsKind<u16>(s)) return "u16";
    if (IsKind<s32>(s)) return "s32";
    if (IsKind<u32>(s)) return "u32";
    if (IsKind<s64>(s)) return "s64";
    if (IsKind<std::string>(s)) return "string";
    return "?";
}

std::vector<std::string> DumpRow(const BasicSetting* s) {
    const BasicSetting* paired = s->GetPairedSetting();
    return {
        std::to_string(s->Id()),
        s->GetName(),
        TypeOf(s),
        s->Switchable() ? "switchable" : "plain",
        s->Ranged() ? "yes" : "no",
        s->DefaultToString(),
        s->MinValString(),
        s->MaxValString(),
        std::to_string(static_cast<u32>(s->GetCategory())),
        std::to_string(s->GetSpecialization()),
        s->IsSaved() ? "yes" : "no",
        s->IsRuntimeModifiable() ? "yes" : "no",
        paired ? paired->GetName() : "-",
    };
}

} // namespace

TEST(SettingsHolder, DumpMatchesTheGoldenTable) {
    const auto golden = SettingsTest::ReadGolden("settings_golden.tsv");
    const auto all = AllById();
    ASSERT_EQ(all.size(), golden.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(SettingsTest::JoinTabs(DumpRow(all[i])), SettingsTest::JoinTabs(golden[i]));
        // The value in force at start is the default.
        EXPECT_EQ(all[i]->ToString(), all[i]->DefaultToString()) << all[i]->GetName();
        EXPECT_TRUE(all[i]->UsingGlobal());
    }
}

TEST(SettingsHolder, LinkageCountsAndNamedIds) {
    EXPECT_EQ(holder.linkage.count, 216u);
    EXPECT_EQ(holder.linkage.by_name.size(), 216u) << "every key is distinct";
    EXPECT_EQ(holder.linkage.restore_functions.size(), 128u);

    const std::map<std::string, u32> ids{
        {"cabinet_applet_mode", 0}, {"enable_overlay", 15},
        {"cpuopt_unsafe_ignore_global_monitor", 56}, {"backend", 57},
        {"resolution_setup", 69}, {"disable_buffer_reorder", 136}, {"serial_unit", 141},
        {"custom_rtc_enabled", 142}, {"disable_wgi_xinput", 150}, {"velm_token", 215},
    };
    for (const auto& [key, id] : ids) {
        ASSERT_TRUE(holder.linkage.by_name.count(key)) << key;
        EXPECT_EQ(holder.linkage.by_name.at(key)->Id(), id) << key;
    }
    EXPECT_EQ(&holder.backend, holder.linkage.by_name.at("backend"));
    EXPECT_EQ(&holder.velm_token, holder.linkage.by_name.at("velm_token"));

    // Every setting sits once in its own category's list, in id order.
    std::size_t listed = 0;
    for (const auto& [category, list] : holder.linkage.by_category) {
        listed += list.size();
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i]->GetCategory(), category);
            if (i > 0) {
                EXPECT_LT(list[i - 1]->Id(), list[i]->Id());
            }
        }
    }
    EXPECT_EQ(listed, 216u);

    const auto& applets = holder.linkage.by_category.at(Category::LibraryApplet);
    ASSERT_EQ(applets.size(), 16u);
    EXPECT_EQ(applets.front(), &holder.cabinet_applet_mode);
    EXPECT_EQ(applets.back(), &holder.enable_overlay);
    EXPECT_EQ(holder.linkage.by_category.at(Category::SystemAudio),
              std::vector<BasicSetting*>{&holder.sound_index});
    EXPECT_EQ(holder.linkage.by_category.at(Category::System).front(), &holder.fast_cpu_time);
}

TEST(SettingsHolder, RestoreListFollowsTheSwitchableSettingsInOrder) {
    std::vector<BasicSetting*> switchable;
    for (auto* s : AllById()) {
        if (s->Switchable()) {
            switchable.push_back(s);
            s->SetGlobal(false);
        }
    }
    ASSERT_EQ(switchable.size(), holder.linkage.restore_functions.size());
    const auto blocks = [&](u32 lo, u32 hi) {
        return std::count_if(switchable.begin(), switchable.end(),
                             [&](auto* s) { return s->Id() >= lo && s->Id() <= hi; });
    };
    EXPECT_EQ(blocks(0, 56), 38);
    EXPECT_EQ(blocks(57, 141), 78);
    EXPECT_EQ(blocks(142, 215), 12);

    for (std::size_t i = 0; i < switchable.size(); ++i) {
        holder.linkage.restore_functions[i]();
        EXPECT_TRUE(switchable[i]->UsingGlobal()) << i;
        if (i + 1 < switchable.size()) {
            EXPECT_FALSE(switchable[i + 1]->UsingGlobal()) << i;
        }
    }
}

TEST(SettingsHolder, StartValuesOfTheNonSettingMembers) {
    EXPECT_EQ(holder.active_gpu_accuracy, GpuAccuracy::High);
    EXPECT_EQ(holder.gpu_accuracy.GetValue(), GpuAccuracy::Low);
    const ResolutionInfo& r = holder.resolution_info;
    EXPECT_EQ(r.up_scale, 1u);
    EXPECT_EQ(r.down_shift, 0u);
    EXPECT_EQ(r.up_factor, 1.0f);
    EXPECT_EQ(r.down_factor, 1.0f);
    EXPECT_FALSE(r.active || r.downscale || r.scene_scaled);
}

TEST(SettingsHolder, ZeroValuesWhenThePerGameValueIsUnset) {
    holder.use_vsync.SetGlobal(false);
    EXPECT_EQ(holder.use_vsync.GetValue(), VSyncMode::Immediate);
    holder.fsr_sharpening_slider.SetGlobal(false);
    EXPECT_EQ(holder.fsr_sharpening_slider.GetValue(), 0);
    holder.max_anisotropy.SetGlobal(false);
    EXPECT_EQ(holder.max_anisotropy.GetValue(), AnisotropyMode::Automatic);
    holder.output_device.SetGlobal(false);
    EXPECT_EQ(holder.output_device.GetValue(), "");
    holder.use_docked_mode.SetGlobal(false);
    EXPECT_EQ(holder.use_docked_mode.GetValue(), ConsoleMode::Handheld);
}

TEST(SettingsHolder, DeclaredBoundsOfTheHolder) {
    holder.volume.SetValue(250);
    EXPECT_EQ(holder.volume.GetValue(), 200);
    holder.cpu_ticks.SetValue(10);
    EXPECT_EQ(holder.cpu_ticks.GetValue(), 77u);
    holder.cpu_ticks.SetValue(70000);
    EXPECT_EQ(holder.cpu_ticks.GetValue(), 65535u);
    holder.speed_limit.SetValue(10000);
    EXPECT_EQ(holder.speed_limit.GetValue(), 9999);
    holder.mouse_panning_sensitivity.SetValue(0);
    EXPECT_EQ(holder.mouse_panning_sensitivity.GetValue(), 1);

    EXPECT_EQ(holder.cpu_backend.Assign(CpuBackend::Nce), CpuBackend::Jit);
    holder.cpu_backend.SetValue(CpuBackend::Nce);
    EXPECT_EQ(holder.cpu_backend.GetValue(), CpuBackend::Nce);
    holder.cpu_backend.LoadString("1");
    EXPECT_EQ(holder.cpu_backend.GetValue(), CpuBackend::Nce);

    holder.memory_layout_mode.SetValue(static_cast<MemoryLayout>(7));
    EXPECT_EQ(holder.memory_layout_mode.GetValue(), MemoryLayout::Memory_12Gb);
    holder.upscaler.Assign(Upscaler::Dlaa);
    EXPECT_EQ(holder.upscaler.GetValue(), Upscaler::Fsr4);
    holder.upscaler.SetValue(Upscaler::Dlaa);
    EXPECT_EQ(holder.upscaler.GetValue(), Upscaler::Dlaa);
}

// Text settings are changed by the debug server and the settings window while
// renderer threads read them; a reader must never see a freed buffer. Run
// under the address sanitizer this fails on any use after free.
TEST(SettingsHolder, TextSettingsAreSafeToReadWhileAnotherThreadWrites) {
    std::atomic<bool> stop{false};
    const std::string long_a(200, 'a');
    const std::string long_b(300, 'b');
    std::thread writer{[&] {
        for (int i = 0; i < 20000; ++i) {
            holder.post_shader_chain.SetValue(i % 2 ? long_a : long_b);
            holder.log_filter.LoadString(i % 2 ? long_b : long_a);
        }
        stop = true;
    }};
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                const std::string chain = holder.post_shader_chain.GetValue();
                const std::string filter = holder.log_filter.ToString();
                const std::string shown = holder.post_shader_chain.Canonicalize();
                for (const auto* text : {&chain, &filter, &shown}) {
                    if (!text->empty() && *text != long_a && *text != long_b &&
                        *text != "*:Info") {
                        ++bad;
                    }
                }
            }
        });
    }
    writer.join();
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(bad.load(), 0) << "a reader saw a torn text";
}
