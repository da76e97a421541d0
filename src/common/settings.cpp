#include "common/settings.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include <unistd.h>

#include "common/assert.h"
#include "common/fs/path_util.h"
#include "common/logging/log.h"
#include "common/string_util.h"
#include "common/time_zone.h"

namespace Settings {

namespace {

// The title whose presents want a single swap interval when
// zq_single_interval is on: its program id shifted right by 12 bits.
constexpr u64 kSingleIntervalTitlePrefix = 0x0100D9C4A7B10ULL;

// ASTC: below this much video memory uncompressed textures do not fit.
constexpr u64 kUncompressedAstcMiB = 14848;

std::atomic<u64> program_id{0};
std::atomic<bool> nce_enabled{false};
std::atomic<bool> hdr_output_active{false};
std::atomic<u32> resolved_astc{static_cast<u32>(AstcRecompression::Auto)};
std::atomic<s32> astc_override{-1};
std::atomic<void*> opaque_slot{nullptr};
std::atomic<bool> flag_slot{true};

bool KestrinOnForScaling() {
    if (IsKestrinEmbedded()) {
        return true;
    }
    const char* hle = std::getenv("VELM_NVN_HLE");
    return hle != nullptr && std::string_view{hle} != "0";
}

// The zone the system is set to, from the time-zone database's view of this
// host: TZ when it names a database entry, else /etc/localtime's target, else
// /etc/timezone.
std::string CurrentZoneName() {
    namespace fs = std::filesystem;
    const fs::path database{"/usr/share/zoneinfo"};
    const auto known = [&](std::string_view name) {
        if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) {
            return false;
        }
        std::error_code ec;
        return fs::is_regular_file(database / fs::path{std::string{name}}, ec);
    };
    if (const char* tz = std::getenv("TZ"); tz != nullptr && tz[0] != '\0') {
        std::string_view name{tz};
        if (name.front() == ':') {
            name.remove_prefix(1);
        }
        if (known(name)) {
            return std::string{name};
        }
        throw std::runtime_error(fmt::format("TZ={} names no zone of {}", tz, database.string()));
    }
    std::error_code ec;
    const fs::path target = fs::read_symlink("/etc/localtime", ec);
    if (!ec) {
        const std::string text = target.lexically_normal().generic_string();
        const std::string_view marker{"zoneinfo/"};
        if (const auto at = text.rfind(marker); at != std::string::npos) {
            const std::string name = text.substr(at + marker.size());
            if (known(name)) {
                return name;
            }
        }
    }
    std::ifstream file{"/etc/timezone"};
    std::string name;
    if (file && std::getline(file, name) && known(name)) {
        return name;
    }
    throw std::runtime_error("the current time zone has no name in the time-zone database");
}

} // namespace

void LogSettings() {
    std::deque<std::string> lines;
    for (const auto& [category, settings] : holder.linkage.by_category) {
        for (const BasicSetting* setting : settings) {
            if (IsSecretSetting(*setting)) {
                continue;
            }
            const char modified = setting->ToString() == setting->DefaultToString() ? '-' : 'M';
            const char custom = setting->UsingGlobal() ? '-' : 'C';
            const std::string name = fmt::format("{:c}{:c} {}.{}", modified, custom,
                                                 CategorySectionText(category), setting->GetName());
            std::string line = fmt::format("{}: {}", name, setting->Canonicalize());
            if (modified == '-') {
                lines.push_back(std::move(line));
            } else {
                lines.push_front(std::move(line));
            }
        }
    }
    LOG_INFO(Config, "n2vel Configuration:");
    for (const std::string& line : lines) {
        LOG_INFO(Config, "{}", line);
    }
    using Common::FS::VelmPath;
    const auto folder = [](VelmPath path) {
        return Common::FS::PathToUtf8(Common::FS::GetVelmPath(path));
    };
    LOG_INFO(Config, "CacheDir: {}", folder(VelmPath::CacheDir));
    LOG_INFO(Config, "ConfigDir: {}", folder(VelmPath::ConfigDir));
    LOG_INFO(Config, "LoadDir: {}", folder(VelmPath::LoadDir));
    LOG_INFO(Config, "NANDDir: {}", folder(VelmPath::NANDDir));
    LOG_INFO(Config, "SaveDir: {}", folder(VelmPath::SaveDir));
    LOG_INFO(Config, "SDMCDir: {}", folder(VelmPath::SDMCDir));
}

std::string GetTimeZoneString(u32 time_zone_index) {
    const auto& names = Common::TimeZone::GetTimeZoneStrings();
    ASSERT(time_zone_index < Common::TimeZone::GetTimeZoneStrings().size());
    if (time_zone_index != 0) {
        // Past the end the assertion has already spoken; answer as Auto would not.
        return std::string{time_zone_index < names.size() ? names[time_zone_index]
                                                          : Common::TimeZone::GetDefaultTimeZone()};
    }
    try {
        return CurrentZoneName();
    } catch (const std::runtime_error& error) {
        const std::string fallback = Common::TimeZone::FindSystemTimeZone();
        LOG_WARNING(Common,
                    "Error occurred when trying to determine system time zone:\n{}\nFalling back "
                    "to hour offset \"{}\"",
                    error.what(), fallback);
        return fallback;
    }
}

void SetNceEnabled(bool is_39bit_program) {
    const bool wants_nce = holder.cpu_backend.GetValue() == CpuBackend::Nce;
    const bool fastmem = IsFastmemEnabled();
    if (wants_nce) {
        if (!fastmem) {
            LOG_WARNING(Common, "Fastmem is required to natively execute code in a performant "
                                "manner, falling back to Jit");
        }
        if (!is_39bit_program) {
            LOG_WARNING(Common,
                        "Program does not utilize 39-bit address space, unable to natively "
                        "execute code");
        }
    }
    nce_enabled = is_39bit_program && wants_nce && fastmem;
}

bool IsNceEnabled() {
    return nce_enabled;
}

bool IsFastmemEnabled() {
    switch (holder.cpu_accuracy.GetValue()) {
    case CpuAccuracy::Debugging:
        return holder.cpuopt_fastmem.GetValue();
    case CpuAccuracy::Unsafe:
        return holder.cpuopt_unsafe_host_mmu.GetValue();
    default:
        return true;
    }
}

void SetProgramId(u64 id) {
    program_id = id;
}

u64 GetProgramId() {
    return program_id;
}

void TranslateResolutionInfo(ResolutionSetup setup, ResolutionInfo& info) {
    info.downscale = false;
    switch (setup) {
    case ResolutionSetup::Res1_4X:
        info.up_scale = 1;
        info.down_shift = 2;
        info.downscale = true;
        break;
    case ResolutionSetup::Res1_2X:
        info.up_scale = 1;
        info.down_shift = 1;
        info.downscale = true;
        break;
    case ResolutionSetup::Res3_4X:
        info.up_scale = 3;
        info.down_shift = 2;
        info.downscale = true;
        break;
    case ResolutionSetup::Res1X:
        info.up_scale = 1;
        info.down_shift = 0;
        break;
    case ResolutionSetup::Res5_4X:
        info.up_scale = 5;
        info.down_shift = 2;
        break;
    case ResolutionSetup::Res3_2X:
        info.up_scale = 3;
        info.down_shift = 1;
        break;
    case ResolutionSetup::Res2X:
        info.up_scale = 2;
        info.down_shift = 0;
        break;
    case ResolutionSetup::Res3X:
        info.up_scale = 3;
        info.down_shift = 0;
        break;
    case ResolutionSetup::Res4X:
        info.up_scale = 4;
        info.down_shift = 0;
        break;
    case ResolutionSetup::Res5X:
        info.up_scale = 5;
        info.down_shift = 0;
        break;
    case ResolutionSetup::Res6X:
        info.up_scale = 6;
        info.down_shift = 0;
        break;
    case ResolutionSetup::Res7X:
        info.up_scale = 7;
        info.down_shift = 0;
        break;
    case ResolutionSetup::Res8X:
        info.up_scale = 8;
        info.down_shift = 0;
        break;
    default:
        UNREACHABLE();
    }
    info.up_factor = static_cast<float>(info.up_scale) / static_cast<float>(1U << info.down_shift);
    info.down_factor =
        static_cast<float>(1U << info.down_shift) / static_cast<float>(info.up_scale);
    info.active = info.up_scale != 1 || info.down_shift != 0;
}

void UpdateRescalingInfo() {
    ResolutionInfo& info = holder.resolution_info;
    const ResolutionSetup setup = holder.resolution_setup.GetValue();
    TranslateResolutionInfo(setup, info);
    info.scene_scaled = false;
    if (setup != ResolutionSetup::Res1X) {
        return;
    }
    if (holder.upscaler.GetValue() == Upscaler::GameDlss) {
        return;
    }
    const UpscalerQuality quality = holder.upscaler_quality.GetValue();
    if (KestrinOnForScaling()) {
        const char* scene_scale = std::getenv("VELM_NVN_SCENE_SCALE");
        if (scene_scale == nullptr || scene_scale[0] == '\0' || scene_scale[0] == '0') {
            LOG_INFO(Common,
                     "Upscaler quality {}: no scene scale under kestrin, the game draws at its "
                     "own size (VELM_NVN_SCENE_SCALE=1 scales every render target)",
                     CanonicalName(quality));
            return;
        }
    }
    switch (quality) {
    case UpscalerQuality::Native:
        info.up_scale = 2;
        info.down_shift = 0;
        break;
    case UpscalerQuality::UltraQuality:
        info.up_scale = 3;
        info.down_shift = 1;
        break;
    case UpscalerQuality::Quality:
        info.up_scale = 21;
        info.down_shift = 4;
        break;
    case UpscalerQuality::Balanced:
        info.up_scale = 5;
        info.down_shift = 2;
        break;
    default:
        return;
    }
    info.up_factor = static_cast<float>(info.up_scale) / static_cast<float>(1U << info.down_shift);
    info.down_factor =
        static_cast<float>(1U << info.down_shift) / static_cast<float>(info.up_scale);
    info.active = true;
    info.scene_scaled = true;
    LOG_INFO(Common, "Upscaler quality {}: the 3D scene is drawn at {:.3f}x, the picture at 1x",
             CanonicalName(quality), info.up_factor);
}

void SetHdrOutputActive(bool active) {
    if (hdr_output_active.exchange(active) != active) {
        LOG_INFO(Common, "HDR output: {}", active ? "on (HDR10)" : "off (SDR)");
    }
}

bool IsHdrOutputActive() {
    return hdr_output_active;
}

bool IsGpuBcnTranscodeEnabled() {
    static const bool switched_off = [] {
        const char* text = std::getenv("VELM_GPU_BCN_TRANSCODE");
        return text != nullptr && text[0] == '0';
    }();
    return !switched_off && holder.accelerate_astc.GetValue() == AstcDecodeMode::Gpu;
}

void ResolveAstcRecompression(u64 video_memory_bytes, bool gpu_recompression) {
    const u64 mib = video_memory_bytes >> 20;
    AstcRecompression mode = holder.astc_recompression.GetValue();
    bool set_by_user = false;
    if (const char* text = std::getenv("VELM_N2VEL_ASTC_RECOMPRESSION")) {
        const std::string_view forced{text};
        if (forced == "bc1") {
            mode = AstcRecompression::Bc1;
        } else if (forced == "bc3") {
            mode = AstcRecompression::Bc3;
        } else if (forced == "uncompressed") {
            mode = AstcRecompression::Uncompressed;
        } else if (forced == "auto") {
            mode = AstcRecompression::Auto;
        } else if (forced == "smart") {
            mode = AstcRecompression::Smart;
        }
    }
    set_by_user = mode == AstcRecompression::Uncompressed || mode == AstcRecompression::Bc1 ||
                  mode == AstcRecompression::Bc3;
    if (set_by_user) {
        LOG_INFO(Common, "ASTC textures: {} (set by the user)", CanonicalName(mode));
        resolved_astc = static_cast<u32>(mode);
        return;
    }
    if (mode == AstcRecompression::Smart) {
        if (gpu_recompression) {
            LOG_INFO(Common,
                     "ASTC textures: smart BC (BC1/BC3/BC4/BC5 per texture), re-compressed on the "
                     "GPU ({} MiB of video memory may be used)",
                     mib);
            resolved_astc = static_cast<u32>(AstcRecompression::Smart);
            return;
        }
        LOG_INFO(Common, "ASTC textures: smart BC needs the GPU re-compression, deciding as Auto");
    }
    if (gpu_recompression) {
        LOG_INFO(Common,
                 "ASTC textures: BC3, re-compressed on the GPU (Auto; {} MiB of video memory may "
                 "be used)",
                 mib);
        resolved_astc = static_cast<u32>(AstcRecompression::Bc3);
        return;
    }
    const auto resolution = static_cast<u32>(holder.resolution_setup.GetValue());
    const bool ultrawide = holder.quib_ultrawide.GetValue();
    const bool at_or_above_1_5x = resolution >= static_cast<u32>(ResolutionSetup::Res3_2X);
    const bool bc3 = mib < kUncompressedAstcMiB ||
                     (ultrawide && resolution >= static_cast<u32>(ResolutionSetup::Res5_4X)) ||
                     at_or_above_1_5x;
    LOG_INFO(Common,
             "ASTC textures: {} (Auto; resolution {}1.5x, ultrawide {}, {} MiB of video memory "
             "may be used, uncompressed needs {} MiB)",
             bc3 ? "BC3" : "uncompressed", at_or_above_1_5x ? "at or above " : "below ",
             ultrawide ? "on" : "off", mib, kUncompressedAstcMiB);
    resolved_astc =
        static_cast<u32>(bc3 ? AstcRecompression::Bc3 : AstcRecompression::Uncompressed);
}

void SetAstcRecompressionOverride(std::optional<AstcRecompression> mode) {
    astc_override = mode ? static_cast<s32>(*mode) : -1;
}

AstcRecompression GetAstcRecompression() {
    if (const s32 forced = astc_override; forced >= 0) {
        return static_cast<AstcRecompression>(forced);
    }
    if (static_cast<AstcRecompression>(resolved_astc.load()) == AstcRecompression::Auto) {
        ResolveAstcRecompression(0, false);
    }
    return static_cast<AstcRecompression>(resolved_astc.load());
}

void SetSpeedMode(SpeedMode mode) {
    holder.current_speed_mode.SetValue(mode);
    if (mode == SpeedMode::Turbo || mode == SpeedMode::Slow) {
        holder.use_speed_limit.SetValue(true);
    }
}

void ToggleSpeedLimit() {
    holder.use_speed_limit.SetValue(!holder.use_speed_limit.GetValue());
    holder.current_speed_mode.SetValue(SpeedMode::Standard);
}

void ToggleTurbo() {
    if (holder.current_speed_mode.GetValue() == SpeedMode::Turbo) {
        holder.current_speed_mode.SetValue(SpeedMode::Standard);
    } else {
        holder.current_speed_mode.SetValue(SpeedMode::Turbo);
        holder.use_speed_limit.SetValue(true);
    }
}

void ToggleSlow() {
    if (holder.current_speed_mode.GetValue() == SpeedMode::Slow) {
        holder.current_speed_mode.SetValue(SpeedMode::Standard);
    } else {
        holder.current_speed_mode.SetValue(SpeedMode::Slow);
        holder.use_speed_limit.SetValue(true);
    }
}

u16 GetSpeedLimit() {
    switch (holder.current_speed_mode.GetValue()) {
    case SpeedMode::Standard:
        return holder.speed_limit.GetValue();
    case SpeedMode::Turbo:
        return holder.turbo_speed_limit.GetValue();
    case SpeedMode::Slow:
        return holder.slow_speed_limit.GetValue();
    default:
        ASSERT(false && "Unimplemented!");
        return 100;
    }
}

void RestoreGlobalState(bool is_powered_on) {
    if (is_powered_on) {
        return;
    }
    for (const auto& restore : holder.linkage.restore_functions) {
        restore();
    }
}

void UpdateGpuAccuracy() {
    holder.active_gpu_accuracy = holder.gpu_accuracy.GetValue();
}

bool IsGpuLevelHigh() {
    return holder.active_gpu_accuracy == GpuAccuracy::High;
}

bool IsDmaLevelDefault() {
    return holder.dma_accuracy.GetValue() == DmaAccuracy::Default;
}

bool IsDmaLevelSafe() {
    return holder.dma_accuracy.GetValue() == DmaAccuracy::Safe;
}

bool IsFenceDefault() {
    return holder.gpu_fence_behavior.GetValue() == GpuFenceBehavior::Default;
}

bool IsFenceBalanced() {
    return holder.gpu_fence_behavior.GetValue() == GpuFenceBehavior::Balanced;
}

bool IsFenceAccurate() {
    return holder.gpu_fence_behavior.GetValue() == GpuFenceBehavior::Accurate;
}

bool IsDockedMode() {
    return holder.use_docked_mode.GetValue() == ConsoleMode::Docked;
}

float Volume() {
    if (holder.audio_muted.GetValue()) {
        return 0.0f;
    }
    return static_cast<float>(holder.volume.GetValue()) /
           static_cast<float>(holder.volume.GetDefault());
}

bool GetDebugKnobAt(u8 index) {
    return ((holder.debug_knobs.GetValue() >> (index % 16)) & 1) != 0;
}

s32 GetSwapInterval() {
    static const s32 forced = [] {
        const char* text = std::getenv("VELM_RI2_SWAP_INTERVAL");
        if (text == nullptr) {
            return s32{0};
        }
        char* end = nullptr;
        const unsigned long parsed = std::strtoul(text, &end, 0);
        const s32 interval = parsed > 4 ? 4 : static_cast<s32>(parsed);
        if (end == text || *end != '\0' || parsed > 4) {
            LOG_WARNING(Common, "VELM_RI2_SWAP_INTERVAL={:?} is not a swap interval of 0 to 4; using {}",
                        text, interval);
        }
        return interval;
    }();
    if (forced != 0) {
        return forced;
    }
    return holder.zq_single_interval.GetValue() &&
                   (GetProgramId() >> 12) == kSingleIntervalTitlePrefix
               ? 1
               : 0;
}

s32 GetFramePacingTarget() {
    const u32 mode = static_cast<u32>(holder.frame_pacing_mode.GetValue());
    return mode >= 1 && mode <= 4 ? static_cast<s32>(mode * 30) : 0;
}

void* GetOpaqueSlot() {
    return opaque_slot;
}

void SetOpaqueSlot(void* pointer) {
    opaque_slot = pointer;
}

bool GetFlagSlot() {
    return flag_slot;
}

void SetFlagSlot(bool flag) {
    flag_slot = flag;
}

} // namespace Settings
