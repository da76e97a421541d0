// The renderer's output devices: every device of every renderer writes into
// the one process-wide host sink, which is (re)opened with the format of the
// block being written.

#include "audio/host_audio_device.h"

#include <cmath>
#include <mutex>
#include <vector>

#include "audio/sink.h"
#include "config/log.h"
#include "config/settings.h"

namespace vexa::audren {
namespace {

struct HostOutput {
  std::mutex mutex;
  std::shared_ptr<audio::AudioSink> opened;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::shared_ptr<audio::AudioSink> test_sink;
};

// Released at exit by its static destructor.
HostOutput& host_output() {
  static HostOutput output;
  return output;
}

std::int16_t scale(std::int16_t sample, float volume) {
  const float v = static_cast<float>(sample) * volume;
  if (std::isnan(v)) return 0;
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  return static_cast<std::int16_t>(v);
}

}  // namespace

HostAudioDeviceDriver::HostAudioDeviceDriver()
    : channels_(config::get_int("audio", "channels", 2) == 6 ? 6u : 2u) {}

std::unique_ptr<IHardwareDevice> HostAudioDeviceDriver::OpenDevice(std::uint32_t rate, std::uint32_t channels) {
  return std::make_unique<HostAudioDevice>(rate, channels);
}

bool HostAudioDeviceDriver::IsChannelCountSupported(std::uint32_t channels) const { return channels == channels_; }

void HostAudioDevice::AppendBuffer(const std::int16_t* samples, std::uint64_t count, std::uint32_t n) {
  if (n == 0 || count < n || samples == nullptr) return;
  const std::uint64_t frames = count / n;
  if (frames > 0xFFFFFFFFull || channels_ == 0) return;
  std::vector<std::int16_t> block(frames * channels_, 0);
  const std::uint32_t copy = n < channels_ ? n : channels_;
  const bool unity = volume_ == 1.0f;
  for (std::uint64_t f = 0; f < frames; ++f) {
    for (std::uint32_t c = 0; c < copy; ++c) {
      const std::int16_t s = samples[f * n + c];
      block[f * channels_ + c] = unity ? s : scale(s, volume_);
    }
  }
  auto& out = host_output();
  std::lock_guard lock(out.mutex);
  std::shared_ptr<audio::AudioSink> sink = out.test_sink ? out.test_sink : audio::make_audio_sink();
  if (sink == out.opened && out.rate == rate_ && out.channels == channels_) {
    sink->write(block.data(), static_cast<std::uint32_t>(frames));
    return;
  }
  if (sink == out.opened) sink->close();
  out.opened.reset();
  if (!sink->open(rate_, channels_)) {
    log::message(log::kWarn, "AudioRenderer", "host audio sink %s failed to open (%u Hz, %u channels)", sink->name(),
                 rate_, channels_);
    return;
  }
  out.opened = sink;
  out.rate = rate_;
  out.channels = channels_;
  sink->write(block.data(), static_cast<std::uint32_t>(frames));
}

std::int64_t HostAudioDevice::GetQueuedLatency() const {
  auto& out = host_output();
  std::lock_guard lock(out.mutex);
  if (!out.opened || !out.opened->self_paced() || rate_ == 0) return -1;
  return static_cast<std::int64_t>(std::uint64_t{out.opened->queued()} * 1'000'000'000ull / rate_);
}

void set_host_device_sink_for_test(std::shared_ptr<audio::AudioSink> sink) {
  auto& out = host_output();
  std::lock_guard lock(out.mutex);
  out.test_sink = std::move(sink);
  out.opened.reset();
  out.rate = out.channels = 0;
}

}  // namespace vexa::audren
