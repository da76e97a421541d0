#pragma once
// Renderer records and raw service calls for the audio renderer service
// tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/audio/audio_test_support.h"
#include "runtime/services_sys/services_test_support.h"
#include "services/audren/Server/audio_renderer_manager.h"

namespace vexa::services::test {

inline std::uint32_t rev(int n) { return 0x00564552u | static_cast<std::uint32_t>('0' + n) << 24; }

inline audren::AudioRendererParameter parameter(std::uint32_t s, std::uint32_t m, std::uint32_t sub, std::uint32_t v,
                                                std::uint32_t k, std::uint32_t e, std::uint32_t p, std::uint32_t si,
                                                std::uint32_t sd, std::uint32_t revision) {
  audren::AudioRendererParameter r;
  r.sample_rate = 48000;
  r.sample_count = s;
  r.mix_buffer_count = m;
  r.sub_mix_count = sub;
  r.voice_count = v;
  r.sink_count = k;
  r.effect_count = e;
  r.performance_frame_count = p;
  r.splitter_info_count = si;
  r.splitter_destination_count = sd;
  r.revision = revision;
  return r;
}

// The usual renderer of the tests: 240 samples, 24 mixes, 32 voices, REV8.
inline audren::AudioRendererParameter usual() { return parameter(240, 24, 0, 32, 1, 2, 0, 0, 0, rev(8)); }

using services::test::Call;

inline float f32_at(const Call& c, std::size_t at) {
  const std::uint32_t v = c.u32(at);
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

// OpenAudioRenderer (automatic) with `size` declared.
inline Call open_call(const audren::AudioRendererParameter& p, std::uint64_t size, std::uint64_t aruid = 7) {
  Call c;
  c.in_bytes(&p, sizeof p).in_u32(0).in_u64(size).in_u64(aruid);
  return c;
}

using LogCapture = audio::test::LogCapture;

}  // namespace vexa::services::test
