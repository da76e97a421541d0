#pragma once
// Renderer switches read from VELM_ environment variables, and the answers
// built from them and the settings. A switch never changes a setting; it only
// wins inside the operation that reads it.

#include <optional>
#include <string_view>

#include "common/settings_values.h"

namespace Settings {

// Set and not empty: true exactly for "1", false for anything else. Unset or
// empty: no value, and the caller falls back to its setting.
std::optional<bool> ReadEnvSwitch(const char* name);

struct KestrinDecision {
    bool on;
    u32 reason;
};
static_assert(sizeof(KestrinDecision) == 8, "handed around in one 64-bit word");

KestrinDecision ResolveKestrin();
// velm_nvn_hle: the text of VELM_NVN_HLE, or none when unset.
KestrinDecision DecideKestrin(std::optional<std::string_view> velm_nvn_hle,
                              GraphicsPath graphics_path, bool embedded);
std::string_view KestrinReasonText(u32 reason);

void SetKestrinEmbedded(bool embedded);
bool IsKestrinEmbedded();

void SetHostDisplaySize(u32 width, u32 height);
s32 DockedDefaultHeight();
bool IsDockedDefault4K();

bool IsNvnDlssSelected();
bool IsNvnUpscalerAuto();
bool IsNvnFsr3Selected();
bool IsNvnTemporalUpscalerEnabled();
bool ReplaceSameSizeNetwork();
bool IsNvnDlssTemporalEnabled();
bool IsNvnFrameGenRequested();
bool IsNvnUpscalerCopy();
NvnDlssQuality GetNvnDlssQuality();
NvnRenderer GetNvnRenderer();
bool IsOpenGlBackend();

u32 FrameGenMultiplier();
u32 FrameGenExtraFrames();
u32 FrameGenMaxExtraFrames();

} // namespace Settings
