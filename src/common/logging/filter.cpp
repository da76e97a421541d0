#include "common/logging/filter.h"

#include "common/logging/log.h"

namespace Common::Log {
namespace {

constexpr std::array<const char*, ClassCount> class_names{
    "Log",
    "Common",
    "Common.Filesystem",
    "Common.Memory",
    "Core",
    "Core.ARM",
    "Core.Timing",
    "Config",
    "Debug",
    "Debug.Emulated",
    "Debug.GPU",
    "Debug.Breakpoint",
    "Debug.GDBStub",
    "Kernel",
    "Kernel.SVC",
    "Service",
    "Service.ACC",
    "Service.Audio",
    "Service.AM",
    "Service.AOC",
    "Service.APM",
    "Service.ARP",
    "Service.BCAT",
    "Service.BPC",
    "Service.BGTC",
    "Service.BTDRV",
    "Service.BTM",
    "Service.Capture",
    "Service.ERPT",
    "Service.ETicket",
    "Service.EUPLD",
    "Service.Fatal",
    "Service.FGM",
    "Service.Friend",
    "Service.FS",
    "Service.GRC",
    "Service.HID",
    "Service.IRS",
    "Service.JIT",
    "Service.LBL",
    "Service.LDN",
    "Service.LDR",
    "Service.LM",
    "Service.Migration",
    "Service.Mii",
    "Service.MM",
    "Service.MNPP",
    "Service.NCM",
    "Service.NFC",
    "Service.NFP",
    "Service.NGC",
    "Service.NIFM",
    "Service.NIM",
    "Service.NOTIF",
    "Service.NPNS",
    "Service.NS",
    "Service.NVDRV",
    "Service.Nvnflinger",
    "Service.OLSC",
    "Service.PCIE",
    "Service.PCTL",
    "Service.PCV",
    "Service.PM",
    "Service.PREPO",
    "Service.PSC",
    "Service.PTM",
    "Service.SET",
    "Service.SM",
    "Service.SPL",
    "Service.SSL",
    "Service.TCAP",
    "Service.Time",
    "Service.USB",
    "Service.VI",
    "Service.WLAN",
    "HW",
    "HW.Memory",
    "HW.LCD",
    "HW.GPU",
    "HW.AES",
    "IPC",
    "Frontend",
    "Render",
    "Render.Software",
    "Render.OpenGL",
    "Render.Vulkan",
    "Shader",
    "Shader.SPIRV",
    "Shader.GLASM",
    "Shader.GLSL",
    "Audio",
    "Audio.DSP",
    "Audio.Sink",
    "Input",
    "Network",
    "Loader",
    "CheatEngine",
    "Crypto",
    "WebService",
};

constexpr std::array<const char*, LevelCount> level_names{
    "Trace", "Debug", "Info", "Warning", "Error", "Critical",
};

} // namespace

const char* GetLogClassName(Class log_class) {
    const auto index = static_cast<std::size_t>(log_class);
    return index < ClassCount ? class_names[index] : "?";
}

const char* GetLevelName(Level level) {
    const auto index = static_cast<std::size_t>(level);
    return index < LevelCount ? level_names[index] : "?";
}

void ParseFilterRule(Filter& filter, std::string_view rule) {
    const auto colon = rule.find(':');
    if (colon == std::string_view::npos) {
        LOG_ERROR(Log, "Invalid log filter. Must specify a log level after `:`: {}", rule);
        return;
    }
    const std::string_view class_part = rule.substr(0, colon);
    const std::string_view level_part = rule.substr(colon + 1);

    std::size_t level_index = 0;
    while (level_index < LevelCount && level_part != level_names[level_index]) {
        ++level_index;
    }
    if (level_index == LevelCount) {
        LOG_ERROR(Log, "Unknown log level in filter: {}", rule);
        return;
    }
    const auto level = static_cast<Level>(level_index);

    if (class_part == "*") {
        filter.ResetAll(level);
        return;
    }
    for (std::size_t i = 0; i < ClassCount; ++i) {
        if (class_part == class_names[i]) {
            filter.SetClassLevel(static_cast<Class>(i), level);
            return;
        }
    }
    LOG_ERROR(Log, "Unknown log class in filter: {}", rule);
}

void ParseFilterString(Filter& filter, std::string_view filter_text) {
    while (!filter_text.empty()) {
        const auto space = filter_text.find(' ');
        const std::string_view rule = filter_text.substr(0, space);
        if (!rule.empty()) {
            ParseFilterRule(filter, rule);
        }
        if (space == std::string_view::npos) {
            break;
        }
        filter_text.remove_prefix(space + 1);
    }
}

} // namespace Common::Log
