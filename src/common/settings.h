#pragma once
// The renderer's settings: the holder with every setting, the VELM_ switches
// and the services built on them.

#include <optional>
#include <string>

#include "common/settings_common.h"
#include "common/settings_enums.h"
#include "common/settings_setting.h"
#include "common/settings_switches.h"
#include "common/settings_values.h"

namespace Settings {

// Writes every setting with its state to the log, changed ones first; secret
// settings are left out.
void LogSettings();

std::string GetTimeZoneString(u32 time_zone_index);

void SetNceEnabled(bool is_39bit_program);
bool IsNceEnabled();
bool IsFastmemEnabled();

void SetProgramId(u64 program_id);
u64 GetProgramId();

void TranslateResolutionInfo(ResolutionSetup setup, ResolutionInfo& info);
void UpdateRescalingInfo();

void SetHdrOutputActive(bool active);
bool IsHdrOutputActive();

bool IsGpuBcnTranscodeEnabled();
void ResolveAstcRecompression(u64 video_memory_bytes, bool gpu_recompression);
void SetAstcRecompressionOverride(std::optional<AstcRecompression> mode);
AstcRecompression GetAstcRecompression();

void SetSpeedMode(SpeedMode mode);
void ToggleSpeedLimit();
void ToggleTurbo();
void ToggleSlow();
u16 GetSpeedLimit();

void RestoreGlobalState(bool is_powered_on);

void UpdateGpuAccuracy();
bool IsGpuLevelHigh();
bool IsDmaLevelDefault();
bool IsDmaLevelSafe();
bool IsFenceDefault();
bool IsFenceBalanced();
bool IsFenceAccurate();
bool IsDockedMode();
float Volume();
bool GetDebugKnobAt(u8 index);
s32 GetSwapInterval();
s32 GetFramePacingTarget();

// Two process-wide slots of this unit that nothing in the renderer uses yet.
void* GetOpaqueSlot();
void SetOpaqueSlot(void* pointer);
bool GetFlagSlot();
void SetFlagSlot(bool flag);

} // namespace Settings
