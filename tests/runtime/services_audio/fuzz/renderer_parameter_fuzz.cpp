// libFuzzer target for what the game hands an audio renderer: the parameter
// record and the declared work-buffer size go through the size computation,
// the layout and the initialisation over a host buffer; the renderer's
// settings take the game's raw words.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/log.h"
#include "services/audren/Server/audio_render_system.h"
#include "services/audren/Server/behaviour_info.h"

namespace {

// Buffers the fuzzer initialises stay small so that iterations stay fast.
constexpr std::uint64_t kBufferLimit = 4ull << 20;

std::uint64_t word64(const std::uint8_t* data, std::size_t size, std::size_t at) {
  std::uint64_t v = 0;
  if (at < size) std::memcpy(&v, data + at, std::min<std::size_t>(8, size - at));
  return v;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::log::Options o;
  o.path = "";
  o.echo_stderr = false;
  o.level = vexa::log::kError;
  vexa::log::init(o);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexa::audren;
  const AudioRendererParameter p = read_parameter(data, size);
  const std::uint64_t declared = word64(data, size, 52);
  const std::uint64_t capacity = word64(data, size, 60);
  const std::uint64_t limit = word64(data, size, 68);
  const std::uint64_t required = work_buffer_size(p);

  WorkBufferLayout layout;
  if (plan_work_buffer(p, capacity, layout) == 0) check(layout.end <= capacity);
  if (revision_supported(p.revision) && plan_work_buffer(p, required, layout) == 0) check(layout.end <= required);

  AudioRendererManager manager;
  const std::int32_t id = manager.acquire_renderer_id();
  AudioRenderSystem system(manager, nullptr, id);
  std::unique_ptr<std::uint8_t[]> buffer;
  std::uint64_t buffer_size = 0;
  if (required <= kBufferLimit && required <= declared) {
    buffer = std::make_unique<std::uint8_t[]>(required);
    buffer_size = required;
  }
  const std::uint32_t result =
      initialize_renderer_system(system, p, 0, std::move(buffer), buffer_size, declared, declared, id, 0);
  check(result == 0 || result == kResultWorkBuffer || result == kResultRevision);
  if (result == 0) {
    check(system.layout().end <= buffer_size);
    system.set_rendering_time_limit(static_cast<std::uint32_t>(limit));
    check(system.frame_budget() >= 0);
    float drop;
    const auto bits = static_cast<std::uint32_t>(limit >> 32);
    std::memcpy(&drop, &bits, 4);
    system.set_voice_drop_parameter(drop);
    check(system.voice_drop_parameter() >= 0.0f && system.voice_drop_parameter() <= 4.0f);
    system.start();
    system.stop();
  }
  return 0;
}
