#pragma once
// The audio renderer's output devices and their driver on the host sink.

#include <cstdint>
#include <memory>

namespace vexa::audio {
class AudioSink;
}

namespace vexa::audren {

class IHardwareDevice {
 public:
  virtual ~IHardwareDevice() = default;
  virtual void SetVolume(float volume) = 0;
  virtual float GetVolume() const = 0;
  virtual std::uint32_t GetSampleRate() const = 0;
  virtual std::uint32_t GetChannelCount() const = 0;
  virtual void AppendBuffer(const std::int16_t* samples, std::uint64_t count, std::uint32_t channels) = 0;
  // Nanoseconds of audio queued ahead of the listener; -1 when unknown.
  virtual std::int64_t GetQueuedLatency() const { return -1; }
};

class IHardwareDeviceDriver {
 public:
  virtual ~IHardwareDeviceDriver() = default;
  virtual std::unique_ptr<IHardwareDevice> OpenDevice(std::uint32_t rate, std::uint32_t channels) = 0;
  virtual bool IsChannelCountSupported(std::uint32_t) const { return false; }
};

// Plays through the process-wide host sink; `[audio] channels` = 6 asks for
// six channels, anything else two.
class HostAudioDeviceDriver final : public IHardwareDeviceDriver {
 public:
  HostAudioDeviceDriver();
  std::unique_ptr<IHardwareDevice> OpenDevice(std::uint32_t rate, std::uint32_t channels) override;
  bool IsChannelCountSupported(std::uint32_t channels) const override;
  std::uint32_t channel_count() const { return channels_; }

 private:
  std::uint32_t channels_ = 2;
};

class HostAudioDevice final : public IHardwareDevice {
 public:
  HostAudioDevice(std::uint32_t rate, std::uint32_t channels) : rate_(rate), channels_(channels) {}
  void SetVolume(float volume) override { volume_ = volume; }
  float GetVolume() const override { return volume_; }
  std::uint32_t GetSampleRate() const override { return rate_; }
  std::uint32_t GetChannelCount() const override { return channels_; }
  void AppendBuffer(const std::int16_t* samples, std::uint64_t count, std::uint32_t channels) override;
  std::int64_t GetQueuedLatency() const override;

 private:
  std::uint32_t rate_;
  std::uint32_t channels_;
  float volume_ = 1.0f;
};

// Tests put a sink of their own in place of the process-wide one (null puts
// it back); either way the device state forgets the sink it had opened.
void set_host_device_sink_for_test(std::shared_ptr<audio::AudioSink> sink);

}  // namespace vexa::audren
