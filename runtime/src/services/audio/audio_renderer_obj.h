#pragma once
// "nn::audio::detail::IAudioRenderer": the game's handle on one open
// renderer.

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "ipc/service.h"
#include "services/audren/Server/audio_render_system.h"

namespace vexa::services {

// The buffers a RequestUpdate works on; an address of 0 means none.
struct UpdateBuffers {
  ipc::Buffer input;
  ipc::Buffer output;
  ipc::Buffer performance;
};

// Picks the input (A, else X), output (B, else C) and performance (second B,
// else second C) buffers; kResultRefused when the input or the output is
// missing.
std::uint32_t choose_update_buffers(const ipc::Request& request, UpdateBuffers& out);

class AudioRendererObj final : public ipc::Service {
 public:
  AudioRendererObj(std::shared_ptr<audren::AudioRendererManager> manager,
                   std::unique_ptr<audren::AudioRenderSystem> system);
  ~AudioRendererObj() override;
  void on_close() override;

 private:
  // Runs `fn` on the system; after the close there is none and the command
  // is refused.
  template <class Fn>
  std::uint32_t with_system(Fn&& fn);
  std::uint32_t request_update(ipc::Request& request);

  std::shared_mutex guard_;  // commands shared, the close exclusive
  std::shared_ptr<audren::AudioRendererManager> manager_;
  std::unique_ptr<audren::AudioRenderSystem> system_;
};

}  // namespace vexa::services
