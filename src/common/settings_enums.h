#pragma once
// The setting enumerations. Each carries its canonical list (every value with
// the one name that logs and the host use for it) and an index number that
// tells the enumerations apart. Values run from 0 without gaps.

#include <array>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/settings_common.h"

namespace Settings {

template <typename E>
struct CanonicalPair {
    std::string_view name;
    E value;
};

// Specialised once per enumeration below: index, whether its settings are
// ranged, and the canonical list.
template <typename E>
struct EnumMetadata;

template <typename E>
concept SettingEnum = std::is_enum_v<E> && requires { EnumMetadata<E>::list; };

enum class AudioMode : u32 { Mono, Stereo, Surround };
template <>
struct EnumMetadata<AudioMode> {
    static constexpr u32 index = 0;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<AudioMode>, 3> list{{
        {"Mono", AudioMode::Mono},
        {"Stereo", AudioMode::Stereo},
        {"Surround", AudioMode::Surround},
    }};
};

enum class Language : u32 { Japanese, EnglishAmerican, French, German, Italian, Spanish, Chinese, Korean, Dutch, Portuguese, Russian, Taiwanese, EnglishBritish, FrenchCanadian, SpanishLatin, ChineseSimplified, ChineseTraditional, PortugueseBrazilian, Polish, Thai };
template <>
struct EnumMetadata<Language> {
    static constexpr u32 index = 1;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<Language>, 20> list{{
        {"Japanese", Language::Japanese},
        {"EnglishAmerican", Language::EnglishAmerican},
        {"French", Language::French},
        {"German", Language::German},
        {"Italian", Language::Italian},
        {"Spanish", Language::Spanish},
        {"Chinese", Language::Chinese},
        {"Korean", Language::Korean},
        {"Dutch", Language::Dutch},
        {"Portuguese", Language::Portuguese},
        {"Russian", Language::Russian},
        {"Taiwanese", Language::Taiwanese},
        {"EnglishBritish", Language::EnglishBritish},
        {"FrenchCanadian", Language::FrenchCanadian},
        {"SpanishLatin", Language::SpanishLatin},
        {"ChineseSimplified", Language::ChineseSimplified},
        {"ChineseTraditional", Language::ChineseTraditional},
        {"PortugueseBrazilian", Language::PortugueseBrazilian},
        {"Polish", Language::Polish},
        {"Thai", Language::Thai},
    }};
};

enum class Region : u32 { Japan, Usa, Europe, Australia, China, Korea, Taiwan };
template <>
struct EnumMetadata<Region> {
    static constexpr u32 index = 2;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<Region>, 7> list{{
        {"Japan", Region::Japan},
        {"Usa", Region::Usa},
        {"Europe", Region::Europe},
        {"Australia", Region::Australia},
        {"China", Region::China},
        {"Korea", Region::Korea},
        {"Taiwan", Region::Taiwan},
    }};
};

enum class TimeZone : u32 { Auto, Default, Cet, Cst6Cdt, Cuba, Eet, Egypt, Eire, Est, Est5Edt, Gb, GbEire, Gmt, GmtPlusZero, GmtMinusZero, GmtZero, Greenwich, Hongkong, Hst, Iceland, Iran, Israel, Jamaica, Japan, Kwajalein, Libya, Met, Mst, Mst7Mdt, Navajo, Nz, NzChat, Poland, Portugal, Prc, Pst8Pdt, Roc, Rok, Singapore, Turkey, Uct, Universal, Utc, WSu, Wet, Zulu };
template <>
struct EnumMetadata<TimeZone> {
    static constexpr u32 index = 3;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<TimeZone>, 46> list{{
        {"Auto", TimeZone::Auto},
        {"Default", TimeZone::Default},
        {"Cet", TimeZone::Cet},
        {"Cst6Cdt", TimeZone::Cst6Cdt},
        {"Cuba", TimeZone::Cuba},
        {"Eet", TimeZone::Eet},
        {"Egypt", TimeZone::Egypt},
        {"Eire", TimeZone::Eire},
        {"Est", TimeZone::Est},
        {"Est5Edt", TimeZone::Est5Edt},
        {"Gb", TimeZone::Gb},
        {"GbEire", TimeZone::GbEire},
        {"Gmt", TimeZone::Gmt},
        {"GmtPlusZero", TimeZone::GmtPlusZero},
        {"GmtMinusZero", TimeZone::GmtMinusZero},
        {"GmtZero", TimeZone::GmtZero},
        {"Greenwich", TimeZone::Greenwich},
        {"Hongkong", TimeZone::Hongkong},
        {"Hst", TimeZone::Hst},
        {"Iceland", TimeZone::Iceland},
        {"Iran", TimeZone::Iran},
        {"Israel", TimeZone::Israel},
        {"Jamaica", TimeZone::Jamaica},
        {"Japan", TimeZone::Japan},
        {"Kwajalein", TimeZone::Kwajalein},
        {"Libya", TimeZone::Libya},
        {"Met", TimeZone::Met},
        {"Mst", TimeZone::Mst},
        {"Mst7Mdt", TimeZone::Mst7Mdt},
        {"Navajo", TimeZone::Navajo},
        {"Nz", TimeZone::Nz},
        {"NzChat", TimeZone::NzChat},
        {"Poland", TimeZone::Poland},
        {"Portugal", TimeZone::Portugal},
        {"Prc", TimeZone::Prc},
        {"Pst8Pdt", TimeZone::Pst8Pdt},
        {"Roc", TimeZone::Roc},
        {"Rok", TimeZone::Rok},
        {"Singapore", TimeZone::Singapore},
        {"Turkey", TimeZone::Turkey},
        {"Uct", TimeZone::Uct},
        {"Universal", TimeZone::Universal},
        {"Utc", TimeZone::Utc},
        {"WSu", TimeZone::WSu},
        {"Wet", TimeZone::Wet},
        {"Zulu", TimeZone::Zulu},
    }};
};

enum class AnisotropyMode : u32 { Automatic, Default, X2, X4, X8, X16 };
template <>
struct EnumMetadata<AnisotropyMode> {
    static constexpr u32 index = 4;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<AnisotropyMode>, 6> list{{
        {"Automatic", AnisotropyMode::Automatic},
        {"Default", AnisotropyMode::Default},
        {"X2", AnisotropyMode::X2},
        {"X4", AnisotropyMode::X4},
        {"X8", AnisotropyMode::X8},
        {"X16", AnisotropyMode::X16},
    }};
};

enum class AstcDecodeMode : u32 { Cpu, Gpu, CpuAsynchronous };
template <>
struct EnumMetadata<AstcDecodeMode> {
    static constexpr u32 index = 5;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<AstcDecodeMode>, 3> list{{
        {"Cpu", AstcDecodeMode::Cpu},
        {"Gpu", AstcDecodeMode::Gpu},
        {"CpuAsynchronous", AstcDecodeMode::CpuAsynchronous},
    }};
};

enum class AstcRecompression : u32 { Uncompressed, Bc1, Bc3, Auto, Smart };
template <>
struct EnumMetadata<AstcRecompression> {
    static constexpr u32 index = 6;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<AstcRecompression>, 5> list{{
        {"Uncompressed", AstcRecompression::Uncompressed},
        {"Bc1", AstcRecompression::Bc1},
        {"Bc3", AstcRecompression::Bc3},
        {"Auto", AstcRecompression::Auto},
        {"Smart", AstcRecompression::Smart},
    }};
};

enum class FramePacingMode : u32 { Target_Auto, Target_30, Target_60, Target_90, Target_120 };
template <>
struct EnumMetadata<FramePacingMode> {
    static constexpr u32 index = 7;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<FramePacingMode>, 5> list{{
        {"Target_Auto", FramePacingMode::Target_Auto},
        {"Target_30", FramePacingMode::Target_30},
        {"Target_60", FramePacingMode::Target_60},
        {"Target_90", FramePacingMode::Target_90},
        {"Target_120", FramePacingMode::Target_120},
    }};
};

enum class VSyncMode : u32 { Immediate, Mailbox, Fifo, FifoRelaxed };
template <>
struct EnumMetadata<VSyncMode> {
    static constexpr u32 index = 8;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<VSyncMode>, 4> list{{
        {"Immediate", VSyncMode::Immediate},
        {"Mailbox", VSyncMode::Mailbox},
        {"Fifo", VSyncMode::Fifo},
        {"FifoRelaxed", VSyncMode::FifoRelaxed},
    }};
};

enum class VramUsageMode : u32 { Conservative, Aggressive };
template <>
struct EnumMetadata<VramUsageMode> {
    static constexpr u32 index = 9;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<VramUsageMode>, 2> list{{
        {"Conservative", VramUsageMode::Conservative},
        {"Aggressive", VramUsageMode::Aggressive},
    }};
};

enum class Upscaler : u32 { Fsr3, GameDlss, NvidiaDlss, Fsr4, Auto, Game, Fsr, Bilinear, Dlss, Dlaa };
template <>
struct EnumMetadata<Upscaler> {
    static constexpr u32 index = 10;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<Upscaler>, 10> list{{
        {"Fsr3", Upscaler::Fsr3},
        {"GameDlss", Upscaler::GameDlss},
        {"NvidiaDlss", Upscaler::NvidiaDlss},
        {"Fsr4", Upscaler::Fsr4},
        {"Auto", Upscaler::Auto},
        {"Game", Upscaler::Game},
        {"Fsr", Upscaler::Fsr},
        {"Bilinear", Upscaler::Bilinear},
        {"Dlss", Upscaler::Dlss},
        {"Dlaa", Upscaler::Dlaa},
    }};
};

enum class UpscalerQuality : u32 { Native, UltraQuality, Quality, Balanced, Performance };
template <>
struct EnumMetadata<UpscalerQuality> {
    static constexpr u32 index = 11;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<UpscalerQuality>, 5> list{{
        {"Native", UpscalerQuality::Native},
        {"UltraQuality", UpscalerQuality::UltraQuality},
        {"Quality", UpscalerQuality::Quality},
        {"Balanced", UpscalerQuality::Balanced},
        {"Performance", UpscalerQuality::Performance},
    }};
};

enum class RendererBackend : u32 { OpenGL_GLSL, Vulkan, Null, OpenGL_GLASM, OpenGL_SPIRV };
template <>
struct EnumMetadata<RendererBackend> {
    static constexpr u32 index = 12;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<RendererBackend>, 5> list{{
        {"OpenGL_GLSL", RendererBackend::OpenGL_GLSL},
        {"Vulkan", RendererBackend::Vulkan},
        {"Null", RendererBackend::Null},
        {"OpenGL_GLASM", RendererBackend::OpenGL_GLASM},
        {"OpenGL_SPIRV", RendererBackend::OpenGL_SPIRV},
    }};
};

enum class GpuAccuracy : u32 { Low, High };
template <>
struct EnumMetadata<GpuAccuracy> {
    static constexpr u32 index = 13;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<GpuAccuracy>, 2> list{{
        {"Low", GpuAccuracy::Low},
        {"High", GpuAccuracy::High},
    }};
};

enum class DmaAccuracy : u32 { Default, Unsafe, Safe };
template <>
struct EnumMetadata<DmaAccuracy> {
    static constexpr u32 index = 14;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<DmaAccuracy>, 3> list{{
        {"Default", DmaAccuracy::Default},
        {"Unsafe", DmaAccuracy::Unsafe},
        {"Safe", DmaAccuracy::Safe},
    }};
};

enum class GpuFenceBehavior : u32 { Default, Immediate, Balanced, Accurate };
template <>
struct EnumMetadata<GpuFenceBehavior> {
    static constexpr u32 index = 15;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<GpuFenceBehavior>, 4> list{{
        {"Default", GpuFenceBehavior::Default},
        {"Immediate", GpuFenceBehavior::Immediate},
        {"Balanced", GpuFenceBehavior::Balanced},
        {"Accurate", GpuFenceBehavior::Accurate},
    }};
};

enum class CpuBackend : u32 { Jit, Nce };
template <>
struct EnumMetadata<CpuBackend> {
    static constexpr u32 index = 16;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<CpuBackend>, 2> list{{
        {"Jit", CpuBackend::Jit},
        {"Nce", CpuBackend::Nce},
    }};
};

enum class CpuAccuracy : u32 { Auto, Accurate, Unsafe, Paranoid, Debugging };
template <>
struct EnumMetadata<CpuAccuracy> {
    static constexpr u32 index = 17;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<CpuAccuracy>, 5> list{{
        {"Auto", CpuAccuracy::Auto},
        {"Accurate", CpuAccuracy::Accurate},
        {"Unsafe", CpuAccuracy::Unsafe},
        {"Paranoid", CpuAccuracy::Paranoid},
        {"Debugging", CpuAccuracy::Debugging},
    }};
};

enum class JitCache : u32 { Off, Translations, TranslationsAndCode };
template <>
struct EnumMetadata<JitCache> {
    static constexpr u32 index = 18;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<JitCache>, 3> list{{
        {"Off", JitCache::Off},
        {"Translations", JitCache::Translations},
        {"TranslationsAndCode", JitCache::TranslationsAndCode},
    }};
};

enum class JitPrecompile : u32 { Off, PlayedAreas, EntireGame };
template <>
struct EnumMetadata<JitPrecompile> {
    static constexpr u32 index = 19;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<JitPrecompile>, 3> list{{
        {"Off", JitPrecompile::Off},
        {"PlayedAreas", JitPrecompile::PlayedAreas},
        {"EntireGame", JitPrecompile::EntireGame},
    }};
};

enum class CpuClock : u32 { Normal, Boost, Overclock };
template <>
struct EnumMetadata<CpuClock> {
    static constexpr u32 index = 20;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<CpuClock>, 3> list{{
        {"Normal", CpuClock::Normal},
        {"Boost", CpuClock::Boost},
        {"Overclock", CpuClock::Overclock},
    }};
};

enum class MemoryLayout : u32 { Memory_4Gb, Memory_6Gb, Memory_8Gb, Memory_10Gb, Memory_12Gb };
template <>
struct EnumMetadata<MemoryLayout> {
    static constexpr u32 index = 21;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<MemoryLayout>, 5> list{{
        {"Memory_4Gb", MemoryLayout::Memory_4Gb},
        {"Memory_6Gb", MemoryLayout::Memory_6Gb},
        {"Memory_8Gb", MemoryLayout::Memory_8Gb},
        {"Memory_10Gb", MemoryLayout::Memory_10Gb},
        {"Memory_12Gb", MemoryLayout::Memory_12Gb},
    }};
};

enum class ConfirmStop : u32 { Ask_Always, Ask_Based_On_Game, Ask_Never };
template <>
struct EnumMetadata<ConfirmStop> {
    static constexpr u32 index = 22;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<ConfirmStop>, 3> list{{
        {"Ask_Always", ConfirmStop::Ask_Always},
        {"Ask_Based_On_Game", ConfirmStop::Ask_Based_On_Game},
        {"Ask_Never", ConfirmStop::Ask_Never},
    }};
};

enum class FullscreenMode : u32 { Borderless, Exclusive };
template <>
struct EnumMetadata<FullscreenMode> {
    static constexpr u32 index = 23;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<FullscreenMode>, 2> list{{
        {"Borderless", FullscreenMode::Borderless},
        {"Exclusive", FullscreenMode::Exclusive},
    }};
};

enum class NvdecEmulation : u32 { Off, Cpu, Gpu };
template <>
struct EnumMetadata<NvdecEmulation> {
    static constexpr u32 index = 24;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<NvdecEmulation>, 3> list{{
        {"Off", NvdecEmulation::Off},
        {"Cpu", NvdecEmulation::Cpu},
        {"Gpu", NvdecEmulation::Gpu},
    }};
};

enum class ResolutionSetup : u32 { Res1_4X, Res1_2X, Res3_4X, Res1X, Res5_4X, Res3_2X, Res2X, Res3X, Res4X, Res5X, Res6X, Res7X, Res8X };
template <>
struct EnumMetadata<ResolutionSetup> {
    static constexpr u32 index = 25;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<ResolutionSetup>, 13> list{{
        {"Res1_4X", ResolutionSetup::Res1_4X},
        {"Res1_2X", ResolutionSetup::Res1_2X},
        {"Res3_4X", ResolutionSetup::Res3_4X},
        {"Res1X", ResolutionSetup::Res1X},
        {"Res5_4X", ResolutionSetup::Res5_4X},
        {"Res3_2X", ResolutionSetup::Res3_2X},
        {"Res2X", ResolutionSetup::Res2X},
        {"Res3X", ResolutionSetup::Res3X},
        {"Res4X", ResolutionSetup::Res4X},
        {"Res5X", ResolutionSetup::Res5X},
        {"Res6X", ResolutionSetup::Res6X},
        {"Res7X", ResolutionSetup::Res7X},
        {"Res8X", ResolutionSetup::Res8X},
    }};
};

enum class ScalingFilter : u32 { NearestNeighbor, Bilinear, Bicubic, Gaussian, Lanczos, ScaleForce, Fsr, Area, ZeroTangent, BSpline, Mitchell, Spline1, Mmpx, Sgsr, SgsrEdge };
template <>
struct EnumMetadata<ScalingFilter> {
    static constexpr u32 index = 26;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<ScalingFilter>, 15> list{{
        {"NearestNeighbor", ScalingFilter::NearestNeighbor},
        {"Bilinear", ScalingFilter::Bilinear},
        {"Bicubic", ScalingFilter::Bicubic},
        {"Gaussian", ScalingFilter::Gaussian},
        {"Lanczos", ScalingFilter::Lanczos},
        {"ScaleForce", ScalingFilter::ScaleForce},
        {"Fsr", ScalingFilter::Fsr},
        {"Area", ScalingFilter::Area},
        {"ZeroTangent", ScalingFilter::ZeroTangent},
        {"BSpline", ScalingFilter::BSpline},
        {"Mitchell", ScalingFilter::Mitchell},
        {"Spline1", ScalingFilter::Spline1},
        {"Mmpx", ScalingFilter::Mmpx},
        {"Sgsr", ScalingFilter::Sgsr},
        {"SgsrEdge", ScalingFilter::SgsrEdge},
    }};
};

enum class AntiAliasing : u32 { None, Fxaa, Smaa };
template <>
struct EnumMetadata<AntiAliasing> {
    static constexpr u32 index = 27;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<AntiAliasing>, 3> list{{
        {"None", AntiAliasing::None},
        {"Fxaa", AntiAliasing::Fxaa},
        {"Smaa", AntiAliasing::Smaa},
    }};
};

enum class AspectRatio : u32 { R16_9, R4_3, R21_9, R16_10, Stretch };
template <>
struct EnumMetadata<AspectRatio> {
    static constexpr u32 index = 28;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<AspectRatio>, 5> list{{
        {"R16_9", AspectRatio::R16_9},
        {"R4_3", AspectRatio::R4_3},
        {"R21_9", AspectRatio::R21_9},
        {"R16_10", AspectRatio::R16_10},
        {"Stretch", AspectRatio::Stretch},
    }};
};

enum class ConsoleMode : u32 { Handheld, Docked };
template <>
struct EnumMetadata<ConsoleMode> {
    static constexpr u32 index = 29;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<ConsoleMode>, 2> list{{
        {"Handheld", ConsoleMode::Handheld},
        {"Docked", ConsoleMode::Docked},
    }};
};

enum class AppletMode : u32 { HLE, LLE, Disabled };
template <>
struct EnumMetadata<AppletMode> {
    static constexpr u32 index = 30;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<AppletMode>, 3> list{{
        {"HLE", AppletMode::HLE},
        {"LLE", AppletMode::LLE},
        {"Disabled", AppletMode::Disabled},
    }};
};

enum class SpirvOptimizeMode : u32 { Never, OnLoad, Always };
template <>
struct EnumMetadata<SpirvOptimizeMode> {
    static constexpr u32 index = 31;
    static constexpr bool ranged = true;
    static constexpr std::array<CanonicalPair<SpirvOptimizeMode>, 3> list{{
        {"Never", SpirvOptimizeMode::Never},
        {"OnLoad", SpirvOptimizeMode::OnLoad},
        {"Always", SpirvOptimizeMode::Always},
    }};
};

enum class GpuClock : u32 { Normal, Boost, Overclock };
template <>
struct EnumMetadata<GpuClock> {
    static constexpr u32 index = 32;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<GpuClock>, 3> list{{
        {"Normal", GpuClock::Normal},
        {"Boost", GpuClock::Boost},
        {"Overclock", GpuClock::Overclock},
    }};
};

enum class GpuUnswizzleSize : u32 { VerySmall, Small, Normal, Large, VeryLarge };
template <>
struct EnumMetadata<GpuUnswizzleSize> {
    static constexpr u32 index = 33;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<GpuUnswizzleSize>, 5> list{{
        {"VerySmall", GpuUnswizzleSize::VerySmall},
        {"Small", GpuUnswizzleSize::Small},
        {"Normal", GpuUnswizzleSize::Normal},
        {"Large", GpuUnswizzleSize::Large},
        {"VeryLarge", GpuUnswizzleSize::VeryLarge},
    }};
};

enum class GpuUnswizzle : u32 { VeryLow, Low, Normal, Medium, High };
template <>
struct EnumMetadata<GpuUnswizzle> {
    static constexpr u32 index = 34;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<GpuUnswizzle>, 5> list{{
        {"VeryLow", GpuUnswizzle::VeryLow},
        {"Low", GpuUnswizzle::Low},
        {"Normal", GpuUnswizzle::Normal},
        {"Medium", GpuUnswizzle::Medium},
        {"High", GpuUnswizzle::High},
    }};
};

enum class GpuUnswizzleChunk : u32 { VeryLow, Low, Normal, Medium, High };
template <>
struct EnumMetadata<GpuUnswizzleChunk> {
    static constexpr u32 index = 35;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<GpuUnswizzleChunk>, 5> list{{
        {"VeryLow", GpuUnswizzleChunk::VeryLow},
        {"Low", GpuUnswizzleChunk::Low},
        {"Normal", GpuUnswizzleChunk::Normal},
        {"Medium", GpuUnswizzleChunk::Medium},
        {"High", GpuUnswizzleChunk::High},
    }};
};

enum class ExtendedDynamicState : u32 { Disabled, EDS1, EDS2, EDS3 };
template <>
struct EnumMetadata<ExtendedDynamicState> {
    static constexpr u32 index = 37;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<ExtendedDynamicState>, 4> list{{
        {"Disabled", ExtendedDynamicState::Disabled},
        {"EDS1", ExtendedDynamicState::EDS1},
        {"EDS2", ExtendedDynamicState::EDS2},
        {"EDS3", ExtendedDynamicState::EDS3},
    }};
};

enum class GpuLogLevel : u32 { Off, Errors, Standard, Verbose, All };
template <>
struct EnumMetadata<GpuLogLevel> {
    static constexpr u32 index = 38;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<GpuLogLevel>, 5> list{{
        {"Off", GpuLogLevel::Off},
        {"Errors", GpuLogLevel::Errors},
        {"Standard", GpuLogLevel::Standard},
        {"Verbose", GpuLogLevel::Verbose},
        {"All", GpuLogLevel::All},
    }};
};

enum class SpeedMode : u32 { Standard, Turbo, Slow };
template <>
struct EnumMetadata<SpeedMode> {
    static constexpr u32 index = 40;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<SpeedMode>, 3> list{{
        {"Standard", SpeedMode::Standard},
        {"Turbo", SpeedMode::Turbo},
        {"Slow", SpeedMode::Slow},
    }};
};

enum class GraphicsPath : u32 { Hle, Emulated };
template <>
struct EnumMetadata<GraphicsPath> {
    static constexpr u32 index = 41;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<GraphicsPath>, 2> list{{
        {"Hle", GraphicsPath::Hle},
        {"Emulated", GraphicsPath::Emulated},
    }};
};

enum class FrameGenType : u32 { Lsfg, Fsr3 };
template <>
struct EnumMetadata<FrameGenType> {
    static constexpr u32 index = 42;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<FrameGenType>, 2> list{{
        {"Lsfg", FrameGenType::Lsfg},
        {"Fsr3", FrameGenType::Fsr3},
    }};
};

enum class NvnUpscaler : u32 { Auto, Dlss, Fsr1, Copy, Fsr3 };
template <>
struct EnumMetadata<NvnUpscaler> {
    static constexpr u32 index = 43;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<NvnUpscaler>, 5> list{{
        {"Auto", NvnUpscaler::Auto},
        {"Dlss", NvnUpscaler::Dlss},
        {"Fsr1", NvnUpscaler::Fsr1},
        {"Copy", NvnUpscaler::Copy},
        {"Fsr3", NvnUpscaler::Fsr3},
    }};
};

enum class NvnDlssQuality : u32 { Native, Quality, Balanced, Performance, UltraPerformance };
template <>
struct EnumMetadata<NvnDlssQuality> {
    static constexpr u32 index = 44;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<NvnDlssQuality>, 5> list{{
        {"Native", NvnDlssQuality::Native},
        {"Quality", NvnDlssQuality::Quality},
        {"Balanced", NvnDlssQuality::Balanced},
        {"Performance", NvnDlssQuality::Performance},
        {"UltraPerformance", NvnDlssQuality::UltraPerformance},
    }};
};

enum class DisplayResolution : u32 { Auto, Fhd1080, Qhd1440, Uhd2160 };
template <>
struct EnumMetadata<DisplayResolution> {
    static constexpr u32 index = 45;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<DisplayResolution>, 4> list{{
        {"Auto", DisplayResolution::Auto},
        {"Fhd1080", DisplayResolution::Fhd1080},
        {"Qhd1440", DisplayResolution::Qhd1440},
        {"Uhd2160", DisplayResolution::Uhd2160},
    }};
};

enum class NvnRenderer : u32 { Vulkan, D3D12 };
template <>
struct EnumMetadata<NvnRenderer> {
    static constexpr u32 index = 46;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<NvnRenderer>, 2> list{{
        {"Vulkan", NvnRenderer::Vulkan},
        {"D3D12", NvnRenderer::D3D12},
    }};
};

// "auto" cannot name an enumerator; the others keep their lower-case names.
enum class AudioEngine : u32 { Auto, cubeb, sdl3, null };
template <>
struct EnumMetadata<AudioEngine> {
    static constexpr u32 index = 100;
    static constexpr bool ranged = false;
    static constexpr std::array<CanonicalPair<AudioEngine>, 4> list{{
        {"auto", AudioEngine::Auto},
        {"cubeb", AudioEngine::cubeb},
        {"sdl3", AudioEngine::sdl3},
        {"null", AudioEngine::null},
    }};
};

template <SettingEnum E>
constexpr const auto& CanonicalList() {
    return EnumMetadata<E>::list;
}

template <SettingEnum E>
constexpr u32 EnumIndexOf() {
    return EnumMetadata<E>::index;
}

// The largest value of the list; the clamp limit of every enumerated setting.
template <SettingEnum E>
constexpr u32 EnumLastValue() {
    return static_cast<u32>(EnumMetadata<E>::list.back().value);
}

template <SettingEnum E>
std::string CanonicalName(E value) {
    for (const auto& pair : CanonicalList<E>()) {
        if (pair.value == value) {
            return std::string{pair.name};
        }
    }
    return "unknown";
}

} // namespace Settings
