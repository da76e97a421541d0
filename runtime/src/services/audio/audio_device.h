#pragma once
// "nn::audio::detail::IAudioDevice": the console's audio outputs as the game
// sees them (television when docked, the built-in speaker otherwise), their
// volumes and the device events. It never touches the host's devices.

#include <cstdint>
#include <memory>

namespace vexa::ipc {
class Service;
}

namespace vexa::services {

std::shared_ptr<ipc::Service> make_audio_device(std::uint32_t revision);

}  // namespace vexa::services
