#include "common/settings_common.h"

#include <array>

namespace Settings {

namespace {

constexpr std::array<std::string_view, 34> kSectionTexts{
    "Android",       "Audio",       "Core",           "Cpu",          "Cpu",
    "Cpu",           "Overlay",     "Renderer",       "Renderer",     "Renderer",
    "Renderer",      "Renderer",    "System",         "System",       "Data Storage",
    "Debugging",     "Debugging",   "GpuDriver",      "Miscellaneous", "Network",
    "WebService",    "DisabledAddOns", "Controls",    "UI",           "UiAudio",
    "UI",            "UILayout",    "UIGameList",     "Screenshots",  "Shortcuts",
    "Multiplayer",   "Services",    "Paths",          "LibraryApplet",
};

} // namespace

std::string_view CategorySectionText(Category category) {
    const auto index = static_cast<u32>(category);
    return index < kSectionTexts.size() ? kSectionTexts[index] : "Miscellaneous";
}

Linkage::Linkage(u32 initial_count) : count{initial_count} {}

Linkage::~Linkage() = default;

BasicSetting::BasicSetting(Linkage& linkage, const std::string& name_, Category category_, bool save_,
                           bool runtime_modifiable_, u32 specialization_,
                           BasicSetting* paired_setting_)
    : name{name_}, category{category_}, id{linkage.count}, save{save_},
      runtime_modifiable{runtime_modifiable_}, specialization{specialization_},
      paired_setting{paired_setting_} {
    // A later setting under a taken name keeps its id and category slot but
    // stays out of the name index, so lookups always find the first one.
    const auto [entry, inserted] = linkage.by_name.emplace(name, this);
    try {
        linkage.by_category[category].push_back(this);
    } catch (...) {
        if (inserted) {
            linkage.by_name.erase(entry);
        }
        throw;
    }
    ++linkage.count;
}

BasicSetting::~BasicSetting() = default;

std::string BasicSetting::ToStringGlobal() const {
    return ToString();
}

} // namespace Settings
