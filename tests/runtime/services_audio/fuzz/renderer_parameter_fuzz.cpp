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
#include <span>
#include <vector>

#include "kernel/region_map.h"
#include "platform/fault.h"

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

// An update of the renderer's own sizes whose section bodies are the
// fuzzer's bytes: every record of the pool, channel, voice, effect,
// splitter, mix and sink sections is hostile. Only the splitter magic and
// the mix record count are set, so that the sections are read at all.
void fuzz_update(vexa::audren::AudioRenderSystem& system, const vexa::audren::AudioRendererParameter& p,
                 const std::uint8_t* data, std::size_t size) {
  const std::int32_t r = vexa::audren::revision_number(p.revision);
  const std::uint64_t mixes = std::uint64_t{p.sub_mix_count} + 1;
  const std::uint64_t pools = system.memory_pool_count() * 32ull, channels = p.voice_count * 112ull,
                      voices = p.voice_count * (r >= 15 ? 392ull : 368ull), effects = p.effect_count * 192ull,
                      splitter = r >= 2 ? 512 : 0, mix = (r >= 7 ? 32 : 0) + mixes * 2352,
                      sinks = p.sink_count * 320ull;
  const std::uint64_t body = 16 + pools + channels + voices + effects + splitter + mix + sinks + 16;
  if (body > (1u << 20)) return;
  std::vector<std::uint8_t> input(64 + body, 0);
  for (std::size_t i = 0; i < size && 64 + 16 + i < input.size() - 16; ++i) input[64 + 16 + i] = data[i];
  auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(input.data() + at, &v, 4); };
  put(0x00, p.revision);
  put(0x04, 16);
  put(0x08, static_cast<std::uint32_t>(pools));
  put(0x0C, static_cast<std::uint32_t>(voices));
  put(0x10, static_cast<std::uint32_t>(channels));
  put(0x14, static_cast<std::uint32_t>(effects));
  put(0x18, static_cast<std::uint32_t>(mix));
  put(0x1C, static_cast<std::uint32_t>(sinks));
  put(0x20, 16);
  put(0x24, static_cast<std::uint32_t>(splitter));
  put(0x3C, static_cast<std::uint32_t>(input.size()));
  put(0x40, p.revision);
  const std::size_t splitter_at = 64 + 16 + pools + channels + voices + effects;
  if (splitter) put(splitter_at, 0x48444E53);  // "SNDH"
  if (r >= 7) put(splitter_at + splitter + 4, static_cast<std::uint32_t>(mixes));
  const std::uint64_t statuses = r >= 9 ? 144 : 16;
  std::vector<std::uint8_t> output(64 + 16 * (system.memory_pool_count() + p.voice_count) +
                                   statuses * p.effect_count + 32ull * p.sink_count + 16 + 176 + 16);
  const std::uint32_t result = system.update(output, {}, input);
  check(result == 0 || result == vexa::audren::kResultInvalidUpdate || result == vexa::audren::kResultMixOrder);
  // Truncated buffers never make the update read or write past them.
  const std::uint32_t truncated =
      system.update(std::span(output).first(output.size() / 2), {}, std::span(input).first(input.size() / 2));
  check(truncated == vexa::audren::kResultInvalidUpdate || truncated == vexa::audren::kResultMixOrder ||
        truncated == 0);
  // The graph the update left stays inside its tables.
  auto& mix_context = system.mix_context();
  for (std::uint32_t i = 0; i < mix_context.count(); ++i) check(mix_context.info(i).buffer_count <= 24);
  const auto& splitters = system.splitter_context();
  for (std::uint32_t i = 0; i < splitters.info_count(); ++i)
    for (std::int32_t d = 0; d < splitters.info(i)->destination_count && d < 64; ++d) splitters.GetDestination(*splitters.info(i), d);
  for (auto& e : system.effect_context().effects) e->UpdateForCommandGeneration();
  for (auto& k : system.sink_context().sinks) k->UpdateForCommandGeneration();
}

}  // namespace

// The fuzz binary has no guest address space: every range counts as mapped,
// so attach requests reach the pool table.
namespace vexa::mem {
bool range_mapped(std::uint64_t, std::uint64_t) { return true; }
bool range_mapped_writable(std::uint64_t, std::uint64_t) { return true; }
}  // namespace vexa::mem
namespace vexa::platform {
bool ensure_alt_stack() { return true; }
}  // namespace vexa::platform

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
    if (size > 76) fuzz_update(system, p, data + 76, size - 76);
    system.start();
    system.stop();
  }
  return 0;
}
