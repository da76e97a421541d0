#pragma once
// Typed settings: a value with its default and bounds, optionally switchable
// between a global and a per-game value.

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/settings_common.h"
#include "common/settings_enums.h"

namespace Settings {

namespace Detail {

// Where a setting keeps a value that may change after start. Numbers and
// enumerations are plain fields read without a lock. Texts are replaced by
// other threads (the debug server, the settings window) while renderer
// threads read them, so a text is only ever handed out as a copy taken under
// the cell's lock: a reader never holds a reference into a buffer that a
// writer may free.
template <typename T>
class ValueCell {
public:
    using Read = const T&;
    explicit ValueCell(const T& initial) : stored{initial} {}
    Read Get() const {
        return stored;
    }
    Read Set(const T& next) {
        stored = next;
        return stored;
    }

private:
    T stored;
};

template <>
class ValueCell<std::string> {
public:
    using Read = std::string;
    explicit ValueCell(const std::string& initial) : stored{initial} {}
    Read Get() const {
        std::scoped_lock lock{mutex};
        return stored;
    }
    Read Set(std::string next) {
        std::string copy{next};
        {
            std::scoped_lock lock{mutex};
            stored.swap(next);
        }
        // The replaced text is released here, outside the lock.
        return copy;
    }

private:
    mutable std::mutex mutex;
    std::string stored;
};

template <typename T>
constexpr bool kIsIntegerKind =
    std::is_same_v<T, u8> || std::is_same_v<T, u16> || std::is_same_v<T, s32> ||
    std::is_same_v<T, u32> || std::is_same_v<T, s64>;

template <typename T>
constexpr bool kIsValueKind = std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                              kIsIntegerKind<T> || SettingEnum<T>;

// Decimal text of a value kind; enumerations as their unsigned number.
template <typename T>
std::string ValueText(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return value;
    } else if constexpr (SettingEnum<T>) {
        return std::to_string(static_cast<u32>(value));
    } else if constexpr (std::is_same_v<T, u8> || std::is_same_v<T, u16>) {
        return std::to_string(static_cast<unsigned>(value));
    } else {
        return std::to_string(value);
    }
}

// strtoll with base 10: white space, one sign, digits, the rest ignored.
// Gives false for a text without digits or beyond the signed 64-bit range.
inline bool ParseDecimal(const std::string& text, s64& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) {
        return false;
    }
    out = static_cast<s64>(parsed);
    return true;
}

// Each enumeration is used with one value of the ranged flag only.
template <typename T, bool ranged>
constexpr bool RangedFlagFits() {
    if constexpr (SettingEnum<T>) {
        return EnumMetadata<T>::ranged == ranged;
    } else {
        return true;
    }
}

} // namespace Detail

template <typename T, bool ranged = false>
class Setting : public BasicSetting {
    static_assert(Detail::kIsValueKind<T>, "not a setting value kind");
    static_assert(Detail::RangedFlagFits<T, ranged>(), "wrong ranged flag for this enumeration");
    static_assert(!ranged || !(std::is_same_v<T, bool> || std::is_same_v<T, std::string>),
                  "booleans and texts are never ranged");

public:
    using ReadType = typename Detail::ValueCell<T>::Read;

    Setting(Linkage& linkage, const T& default_val, const std::string& name, Category category,
            u32 specialization = 0, bool save = true, bool runtime_modifiable = false,
            BasicSetting* paired_setting = nullptr)
        requires(!ranged || SettingEnum<T>)
        : BasicSetting{linkage, name, category, save, runtime_modifiable, specialization,
                       paired_setting},
          value{default_val}, default_value{default_val}, maximum{PlainMaximum()},
          minimum{T{}} {}

    Setting(Linkage& linkage, const T& default_val, const T& min_val, const T& max_val,
            const std::string& name, Category category, u32 specialization = 0, bool save = true,
            bool runtime_modifiable = false, BasicSetting* paired_setting = nullptr)
        requires(ranged)
        : BasicSetting{linkage, name, category, save, runtime_modifiable, specialization,
                       paired_setting},
          value{default_val}, default_value{default_val}, maximum{max_val}, minimum{min_val} {}

    ~Setting() override = default;

    virtual ReadType GetValueFor([[maybe_unused]] bool need_global) const {
        return value.Get();
    }
    virtual ReadType GetValue() const {
        return value.Get();
    }
    virtual void SetValue(const T& val) {
        value.Set(ClampForSet(val));
    }
    virtual ReadType Assign(const T& val) {
        return value.Set(ClampForAssign(val));
    }
    virtual ReadType Value() const {
        return GetValue();
    }

    ReadType operator=(const T& val) {
        return Assign(val);
    }

    const T& GetDefault() const {
        return default_value;
    }

    std::string ToString() const override {
        return Detail::ValueText<T>(GetValue());
    }
    std::string DefaultToString() const override {
        return Detail::ValueText<T>(default_value);
    }
    std::string MinValString() const override {
        if constexpr (std::is_same_v<T, bool>) {
            return "false";
        } else if constexpr (Detail::kIsIntegerKind<T> && !ranged) {
            return Detail::ValueText<T>(std::numeric_limits<T>::min());
        } else {
            return Detail::ValueText<T>(minimum);
        }
    }
    std::string MaxValString() const override {
        if constexpr (std::is_same_v<T, bool>) {
            return "true";
        } else if constexpr (Detail::kIsIntegerKind<T> && !ranged) {
            return Detail::ValueText<T>(std::numeric_limits<T>::max());
        } else {
            return Detail::ValueText<T>(maximum);
        }
    }
    void LoadString(const std::string& load) override {
        if (load.empty()) {
            SetValue(default_value);
            return;
        }
        if constexpr (std::is_same_v<T, bool>) {
            SetValue(load == "true");
        } else if constexpr (std::is_same_v<T, std::string>) {
            SetValue(load);
        } else {
            s64 parsed = 0;
            if (!Detail::ParseDecimal(load, parsed)) {
                SetValue(default_value);
                return;
            }
            // Narrow by keeping the low bits; clamping happens afterwards.
            if constexpr (SettingEnum<T>) {
                SetValue(static_cast<T>(static_cast<u32>(parsed)));
            } else {
                SetValue(static_cast<T>(parsed));
            }
        }
    }
    std::string Canonicalize() const override {
        if constexpr (SettingEnum<T>) {
            return CanonicalName<T>(GetValue());
        } else {
            return ToString();
        }
    }
    std::string_view TypeName() const override {
        if constexpr (std::is_same_v<T, bool>) {
            return "bool";
        } else if constexpr (std::is_same_v<T, std::string>) {
            return "string";
        } else {
            return "other";
        }
    }
    bool IsEnum() const override {
        return SettingEnum<T>;
    }
    bool Ranged() const override {
        return ranged;
    }
    u32 EnumIndex() const override {
        if constexpr (SettingEnum<T>) {
            return EnumIndexOf<T>();
        } else {
            return 0xFFFFFFFFU;
        }
    }
    bool IsFloatingPoint() const override {
        return false;
    }
    bool IsIntegral() const override {
        return std::is_same_v<T, bool> || Detail::kIsIntegerKind<T>;
    }

protected:
    // SetValue limits enumerations to their last value whatever the declared
    // bounds, and other ranged kinds to the bounds.
    T ClampForSet(const T& val) const {
        if constexpr (SettingEnum<T>) {
            const u32 raw = static_cast<u32>(val);
            return raw > EnumLastValue<T>() ? static_cast<T>(EnumLastValue<T>()) : val;
        } else {
            return ClampForAssign(val);
        }
    }
    // Assign limits every ranged kind, enumerations included, to the bounds.
    T ClampForAssign(const T& val) const {
        if constexpr (ranged) {
            if constexpr (SettingEnum<T>) {
                const u32 raw = static_cast<u32>(val);
                if (raw > static_cast<u32>(maximum)) {
                    return maximum;
                }
                if (raw < static_cast<u32>(minimum)) {
                    return minimum;
                }
                return val;
            } else {
                if (val > maximum) {
                    return maximum;
                }
                if (val < minimum) {
                    return minimum;
                }
                return val;
            }
        } else {
            return val;
        }
    }

    Detail::ValueCell<T> value;
    const T default_value;
    const T maximum;
    const T minimum;

private:
    static T PlainMaximum() {
        if constexpr (SettingEnum<T> && ranged) {
            return static_cast<T>(EnumLastValue<T>());
        } else {
            return T{};
        }
    }
};

template <typename T, bool ranged = false>
class SwitchableSetting : virtual public Setting<T, ranged> {
    using Base = Setting<T, ranged>;

public:
    using ReadType = typename Base::ReadType;

    SwitchableSetting(Linkage& linkage, const T& default_val, const std::string& name,
                      Category category, u32 specialization = 0, bool save = true,
                      bool runtime_modifiable = false, BasicSetting* paired_setting = nullptr)
        requires(!ranged || SettingEnum<T>)
        : Base{linkage, default_val, name, category, specialization, save, runtime_modifiable,
               paired_setting},
          custom{T{}} {
        linkage.restore_functions.emplace_back([this] { use_global = true; });
    }

    SwitchableSetting(Linkage& linkage, const T& default_val, const T& min_val, const T& max_val,
                      const std::string& name, Category category, u32 specialization = 0,
                      bool save = true, bool runtime_modifiable = false,
                      BasicSetting* paired_setting = nullptr)
        requires(ranged)
        : Base{linkage, default_val, min_val, max_val, name, category, specialization, save,
               runtime_modifiable, paired_setting},
          custom{T{}} {
        linkage.restore_functions.emplace_back([this] { use_global = true; });
    }

    ~SwitchableSetting() override = default;

    ReadType operator=(const T& val) {
        return Assign(val);
    }

    void SetGlobal(bool to_global) override {
        use_global = to_global;
    }
    bool UsingGlobal() const override {
        return use_global;
    }
    bool Switchable() const override {
        return true;
    }
    std::string ToStringGlobal() const override {
        return Detail::ValueText<T>(this->value.Get());
    }

    ReadType GetValueFor(bool need_global) const override {
        if (need_global || use_global) {
            return this->value.Get();
        }
        return custom.Get();
    }
    ReadType GetValue() const override {
        return use_global ? this->value.Get() : custom.Get();
    }
    void SetValue(const T& val) override {
        const T clamped = this->ClampForSet(val);
        if (use_global) {
            this->value.Set(clamped);
        } else {
            custom.Set(clamped);
        }
    }
    ReadType Assign(const T& val) override {
        const T clamped = this->ClampForAssign(val);
        return use_global ? this->value.Set(clamped) : custom.Set(clamped);
    }
    ReadType Value() const override {
        return GetValue();
    }

private:
    bool use_global{true};
    Detail::ValueCell<T> custom;
};

} // namespace Settings
