// Stand-ins of the audio area: no output library yet, no renderer devices on
// the host sink, no update exchange; the SDK replacements only record that
// they were reached.
#include <atomic>

#include "audio/guest_replacements.h"
#include "audio/host_audio_device.h"
#include "audio/xaudio2_sink.h"
#include "config/log.h"
#include "config/settings.h"
#include "services/audren/Server/audio_render_system.h"
#include "standins/standin_controls.h"

namespace vexa::audio {
// No output library: the sink factory falls back to the null sink.
std::shared_ptr<AudioSink> load_xaudio2() { return nullptr; }
}  // namespace vexa::audio

namespace vexa::audren {

HostAudioDeviceDriver::HostAudioDeviceDriver()
    : channels_(config::get_int("audio", "channels", 2) == 6 ? 6u : 2u) {}

// No devices: nothing renders until the render loop exists.
std::unique_ptr<IHardwareDevice> HostAudioDeviceDriver::OpenDevice(std::uint32_t, std::uint32_t) { return nullptr; }

bool HostAudioDeviceDriver::IsChannelCountSupported(std::uint32_t channels) const { return channels == channels_; }

// The game's update is accepted; nothing is applied or answered.
std::uint32_t AudioRenderSystem::update(std::span<std::uint8_t>, std::span<std::uint8_t>,
                                        std::span<const std::uint8_t>) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) log::message(log::kWarn, "audren", "RequestUpdate: accepted, nothing done");
  return 0;
}

}  // namespace vexa::audren

void install_opus_replacements() { vexa::standin::note_call("install_opus_replacements"); }
void install_hwopus_replacements() { vexa::standin::note_call("install_hwopus_replacements"); }
void install_audio_out_replacements() { vexa::standin::note_call("install_audio_out_replacements"); }
