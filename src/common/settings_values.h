#pragma once
// The one holder of every renderer setting. Members are declared in a fixed
// order: a setting's id is its position, and the host, the debug server and
// stored configurations name settings by key, so neither order nor keys may
// change.

#include <limits>
#include <string>

#include "common/settings_common.h"
#include "common/settings_enums.h"
#include "common/settings_setting.h"

namespace Settings {

// The resolution-scaling record: a scale of up_scale / 2^down_shift.
struct ResolutionInfo {
    u32 up_scale{1};
    u32 down_shift{0};
    float up_factor{1.0f};
    float down_factor{1.0f};
    bool active{false};
    bool downscale{false};
    bool scene_scaled{false};
};

struct SettingValues {
    SettingValues();
    ~SettingValues();
    SettingValues(const SettingValues&) = delete;
    SettingValues& operator=(const SettingValues&) = delete;

    Linkage linkage{0};

    // Library applets and the overlay switch
    SwitchableSetting<AppletMode> cabinet_applet_mode{linkage, AppletMode::LLE, "cabinet_applet_mode", Category::LibraryApplet, 0, true, false};
    SwitchableSetting<AppletMode> controller_applet_mode{linkage, AppletMode::HLE, "controller_applet_mode", Category::LibraryApplet, 0, true, false};
    Setting<AppletMode> data_erase_applet_mode{linkage, AppletMode::HLE, "data_erase_applet_mode", Category::LibraryApplet, 0, true, false};
    SwitchableSetting<AppletMode> error_applet_mode{linkage, AppletMode::LLE, "error_applet_mode", Category::LibraryApplet, 0, true, false};
    Setting<AppletMode> net_connect_applet_mode{linkage, AppletMode::LLE, "net_connect_applet_mode", Category::LibraryApplet, 0, true, false};
    SwitchableSetting<AppletMode> player_select_applet_mode{linkage, AppletMode::LLE, "player_select_applet_mode", Category::LibraryApplet, 0, true, false};
    SwitchableSetting<AppletMode> swkbd_applet_mode{linkage, AppletMode::HLE, "swkbd_applet_mode", Category::LibraryApplet, 0, true, false};
    SwitchableSetting<AppletMode> mii_edit_applet_mode{linkage, AppletMode::LLE, "mii_edit_applet_mode", Category::LibraryApplet, 0, true, false};
    SwitchableSetting<AppletMode> web_applet_mode{linkage, AppletMode::HLE, "web_applet_mode", Category::LibraryApplet, 0, true, false};
    Setting<AppletMode> shop_applet_mode{linkage, AppletMode::HLE, "shop_applet_mode", Category::LibraryApplet, 0, true, false};
    SwitchableSetting<AppletMode> photo_viewer_applet_mode{linkage, AppletMode::LLE, "photo_viewer_applet_mode", Category::LibraryApplet, 0, true, false};
    SwitchableSetting<AppletMode> offline_web_applet_mode{linkage, AppletMode::LLE, "offline_web_applet_mode", Category::LibraryApplet, 0, true, false};
    Setting<AppletMode> login_share_applet_mode{linkage, AppletMode::HLE, "login_share_applet_mode", Category::LibraryApplet, 0, true, false};
    Setting<AppletMode> wifi_web_auth_applet_mode{linkage, AppletMode::HLE, "wifi_web_auth_applet_mode", Category::LibraryApplet, 0, true, false};
    Setting<AppletMode> my_page_applet_mode{linkage, AppletMode::LLE, "my_page_applet_mode", Category::LibraryApplet, 0, true, false};
    SwitchableSetting<bool> enable_overlay{linkage, false, "enable_overlay", Category::LibraryApplet, 0, true, false};

    // Audio
    SwitchableSetting<AudioEngine> output_engine{linkage, AudioEngine::Auto, "output_engine", Category::Audio, 4, true, false};
    SwitchableSetting<std::string> output_device{linkage, "auto", "output_device", Category::Audio, 4, true, false};
    SwitchableSetting<std::string> input_device{linkage, "auto", "input_device", Category::Audio, 4, true, false};
    SwitchableSetting<AudioMode, true> sound_index{linkage, AudioMode::Stereo, "sound_index", Category::SystemAudio, 0, true, true};
    SwitchableSetting<u8, true> volume{linkage, 100, 0, 200, "volume", Category::Audio, 21, true, true};
    Setting<bool> audio_muted{linkage, false, "audio_muted", Category::Audio, 0, true, true};
    Setting<bool> dump_audio_commands{linkage, false, "dump_audio_commands", Category::Audio, 0, false, false};

    // Core
    SwitchableSetting<bool> use_multi_core{linkage, true, "use_multi_core", Category::Core, 0, true, false};
    SwitchableSetting<MemoryLayout, true> memory_layout_mode{linkage, MemoryLayout::Memory_12Gb, "memory_layout_mode", Category::Core, 0, true, false};
    SwitchableSetting<bool> use_speed_limit{linkage, true, "use_speed_limit", Category::Core, 7, true, true};
    SwitchableSetting<u16, true> speed_limit{linkage, 100, 0, 9999, "speed_limit", Category::Core, 22, true, true, &use_speed_limit};
    SwitchableSetting<u16, true> slow_speed_limit{linkage, 50, 0, 9999, "slow_speed_limit", Category::Core, 22, true, true};
    SwitchableSetting<u16, true> turbo_speed_limit{linkage, 200, 0, 9999, "turbo_speed_limit", Category::Core, 22, true, true};
    Setting<SpeedMode> current_speed_mode{linkage, SpeedMode::Standard, "current_speed_mode", Category::Core, 0, false, true};
    SwitchableSetting<bool> sync_core_speed{linkage, false, "sync_core_speed", Category::Core, 0, true, false};

    // CPU
    SwitchableSetting<CpuBackend, true> cpu_backend{linkage, CpuBackend::Jit, CpuBackend::Jit, CpuBackend::Jit, "cpu_backend", Category::Cpu, 0, true, false};
    SwitchableSetting<CpuAccuracy, true> cpu_accuracy{linkage, CpuAccuracy::Auto, "cpu_accuracy", Category::Cpu, 0, true, false};
    SwitchableSetting<JitCache, true> cpu_jit_cache{linkage, JitCache::TranslationsAndCode, "cpu_jit_cache", Category::Cpu, 0, true, false};
    SwitchableSetting<JitPrecompile, true> cpu_jit_precompile{linkage, JitPrecompile::EntireGame, "cpu_jit_precompile", Category::Cpu, 0, true, false};
    SwitchableSetting<CpuClock> fast_cpu_time{linkage, CpuClock::Normal, "fast_cpu_time", Category::System, 0, true, true};
    SwitchableSetting<bool> use_custom_cpu_ticks{linkage, false, "use_custom_cpu_ticks", Category::Cpu, 7, true, true};
    SwitchableSetting<u32, true> cpu_ticks{linkage, 16000, 77, 65535, "cpu_ticks", Category::Cpu, 6, true, true, &use_custom_cpu_ticks};
    Setting<bool> cpuopt_page_tables{linkage, true, "cpuopt_page_tables", Category::CpuOptimization, 0, true, false};
    Setting<bool> cpuopt_block_linking{linkage, true, "cpuopt_block_linking", Category::CpuOptimization, 0, true, false};
    Setting<bool> cpuopt_return_stack_buffer{linkage, true, "cpuopt_return_stack_buffer", Category::CpuOptimization, 0, true, false};
    Setting<bool> cpuopt_fast_dispatcher{linkage, true, "cpuopt_fast_dispatcher", Category::CpuOptimization, 0, true, false};
    Setting<bool> cpuopt_context_elimination{linkage, true, "cpuopt_context_elimination", Category::CpuOptimization, 0, true, false};
    Setting<bool> cpuopt_const_prop{linkage, true, "cpuopt_const_prop", Category::CpuOptimization, 0, true, false};
    Setting<bool> cpuopt_misc_ir{linkage, true, "cpuopt_misc_ir", Category::CpuOptimization, 0, true, false};
    Setting<bool> cpuopt_reduce_misalign_checks{linkage, true, "cpuopt_reduce_misalign_checks", Category::CpuOptimization, 0, true, false};
    SwitchableSetting<bool> cpuopt_fastmem{linkage, true, "cpuopt_fastmem", Category::CpuOptimization, 0, true, false};
    SwitchableSetting<bool> cpuopt_fastmem_exclusives{linkage, true, "cpuopt_fastmem_exclusives", Category::CpuOptimization, 0, true, false};
    Setting<bool> cpuopt_recompile_exclusives{linkage, true, "cpuopt_recompile_exclusives", Category::CpuOptimization, 0, true, false};
    Setting<bool> cpuopt_ignore_memory_aborts{linkage, true, "cpuopt_ignore_memory_aborts", Category::CpuOptimization, 0, true, false};
    SwitchableSetting<bool> cpuopt_unsafe_host_mmu{linkage, true, "cpuopt_unsafe_host_mmu", Category::CpuUnsafe, 0, true, false};
    SwitchableSetting<bool> cpuopt_unsafe_unfuse_fma{linkage, true, "cpuopt_unsafe_unfuse_fma", Category::CpuUnsafe, 0, true, false};
    SwitchableSetting<bool> cpuopt_unsafe_reduce_fp_error{linkage, true, "cpuopt_unsafe_reduce_fp_error", Category::CpuUnsafe, 0, true, false};
    SwitchableSetting<bool> cpuopt_unsafe_ignore_standard_fpcr{linkage, true, "cpuopt_unsafe_ignore_standard_fpcr", Category::CpuUnsafe, 0, true, false};
    SwitchableSetting<bool> cpuopt_unsafe_inaccurate_nan{linkage, true, "cpuopt_unsafe_inaccurate_nan", Category::CpuUnsafe, 0, true, false};
    SwitchableSetting<bool> cpuopt_unsafe_fastmem_check{linkage, true, "cpuopt_unsafe_fastmem_check", Category::CpuUnsafe, 0, true, false};
    SwitchableSetting<bool> cpuopt_unsafe_ignore_global_monitor{linkage, true, "cpuopt_unsafe_ignore_global_monitor", Category::CpuUnsafe, 0, true, false};

    // Renderer
    SwitchableSetting<RendererBackend, true> backend{linkage, RendererBackend::Vulkan, "backend", Category::Renderer, 0, true, false};
    SwitchableSetting<u32> vulkan_device{linkage, 0, "vulkan_device", Category::Renderer, 4, true, false};
    SwitchableSetting<GraphicsPath> graphics_path{linkage, GraphicsPath::Emulated, "graphics_path", Category::Renderer, 0, true, false};
    SwitchableSetting<NvnRenderer> nvn_renderer{linkage, NvnRenderer::Vulkan, "nvn_renderer", Category::Renderer, 0, true, false};
    SwitchableSetting<NvnUpscaler> nvn_upscaler{linkage, NvnUpscaler::Auto, "nvn_upscaler", Category::Renderer, 0, true, false};
    SwitchableSetting<DisplayResolution> display_resolution{linkage, DisplayResolution::Auto, "display_resolution", Category::Renderer, 0, true, false};
    SwitchableSetting<NvnDlssQuality> nvn_dlss_quality{linkage, NvnDlssQuality::Native, "nvn_dlss_quality", Category::Renderer, 0, true, false};
    SwitchableSetting<bool> nvn_dlss_temporal{linkage, false, "nvn_dlss_temporal", Category::Renderer, 0, true, false};
    SwitchableSetting<bool> nvn_in_pass_queries{linkage, true, "nvn_in_pass_queries", Category::Renderer, 0, true, false};
    SwitchableSetting<bool> nvn_pipeline_library{linkage, false, "nvn_pipeline_library", Category::Renderer, 0, true, false};
    SwitchableSetting<bool> nvn_sync_diet{linkage, true, "nvn_sync_diet", Category::Renderer, 0, true, false};
    SwitchableSetting<bool> qvr_30fps{linkage, false, "qvr_30fps", Category::RendererAdvanced, 0, true, false};
    ResolutionInfo resolution_info{};
    SwitchableSetting<ResolutionSetup> resolution_setup{linkage, ResolutionSetup::Res1X, "resolution_setup", Category::Renderer, 0, true, false};
    SwitchableSetting<VSyncMode, true> use_vsync{linkage, VSyncMode::Mailbox, "use_vsync", Category::Renderer, 4, true, true};
    SwitchableSetting<ScalingFilter> scaling_filter{linkage, ScalingFilter::Bilinear, "scaling_filter", Category::Renderer, 0, true, true};
    SwitchableSetting<s32, true> fsr_sharpening_slider{linkage, 150, 0, 200, "fsr_sharpening_slider", Category::Renderer, 21, true, true};
    SwitchableSetting<Upscaler, true> upscaler{linkage, Upscaler::Fsr3, Upscaler::Fsr3, Upscaler::Fsr4, "upscaler", Category::Renderer, 0, true, false};
    SwitchableSetting<UpscalerQuality, true> upscaler_quality{linkage, UpscalerQuality::Balanced, "upscaler_quality", Category::Renderer, 0, true, false};
    SwitchableSetting<bool> hdr_output{linkage, false, "hdr_output", Category::Renderer, 0, true, false};
    SwitchableSetting<bool> quib_ultrawide{linkage, false, "quib_ultrawide", Category::Renderer, 0, true, false};
    SwitchableSetting<bool> qox_dynamic_fps{linkage, true, "qox_dynamic_fps", Category::Renderer, 0, true, false};
    SwitchableSetting<bool> qox_max_resolution{linkage, true, "qox_max_resolution", Category::Renderer, 0, true, false};
    SwitchableSetting<bool> zq_single_interval{linkage, false, "zq_single_interval", Category::Renderer, 0, true, false};
    SwitchableSetting<AspectRatio, true> aspect_ratio{linkage, AspectRatio::R16_9, "aspect_ratio", Category::Renderer, 0, true, true};
    SwitchableSetting<AntiAliasing> anti_aliasing{linkage, AntiAliasing::None, "anti_aliasing", Category::Renderer, 0, true, true};
    SwitchableSetting<std::string> post_shader_chain{linkage, "", "post_shader_chain", Category::Renderer, 0, true, true};
    SwitchableSetting<std::string> post_shader_preset{linkage, "", "post_shader_preset", Category::Renderer, 0, true, true};
    SwitchableSetting<bool> post_shader_enabled{linkage, true, "post_shader_enabled", Category::Renderer, 0, true, true};
    SwitchableSetting<bool> frame_gen{linkage, false, "frame_gen", Category::Renderer, 0, true, false};
    SwitchableSetting<FrameGenType> frame_gen_type{linkage, FrameGenType::Lsfg, "frame_gen_type", Category::Renderer, 0, false, false};
    SwitchableSetting<u32, true> frame_gen_multiplier{linkage, 2, 2, 4, "frame_gen_multiplier", Category::Renderer, 6, true, false, &frame_gen};
    SwitchableSetting<u32, true> frame_gen_target_rate{linkage, 0, 0, 240, "frame_gen_target_rate", Category::Renderer, 6, true, true, &frame_gen};
    SwitchableSetting<bool> frame_gen_flow_scale_auto{linkage, true, "frame_gen_flow_scale_auto", Category::Renderer, 0, true, false, &frame_gen};
    SwitchableSetting<u32, true> frame_gen_flow_scale{linkage, 75, 25, 100, "frame_gen_flow_scale", Category::Renderer, 22, true, true, &frame_gen};
    SwitchableSetting<u32, true> frame_gen_queue_target{linkage, 0, 0, 2, "frame_gen_queue_target", Category::Renderer, 6, true, false, &frame_gen};
    SwitchableSetting<bool> frame_gen_dump_flow{linkage, false, "frame_gen_dump_flow", Category::Renderer, 0, true, false};
    SwitchableSetting<bool> use_asynchronous_gpu_emulation{linkage, true, "use_asynchronous_gpu_emulation", Category::Renderer, 0, true, false};
    SwitchableSetting<FullscreenMode, true> fullscreen_mode{linkage, FullscreenMode::Borderless, "fullscreen_mode", Category::Renderer, 0, true, true};
    SwitchableSetting<u8> bg_red{linkage, 0, "bg_red", Category::Renderer, 0, true, true};
    SwitchableSetting<u8> bg_green{linkage, 0, "bg_green", Category::Renderer, 0, true, true};
    SwitchableSetting<u8> bg_blue{linkage, 0, "bg_blue", Category::Renderer, 0, true, true};
    SwitchableSetting<GpuAccuracy, true> gpu_accuracy{linkage, GpuAccuracy::Low, "gpu_accuracy", Category::RendererAdvanced, 0, true, true};
    GpuAccuracy active_gpu_accuracy{GpuAccuracy::High};
    SwitchableSetting<DmaAccuracy, true> dma_accuracy{linkage, DmaAccuracy::Default, "dma_accuracy", Category::RendererAdvanced, 0, true, true};
    SwitchableSetting<GpuFenceBehavior, true> gpu_fence_behavior{linkage, GpuFenceBehavior::Default, GpuFenceBehavior::Default, GpuFenceBehavior::Accurate, "gpu_fence_behavior", Category::RendererAdvanced, 0, true, true};
    SwitchableSetting<VramUsageMode, true> vram_usage_mode{linkage, VramUsageMode::Conservative, "vram_usage_mode", Category::RendererAdvanced, 0, true, false};
    SwitchableSetting<NvdecEmulation> nvdec_emulation{linkage, NvdecEmulation::Cpu, "nvdec_emulation", Category::RendererAdvanced, 0, true, false};
    SwitchableSetting<AnisotropyMode, true> max_anisotropy{linkage, AnisotropyMode::X16, "max_anisotropy", Category::RendererAdvanced, 0, true, false};
    SwitchableSetting<AstcDecodeMode, true> accelerate_astc{linkage, AstcDecodeMode::Gpu, "accelerate_astc", Category::RendererAdvanced, 0, true, false};
    SwitchableSetting<FramePacingMode, true> frame_pacing_mode{linkage, FramePacingMode::Target_Auto, FramePacingMode::Target_Auto, FramePacingMode::Target_120, "frame_pacing_mode", Category::RendererAdvanced, 0, true, true};
    SwitchableSetting<AstcRecompression, true> astc_recompression{linkage, AstcRecompression::Smart, "astc_recompression", Category::RendererAdvanced, 0, true, false};
    SwitchableSetting<bool> nvn_smart_bc{linkage, true, "nvn_smart_bc", Category::RendererAdvanced, 0, true, false};
    SwitchableSetting<bool> sync_memory_operations{linkage, false, "sync_memory_operations", Category::RendererAdvanced, 0, true, true};
    SwitchableSetting<bool> force_max_clock{linkage, false, "force_max_clock", Category::RendererAdvanced, 0, true, false};
    SwitchableSetting<bool> use_disk_shader_cache{linkage, true, "use_disk_shader_cache", Category::RendererAdvanced, 0, true, false};
    SwitchableSetting<bool> rebuild_stale_pipeline_cache{linkage, true, "rebuild_stale_pipeline_cache", Category::RendererAdvanced, 0, true, false};
    SwitchableSetting<bool> use_vulkan_driver_pipeline_cache{linkage, true, "use_vulkan_driver_pipeline_cache", Category::RendererAdvanced, 0, true, false};
    SwitchableSetting<bool> enable_compute_pipelines{linkage, false, "enable_compute_pipelines", Category::RendererAdvanced, 0, true, false};
    SwitchableSetting<bool> use_video_framerate{linkage, false, "use_video_framerate", Category::RendererAdvanced, 0, true, false};
    SwitchableSetting<bool> use_reactive_flushing{linkage, true, "use_reactive_flushing", Category::RendererAdvanced, 0, true, false};
    SwitchableSetting<bool> barrier_feedback_loops{linkage, true, "barrier_feedback_loops", Category::RendererAdvanced, 0, true, false};
    SwitchableSetting<bool> enable_buffer_history{linkage, false, "enable_buffer_history", Category::RendererAdvanced, 0, true, true};
    SwitchableSetting<GpuClock> fast_gpu_time{linkage, GpuClock::Boost, "fast_gpu_time", Category::System, 0, true, true};
    SwitchableSetting<bool> skip_cpu_inner_invalidation{linkage, false, "skip_cpu_inner_invalidation", Category::RendererHacks, 0, true, true};
    SwitchableSetting<bool> async_presentation{linkage, false, "async_presentation", Category::RendererHacks, 0, true, false};
    SwitchableSetting<bool> fix_bloom_effects{linkage, false, "fix_bloom_effects", Category::RendererHacks, 0, true, false};
    SwitchableSetting<bool> emulate_bgr565{linkage, false, "emulate_bgr565", Category::RendererHacks, 0, true, false};
    SwitchableSetting<bool> use_asynchronous_shaders{linkage, true, "use_asynchronous_shaders", Category::RendererHacks, 0, true, false};
    SwitchableSetting<GpuUnswizzleSize> gpu_unswizzle_texture_size{linkage, GpuUnswizzleSize::Large, "gpu_unswizzle_texture_size", Category::RendererHacks, 0, true, false};
    SwitchableSetting<GpuUnswizzle> gpu_unswizzle_stream_size{linkage, GpuUnswizzle::Medium, "gpu_unswizzle_stream_size", Category::RendererHacks, 0, true, false};
    SwitchableSetting<GpuUnswizzleChunk> gpu_unswizzle_chunk_size{linkage, GpuUnswizzleChunk::Medium, "gpu_unswizzle_chunk_size", Category::RendererHacks, 0, true, false};
    SwitchableSetting<bool> gpu_unswizzle_enabled{linkage, false, "gpu_unswizzle_enabled", Category::RendererHacks, 0, true, false};
    SwitchableSetting<ExtendedDynamicState> dyna_state{linkage, ExtendedDynamicState::EDS2, "dyna_state", Category::RendererExtensions, 0, true, false};
    SwitchableSetting<u32, true> sample_shading_fraction{linkage, 0, 0, 100, "sample_shading_fraction", Category::RendererExtensions, 5, true, false};
    SwitchableSetting<bool> vertex_input_dynamic_state{linkage, true, "vertex_input_dynamic_state", Category::RendererExtensions, 0, true, false};
    Setting<bool> debug{linkage, false, "debug", Category::RendererDebug, 0, true, false};
    Setting<bool> shader_feedback{linkage, false, "shader_feedback", Category::RendererDebug, 0, true, false};
    Setting<bool> nsight_aftermath{linkage, false, "nsight_aftermath", Category::RendererDebug, 0, true, false};
    Setting<bool> disable_shader_loop_safety_checks{linkage, false, "disable_shader_loop_safety_checks", Category::RendererDebug, 0, true, false};
    Setting<bool> renderdoc_hotkey{linkage, false, "renderdoc_hotkey", Category::RendererDebug, 0, true, false};
    SwitchableSetting<bool> disable_buffer_reorder{linkage, false, "disable_buffer_reorder", Category::RendererDebug, 0, true, true};

    // System language, region and time zone; serial numbers
    SwitchableSetting<Language, true> language_index{linkage, Language::EnglishAmerican, "language_index", Category::System, 0, true, false};
    SwitchableSetting<Region, true> region_index{linkage, Region::Usa, "region_index", Category::System, 0, true, false};
    SwitchableSetting<TimeZone, true> time_zone_index{linkage, TimeZone::Auto, "time_zone_index", Category::System, 0, true, false};
    Setting<u32> serial_battery{linkage, 0, "serial_battery", Category::Debugging, 0, true, false};
    Setting<u32> serial_unit{linkage, 0, "serial_unit", Category::Debugging, 0, true, false};

    // System
    SwitchableSetting<bool> custom_rtc_enabled{linkage, false, "custom_rtc_enabled", Category::System, 7, true, true};
    SwitchableSetting<s64> custom_rtc{linkage, 0, "custom_rtc", Category::System, 1, false, true, &custom_rtc_enabled};
    SwitchableSetting<s64, true> custom_rtc_offset{linkage, 0, std::numeric_limits<s64>::min(), std::numeric_limits<s64>::max(), "custom_rtc_offset", Category::System, 6, true, true};
    SwitchableSetting<bool> rng_seed_enabled{linkage, false, "rng_seed_enabled", Category::System, 7, true, true};
    SwitchableSetting<u32> rng_seed{linkage, 0, "rng_seed", Category::System, 2, true, true, &rng_seed_enabled};
    Setting<std::string> device_name{linkage, "n2vel", "device_name", Category::System, 0, true, true};
    Setting<s32> current_user{linkage, 0, "current_user", Category::System, 0, true, false};
    SwitchableSetting<ConsoleMode> use_docked_mode{linkage, ConsoleMode::Docked, "use_docked_mode", Category::System, 8, true, true};

    // Controls
    Setting<bool> disable_wgi_xinput{linkage, false, "disable_wgi_xinput", Category::Controls, 0, true, false};
    Setting<bool> enable_raw_input{linkage, false, "enable_raw_input", Category::Controls, 0, true, false};
    Setting<bool> controller_navigation{linkage, true, "controller_navigation", Category::Controls, 0, true, false};
    Setting<bool> enable_joycon_driver{linkage, true, "enable_joycon_driver", Category::Controls, 0, true, false};
    Setting<bool> enable_procon_driver{linkage, false, "enable_procon_driver", Category::Controls, 0, true, false};
    SwitchableSetting<bool> vibration_enabled{linkage, true, "vibration_enabled", Category::Controls, 0, true, false};
    SwitchableSetting<bool> enable_accurate_vibrations{linkage, false, "enable_accurate_vibrations", Category::Controls, 0, true, false};
    SwitchableSetting<bool> motion_enabled{linkage, true, "motion_enabled", Category::Controls, 0, true, false};
    Setting<std::string> udp_input_servers{linkage, "127.0.0.1:26760", "udp_input_servers", Category::Controls, 0, true, false};
    Setting<bool> enable_udp_controller{linkage, false, "enable_udp_controller", Category::Controls, 0, true, false};
    Setting<bool> pause_tas_on_load{linkage, true, "pause_tas_on_load", Category::Controls, 0, true, false};
    Setting<bool> tas_enable{linkage, false, "tas_enable", Category::Controls, 0, true, false};
    Setting<bool> tas_loop{linkage, false, "tas_loop", Category::Controls, 0, true, false};
    Setting<bool> tas_show_recording_dialog{linkage, true, "tas_show_recording_dialog", Category::Controls, 0, true, false};
    Setting<bool> mouse_panning{linkage, false, "mouse_panning", Category::Controls, 0, false, false};
    Setting<u8, true> mouse_panning_sensitivity{linkage, 50, 1, 100, "mouse_panning_sensitivity", Category::Controls, 0, true, false};
    Setting<bool> mouse_enabled{linkage, false, "mouse_enabled", Category::Controls, 0, true, false};
    Setting<u8, true> mouse_panning_x_sensitivity{linkage, 50, 1, 100, "mouse_panning_x_sensitivity", Category::Controls, 0, true, false};
    Setting<u8, true> mouse_panning_y_sensitivity{linkage, 50, 1, 100, "mouse_panning_y_sensitivity", Category::Controls, 0, true, false};
    Setting<u8, true> mouse_panning_deadzone_counterweight{linkage, 20, 0, 100, "mouse_panning_deadzone_counterweight", Category::Controls, 0, true, false};
    Setting<u8, true> mouse_panning_decay_strength{linkage, 18, 0, 100, "mouse_panning_decay_strength", Category::Controls, 0, true, false};
    Setting<u8, true> mouse_panning_min_decay{linkage, 6, 0, 100, "mouse_panning_min_decay", Category::Controls, 0, true, false};
    Setting<bool> emulate_analog_keyboard{linkage, false, "emulate_analog_keyboard", Category::Controls, 0, true, false};
    Setting<bool> keyboard_enabled{linkage, false, "keyboard_enabled", Category::Controls, 0, true, false};
    Setting<bool> debug_pad_enabled{linkage, false, "debug_pad_enabled", Category::Controls, 0, true, false};
    Setting<std::string> touch_device{linkage, "min_x:100,min_y:50,max_x:1800,max_y:850", "touch_device", Category::Controls, 0, true, false};
    Setting<u32> touch_from_button_map{linkage, 0, "touch_from_button_map", Category::Controls, 0, true, false};
    Setting<bool> enable_ring_controller{linkage, true, "enable_ring_controller", Category::Controls, 0, true, false};
    Setting<bool> enable_ir_sensor{linkage, false, "enable_ir_sensor", Category::Controls, 0, true, false};
    Setting<std::string> ir_sensor_device{linkage, "auto", "ir_sensor_device", Category::Controls, 0, true, false};
    Setting<bool> random_amiibo_id{linkage, false, "random_amiibo_id", Category::Controls, 0, true, false};

    // Data storage and debugging
    Setting<bool> use_virtual_sd{linkage, true, "use_virtual_sd", Category::DataStorage, 0, true, false};
    Setting<bool> use_gdbstub{linkage, false, "use_gdbstub", Category::Debugging, 0, true, false};
    Setting<u16> gdbstub_port{linkage, 6543, "gdbstub_port", Category::Debugging, 0, true, false};
    SwitchableSetting<std::string> program_args{linkage, "", "program_args", Category::Debugging, 0, true, false};
    Setting<bool> dump_exefs{linkage, false, "dump_exefs", Category::Debugging, 0, true, false};
    Setting<bool> dump_nso{linkage, false, "dump_nso", Category::Debugging, 0, true, false};
    Setting<bool> dump_guest_shaders{linkage, false, "dump_guest_shaders", Category::DebuggingGraphics, 0, false, false};
    Setting<bool> dump_macros{linkage, false, "dump_macros", Category::DebuggingGraphics, 0, false, false};
    Setting<bool> enable_fs_access_log{linkage, false, "enable_fs_access_log", Category::Debugging, 0, true, false};
    Setting<bool> reporting_services{linkage, false, "reporting_services", Category::Debugging, 0, false, false};
    Setting<bool> quest_flag{linkage, false, "quest_flag", Category::Debugging, 0, true, false};
    Setting<bool> disable_macro_jit{linkage, false, "disable_macro_jit", Category::DebuggingGraphics, 0, true, false};
    Setting<bool> disable_macro_hle{linkage, false, "disable_macro_hle", Category::DebuggingGraphics, 0, true, false};
    Setting<bool> extended_logging{linkage, false, "extended_logging", Category::Debugging, 0, false, false};
    Setting<bool> use_debug_asserts{linkage, false, "use_debug_asserts", Category::Debugging, 0, true, false};
    Setting<bool> use_auto_stub{linkage, false, "use_auto_stub", Category::Debugging, 0, true, false};
    Setting<bool> enable_all_controllers{linkage, false, "enable_all_controllers", Category::Debugging, 0, true, false};
    Setting<bool> perform_vulkan_check{linkage, true, "perform_vulkan_check", Category::Debugging, 0, true, false};
    Setting<bool> disable_web_applet{linkage, true, "disable_web_applet", Category::Debugging, 0, true, false};
    Setting<GpuLogLevel> gpu_log_level{linkage, GpuLogLevel::Off, "gpu_log_level", Category::Debugging, 0, true, false};
    Setting<bool> gpu_log_vulkan_calls{linkage, true, "gpu_log_vulkan_calls", Category::Debugging, 0, true, false};
    Setting<bool> gpu_log_shader_dumps{linkage, false, "gpu_log_shader_dumps", Category::Debugging, 0, true, false};
    Setting<bool> gpu_log_memory_tracking{linkage, true, "gpu_log_memory_tracking", Category::Debugging, 0, true, false};
    Setting<bool> gpu_log_driver_debug{linkage, true, "gpu_log_driver_debug", Category::Debugging, 0, true, false};
    Setting<s32> gpu_log_ring_buffer_size{linkage, 512, "gpu_log_ring_buffer_size", Category::Debugging, 0, true, false};
    SwitchableSetting<u16, true> debug_knobs{linkage, 0, 0, 65535, "debug_knobs", Category::Debugging, 6, true, true};

    // Miscellaneous
    Setting<std::string> log_filter{linkage, "*:Info", "log_filter", Category::Miscellaneous, 0, true, false};
    Setting<bool> flush_line{linkage, false, "flush_line", Category::Miscellaneous, 0, true, true};
    Setting<bool> censor_username{linkage, true, "censor_username", Category::Miscellaneous, 0, true, false};
    Setting<bool> first_launch{linkage, true, "first_launch", Category::Miscellaneous, 0, true, false};

    // Network
    Setting<std::string> network_interface{linkage, "", "network_interface", Category::Network, 0, true, false};
    SwitchableSetting<bool> airplane_mode{linkage, true, "airplane_mode", Category::Network, 0, true, false};

    // Web service
    Setting<std::string> web_api_url{linkage, "api.n2vel.invalid", "web_api_url", Category::WebService, 0, true, false};
    Setting<std::string> velm_username{linkage, "n2vel", "velm_username", Category::WebService, 0, true, false};
    Setting<std::string> velm_token{linkage, "", "velm_token", Category::WebService, 0, true, false};
};

extern SettingValues holder;

// Settings whose value is a secret (the web-service token): logs and setting
// dumps leave them out, though they can still be set and read by key.
bool IsSecretSetting(const BasicSetting& setting);

} // namespace Settings
