// The audio device service object: output names, per-output volumes, the
// active output, channel count and device notifications.

#include "services/audio/audio_device.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "config/settings.h"
#include "ipc/service.h"
#include "kernel/guest_pointer.h"
#include "kernel/handle_table.h"
#include "services/audio/audren_service.h"
#include "title/title_config.h"

namespace vexa::services {
namespace {

constexpr std::size_t kNameSlot = 256;
constexpr std::array<const char*, 4> kDeviceNames{"AudioStereoJackOutput", "AudioBuiltInSpeakerOutput",
                                                  "AudioTvOutput", "AudioUsbDeviceOutput"};
constexpr int kUsbDevice = 3;

class AudioDeviceService final : public ipc::Service {
 public:
  explicit AudioDeviceService(std::uint32_t revision) : ipc::Service("nn::audio::detail::IAudioDevice"), revision_(revision) {}
  std::uint32_t revision() const { return revision_; }
  void on_close() override {
    std::map<std::uint64_t, std::shared_ptr<kernel::EventState>> dropped;
    auto& state = audio_state();
    std::lock_guard lock(state.lock);
    dropped.swap(notifications);
  }
  // Under the audio lock.
  std::map<std::uint64_t, std::shared_ptr<kernel::EventState>> notifications;
  bool auto_tune = false;

 private:
  std::uint32_t revision_;
};

ipc::Buffer name_input(const ipc::Request& request) {
  if (!request.a_buffers.empty() && request.a_buffers[0].address != 0) return request.a_buffers[0];
  if (!request.x_buffers.empty()) return request.x_buffers[0];
  return {};
}

ipc::Buffer output_buffer(const ipc::Request& request) {
  if (!request.b_buffers.empty() && request.b_buffers[0].address != 0) return request.b_buffers[0];
  if (!request.c_buffers.empty()) return request.c_buffers[0];
  return {};
}

int device_index(const ipc::Request& request) {
  const ipc::Buffer in = name_input(request);
  if (in.address == 0 || in.size == 0) return -1;
  const std::uint64_t n = in.size < kNameSlot ? in.size : kNameSlot;
  if (!mem::guest_range_ok(in.address, n)) return -1;
  char text[kNameSlot + 1] = {};
  std::memcpy(text, reinterpret_cast<const void*>(in.address), n);
  for (std::size_t i = 0; i < kDeviceNames.size(); ++i)
    if (std::strcmp(text, kDeviceNames[i]) == 0) return static_cast<int>(i);
  return -1;
}

// One 256-byte name slot; false when the guest range cannot take it.
bool write_slot(std::uint64_t address, const char* name) {
  if (!mem::guest_range_writable(address, kNameSlot)) return false;
  char slot[kNameSlot] = {};
  std::strncpy(slot, name, kNameSlot - 1);
  std::memcpy(reinterpret_cast<void*>(address), slot, kNameSlot);
  return true;
}

std::uint32_t list_names(ipc::Request& request, ipc::Response& response) {
  const ipc::Buffer out = output_buffer(request);
  const std::uint64_t capacity = out.address == 0 ? 0 : out.size / kNameSlot;
  std::uint32_t written = 0;
  for (int i = 0; i < static_cast<int>(kDeviceNames.size()) && written < capacity; ++i) {
    if (i == kUsbDevice) continue;
    if (!write_slot(out.address + kNameSlot * written, kDeviceNames[static_cast<std::size_t>(i)])) break;
    ++written;
  }
  response.push_u32(written);
  return 0;
}

std::uint32_t set_volume(ipc::Request& request, ipc::Response&) {
  const int index = device_index(request);
  if (index < 0) return 0;
  float volume = 0.0f;
  if (request.size >= 4) {
    const std::uint32_t bits = request.u32(0);
    std::memcpy(&volume, &bits, 4);
  }
  auto& state = audio_state();
  std::lock_guard lock(state.lock);
  state.output_volumes[static_cast<std::size_t>(index)] = volume;
  return 0;
}

std::uint32_t get_volume(ipc::Request& request, ipc::Response& response) {
  const int index = device_index(request);
  float volume = 0.0f;
  if (index >= 0) {
    auto& state = audio_state();
    std::lock_guard lock(state.lock);
    volume = state.output_volumes[static_cast<std::size_t>(index)];
  }
  std::uint32_t bits;
  std::memcpy(&bits, &volume, 4);
  response.push_u32(bits);
  return 0;
}

std::uint32_t active_name(ipc::Request& request, ipc::Response&) {
  const ipc::Buffer out = output_buffer(request);
  if (out.address == 0 || out.size < kNameSlot) return 0;
  const title::TitleConfig* config = title::config();
  write_slot(out.address, config && !config->docked ? "AudioBuiltInSpeakerOutput" : "AudioTvOutput");
  return 0;
}

std::uint32_t query_event(std::size_t kind, ipc::Response& response) {
  auto& state = audio_state();
  std::shared_ptr<kernel::EventState> event;
  {
    std::lock_guard lock(state.lock);
    auto& slot = state.device_events[kind];
    if (!slot) slot = kernel::make_event_state(false);
    event = slot;
  }
  response.copy_handles.push_back(kernel::make_event(std::move(event)));
  return 0;
}

std::uint64_t notification_key(const ipc::Request& request, bool input) {
  const std::uint64_t v = request.size >= 8 ? request.u64(0) : 0;
  return input ? v ^ (1ull << 63) : v;
}

std::uint32_t acquire(AudioDeviceService& self, ipc::Request& request, ipc::Response& response, bool input) {
  const std::uint64_t key = notification_key(request, input);
  auto& state = audio_state();
  std::shared_ptr<kernel::EventState> event;
  {
    std::lock_guard lock(state.lock);
    auto& slot = self.notifications[key];
    if (!slot) slot = kernel::make_event_state(false);
    event = slot;
  }
  response.copy_handles.push_back(kernel::make_event(std::move(event)));
  return 0;
}

std::uint32_t release(AudioDeviceService& self, ipc::Request& request, bool input) {
  const std::uint64_t key = notification_key(request, input);
  std::shared_ptr<kernel::EventState> dropped;  // let go of outside the lock
  auto& state = audio_state();
  std::lock_guard lock(state.lock);
  auto it = self.notifications.find(key);
  if (it != self.notifications.end()) {
    dropped = std::move(it->second);
    self.notifications.erase(it);
  }
  return 0;
}

}  // namespace

std::shared_ptr<ipc::Service> make_audio_device(std::uint32_t revision) {
  auto service = std::make_shared<AudioDeviceService>(revision);
  AudioDeviceService* self = service.get();  // the handlers live in the object
  auto& s = *service;
  s.add_command(0, "ListAudioDeviceName", list_names);
  s.add_command(1, "SetAudioDeviceOutputVolume", set_volume);
  s.add_command(2, "GetAudioDeviceOutputVolume", get_volume);
  s.add_command(3, "GetActiveAudioDeviceName", active_name);
  s.add_command(4, "QueryAudioDeviceSystemEvent", [](ipc::Request&, ipc::Response& rs) { return query_event(0, rs); });
  s.add_command(5, "GetActiveChannelCount", [](ipc::Request&, ipc::Response& rs) {
    rs.push_u32(config::get_int("audio", "channels", 2) == 6 ? 6u : 2u);
    return 0u;
  });
  s.add_command(6, "ListAudioDeviceNameAuto", list_names);
  s.add_command(7, "SetAudioDeviceOutputVolumeAuto", set_volume);
  s.add_command(8, "GetAudioDeviceOutputVolumeAuto", get_volume);
  s.add_command(10, "GetActiveAudioDeviceNameAuto", active_name);
  s.add_command(11, "QueryAudioDeviceInputEvent", [](ipc::Request&, ipc::Response& rs) { return query_event(1, rs); });
  s.add_command(12, "QueryAudioDeviceOutputEvent", [](ipc::Request&, ipc::Response& rs) { return query_event(2, rs); });
  s.add_command(13, "GetActiveAudioOutputDeviceName", active_name);
  s.add_command(14, "ListAudioOutputDeviceName", list_names);
  s.add_command(15, "AcquireAudioInputDeviceNotification",
                [self](ipc::Request& rq, ipc::Response& rs) { return acquire(*self, rq, rs, true); });
  s.add_command(16, "ReleaseAudioInputDeviceNotification",
                [self](ipc::Request& rq, ipc::Response&) { return release(*self, rq, true); });
  s.add_command(17, "AcquireAudioOutputDeviceNotification",
                [self](ipc::Request& rq, ipc::Response& rs) { return acquire(*self, rq, rs, false); });
  s.add_command(18, "ReleaseAudioOutputDeviceNotification",
                [self](ipc::Request& rq, ipc::Response&) { return release(*self, rq, false); });
  s.add_command(19, "SetAudioDeviceOutputVolumeAutoTuneEnabled", [self](ipc::Request& rq, ipc::Response&) {
    self->auto_tune = rq.size >= 1 && rq.data[0] != 0;
    return 0u;
  });
  s.add_command(20, "IsAudioDeviceOutputVolumeAutoTuneEnabled", [self](ipc::Request&, ipc::Response& rs) {
    const std::uint8_t flag = self->auto_tune ? 1 : 0;
    rs.push_bytes(&flag, 1);
    return 0u;
  });
  s.add_command(21, "IsActiveOutputDeviceEstimatedLowLatency", [](ipc::Request&, ipc::Response& rs) {
    const std::uint8_t flag = 0;
    rs.push_bytes(&flag, 1);
    return 0u;
  });
  return service;
}

}  // namespace vexa::services
