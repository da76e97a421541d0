#pragma once
// The setting model's type-independent half: categories, the linkage that
// registers every setting, and the abstract interface each setting offers.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Settings {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

enum class Category : u32 {
    Android,
    Audio,
    Core,
    Cpu,
    CpuOptimization,
    CpuUnsafe,
    Overlay,
    Renderer,
    RendererAdvanced,
    RendererHacks,
    RendererExtensions,
    RendererDebug,
    System,
    SystemAudio,
    DataStorage,
    Debugging,
    DebuggingGraphics,
    GpuDriver,
    Miscellaneous,
    Network,
    WebService,
    AddOns,
    Controls,
    Ui,
    UiAudio,
    UiGeneral,
    UiLayout,
    UiGameList,
    Screenshots,
    Shortcuts,
    Multiplayer,
    Services,
    Paths,
    LibraryApplet,
};

// The heading a category is printed under; several categories share one, and
// any value past the last category reads "Miscellaneous".
std::string_view CategorySectionText(Category category);

class BasicSetting;

// Registry of settings. It holds pointers only: the settings belong to
// whoever declared them and must outlive the linkage's use.
class Linkage {
public:
    explicit Linkage(u32 initial_count = 0);
    ~Linkage();
    Linkage(const Linkage&) = delete;
    Linkage& operator=(const Linkage&) = delete;

    std::map<Category, std::vector<BasicSetting*>> by_category{};
    std::map<std::string, BasicSetting*> by_name{};
    std::vector<std::function<void()>> restore_functions{};
    u32 count;
};

class BasicSetting {
protected:
    BasicSetting(Linkage& linkage, const std::string& name, Category category, bool save,
                 bool runtime_modifiable, u32 specialization, BasicSetting* paired_setting);

public:
    virtual ~BasicSetting();
    BasicSetting(const BasicSetting&) = delete;
    BasicSetting& operator=(const BasicSetting&) = delete;

    virtual std::string ToString() const = 0;
    virtual std::string ToStringGlobal() const;
    virtual std::string DefaultToString() const = 0;
    virtual std::string MinValString() const = 0;
    virtual std::string MaxValString() const = 0;
    virtual void LoadString(const std::string& load) = 0;
    virtual std::string Canonicalize() const = 0;
    virtual std::string_view TypeName() const = 0;
    virtual bool IsEnum() const = 0;
    virtual bool Switchable() const {
        return false;
    }
    virtual bool Ranged() const = 0;
    virtual u32 EnumIndex() const = 0;
    virtual bool IsFloatingPoint() const = 0;
    virtual bool IsIntegral() const = 0;
    virtual void SetGlobal([[maybe_unused]] bool to_global) {}
    virtual bool UsingGlobal() const {
        return true;
    }

    const std::string& GetName() const {
        return name;
    }
    Category GetCategory() const {
        return category;
    }
    u32 Id() const {
        return id;
    }
    bool IsSaved() const {
        return save;
    }
    bool IsRuntimeModifiable() const {
        return runtime_modifiable;
    }
    u32 GetSpecialization() const {
        return specialization;
    }
    BasicSetting* GetPairedSetting() const {
        return paired_setting;
    }

private:
    const std::string name;
    const Category category;
    const u32 id;
    const bool save;
    const bool runtime_modifiable;
    const u32 specialization;
    BasicSetting* const paired_setting;
};

} // namespace Settings
