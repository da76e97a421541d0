#pragma once
// The audio services the game opens renderers through: "aud:u" and
// "audren:u", and the process-wide state they share.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kernel/handle_table.h"
#include "services/audren/Server/audio_renderer_manager.h"

namespace vexa::ipc {
class Service;
}

namespace vexa::audren {
class HostAudioDeviceDriver;
}

namespace vexa::services {

// A renderer's event: the kernel event state that the guest's handles share.
class SessionEvent final : public audren::IWritableEvent {
 public:
  SessionEvent() : state_(kernel::make_event_state(false)) {}
  void Signal() override { kernel::signal_event(*state_); }
  void Clear() override { kernel::clear_event(*state_); }
  const std::shared_ptr<kernel::EventState>& state() const { return state_; }

 private:
  std::shared_ptr<kernel::EventState> state_;
};

struct AudioServiceState {
  std::mutex lock;  // the audio lock: opens, closes and resets of renderers
  std::shared_ptr<audren::HostAudioDeviceDriver> driver;
  std::array<std::shared_ptr<SessionEvent>, 4> events;
  std::shared_ptr<audren::AudioRendererManager> manager;
  // The audio device service's events and output volumes.
  std::array<std::shared_ptr<kernel::EventState>, 3> device_events;
  std::array<float, 4> output_volumes{1.0f, 1.0f, 1.0f, 1.0f};
};

AudioServiceState& audio_state();

std::shared_ptr<ipc::Service> make_aud_user();
std::shared_ptr<ipc::Service> make_audren();

}  // namespace vexa::services
