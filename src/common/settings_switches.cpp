#include "common/settings_switches.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "common/logging/log.h"

namespace Settings {

namespace {

std::atomic<bool> kestrin_embedded{false};
// Width in the upper half, height in the lower; 0 until a size is given.
std::atomic<u64> host_display_size{0};

const char* GetEnv(const char* name) {
    return std::getenv(name);
}

void LogSwitchWarning(const char* variable, std::string_view text, std::string_view used) {
    LOG_WARNING(Common, "{}={:?} is neither 0 nor 1; using {}", variable, text, used);
}

// A once-per-process switch: read on first use, kept for the life of the
// process. A text other than "0" or "1" is reported once, with the value that
// is used in its place.
std::optional<bool> ReadSwitchOnce(const char* name) {
    const char* text = GetEnv(name);
    if (text == nullptr || text[0] == '\0') {
        return std::nullopt;
    }
    const std::string_view value{text};
    if (value != "0" && value != "1") {
        LogSwitchWarning(name, value, "false");
    }
    return value == "1";
}

std::optional<bool> DlssSwitch() {
    static const std::optional<bool> value = ReadSwitchOnce("VELM_NVN_DLSS");
    return value;
}

std::optional<bool> Fsr3Switch() {
    static const std::optional<bool> value = ReadSwitchOnce("VELM_NVN_FSR3");
    return value;
}

std::optional<bool> ReplaceSameSizeSwitch() {
    static const std::optional<bool> value = ReadSwitchOnce("VELM_NVN_REPLACE_SAME_SIZE_NETWORK");
    return value;
}

std::optional<bool> DlssTemporalSwitch() {
    static const std::optional<bool> value = ReadSwitchOnce("VELM_NVN_DLSS_TEMPORAL");
    return value;
}

std::optional<bool> FrameGenSwitch() {
    static const std::optional<bool> value = ReadSwitchOnce("VELM_NVN_FRAME_GEN");
    return value;
}

// The Kestrin path as the quality and scaling answers see it: embedded, or
// VELM_NVN_HLE set to anything but "0". Read on every call.
bool KestrinOnForScaling() {
    if (IsKestrinEmbedded()) {
        return true;
    }
    const char* hle = GetEnv("VELM_NVN_HLE");
    return hle != nullptr && std::string_view{hle} != "0";
}

} // namespace

std::optional<bool> ReadEnvSwitch(const char* name) {
    const char* text = GetEnv(name);
    if (text == nullptr || text[0] == '\0') {
        return std::nullopt;
    }
    return std::string_view{text} == "1";
}

KestrinDecision DecideKestrin(std::optional<std::string_view> velm_nvn_hle,
                              GraphicsPath graphics_path, bool embedded) {
    if (embedded) {
        return {true, 5};
    }
    if (velm_nvn_hle.has_value()) {
        return *velm_nvn_hle == "0" ? KestrinDecision{false, 1} : KestrinDecision{true, 0};
    }
    if (graphics_path == GraphicsPath::Hle) {
        return {false, 4};
    }
    return {false, 3};
}

KestrinDecision ResolveKestrin() {
    const char* hle = GetEnv("VELM_NVN_HLE");
    std::optional<std::string_view> text;
    if (hle != nullptr) {
        text = hle;
    }
    return DecideKestrin(text, holder.graphics_path.GetValue(), IsKestrinEmbedded());
}

std::string_view KestrinReasonText(u32 reason) {
    switch (reason) {
    case 0:
        return "VELM_NVN_HLE is set";
    case 1:
        return "VELM_NVN_HLE=0";
    case 2:
        return "Graphics path setting: Kestrin";
    case 3:
        return "Graphics path setting: Emulated GPU";
    case 4:
        return "the program is not a Console one (Kestrin targets the Console NVN SDK)";
    case 5:
        return "Console program (Quorvel runs Kestrin only)";
    default:
        return "";
    }
}

void SetKestrinEmbedded(bool embedded) {
    kestrin_embedded.store(embedded, std::memory_order_release);
}

bool IsKestrinEmbedded() {
    return kestrin_embedded.load(std::memory_order_acquire);
}

void SetHostDisplaySize(u32 width, u32 height) {
    host_display_size.store((static_cast<u64>(width) << 32) | height, std::memory_order_relaxed);
}

s32 DockedDefaultHeight() {
    if (const char* forced = GetEnv("VELM_RI2_DOCKED_DEFAULT_4K");
        forced != nullptr && forced[0] != '\0') {
        return forced[0] == '1' ? 2160 : 1080;
    }
    if (!IsKestrinEmbedded()) {
        return 1080;
    }
    switch (holder.display_resolution.GetValue()) {
    case DisplayResolution::Fhd1080:
        return 1080;
    case DisplayResolution::Qhd1440:
        return 1440;
    case DisplayResolution::Uhd2160:
        return 2160;
    case DisplayResolution::Auto:
    default:
        break;
    }
    const u64 size = host_display_size.load(std::memory_order_relaxed);
    const u32 width = static_cast<u32>(size >> 32);
    const u32 height = static_cast<u32>(size);
    if (width == 0 || height == 0) {
        return 2160;
    }
    if (width >= 3840 && height >= 2160) {
        return 2160;
    }
    if (width >= 2560 && height >= 1440) {
        return 1440;
    }
    return 1080;
}

bool IsDockedDefault4K() {
    return DockedDefaultHeight() == 2160;
}

bool IsNvnDlssSelected() {
    if (const auto forced = DlssSwitch()) {
        return *forced;
    }
    const NvnUpscaler upscaler = holder.nvn_upscaler.GetValue();
    return upscaler == NvnUpscaler::Auto || upscaler == NvnUpscaler::Dlss;
}

bool IsNvnUpscalerAuto() {
    return holder.nvn_upscaler.GetValue() == NvnUpscaler::Auto;
}

bool IsNvnFsr3Selected() {
    if (const auto forced = Fsr3Switch()) {
        return *forced;
    }
    return holder.nvn_upscaler.GetValue() == NvnUpscaler::Fsr3;
}

bool IsNvnTemporalUpscalerEnabled() {
    return IsNvnFsr3Selected() || IsNvnDlssSelected();
}

bool ReplaceSameSizeNetwork() {
    if (const auto forced = ReplaceSameSizeSwitch()) {
        return *forced;
    }
    return holder.nvn_upscaler.GetValue() != NvnUpscaler::Auto;
}

bool IsNvnDlssTemporalEnabled() {
    if (const auto forced = DlssTemporalSwitch()) {
        return *forced;
    }
    if (IsNvnFsr3Selected()) {
        return true;
    }
    if (FrameGenSwitch() == std::optional<bool>{true}) {
        return true;
    }
    return holder.nvn_dlss_temporal.GetValue() &&
           holder.nvn_upscaler.GetValue() == NvnUpscaler::Dlss;
}

bool IsNvnFrameGenRequested() {
    return FrameGenSwitch() == std::optional<bool>{true};
}

bool IsNvnUpscalerCopy() {
    return holder.nvn_upscaler.GetValue() == NvnUpscaler::Copy;
}

NvnDlssQuality GetNvnDlssQuality() {
    if (KestrinOnForScaling() && IsNvnTemporalUpscalerEnabled()) {
        return holder.nvn_dlss_quality.GetValue();
    }
    return NvnDlssQuality::Native;
}

NvnRenderer GetNvnRenderer() {
    if (const char* forced = GetEnv("VELM_NVN_RENDERER"); forced != nullptr && forced[0] != '\0') {
        return std::string_view{forced} == "d3d12" ? NvnRenderer::D3D12 : NvnRenderer::Vulkan;
    }
    return holder.nvn_renderer.GetValue();
}

bool IsOpenGlBackend() {
    const RendererBackend backend = holder.backend.GetValue();
    return backend == RendererBackend::OpenGL_GLSL || backend == RendererBackend::OpenGL_GLASM ||
           backend == RendererBackend::OpenGL_SPIRV;
}

u32 FrameGenMultiplier() {
    const u32 multiplier = holder.frame_gen_multiplier.GetValue();
    return multiplier < 2 ? 2 : (multiplier > 4 ? 4 : multiplier);
}

u32 FrameGenExtraFrames() {
    return holder.frame_gen.GetValue() ? FrameGenMultiplier() - 1 : 0;
}

u32 FrameGenMaxExtraFrames() {
    if (!holder.frame_gen.GetValue()) {
        return 0;
    }
    if (holder.frame_gen_target_rate.GetValue() != 0) {
        return 3;
    }
    return FrameGenMultiplier() - 1;
}

} // namespace Settings
