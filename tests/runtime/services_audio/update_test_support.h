#pragma once
// A renderer over a host work buffer and the test's own writer of the
// update format, shared by the update tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "audren_test_support.h"
#include "services/audren/Dsp/audio_processor.h"
#include "services/audren/Server/audio_render_system.h"

namespace vexa::audren::update_test {

using services::test::parameter;
using services::test::rev;

struct Renderer {
  AudioRendererManager manager;
  std::int32_t id;
  AudioRenderSystem system;
  AudioRendererParameter p;
  explicit Renderer(AudioRendererParameter param)
      : id(manager.acquire_renderer_id()), system(manager, nullptr, id), p(param) {
    const std::uint64_t size = work_buffer_size(p);
    EXPECT_EQ(initialize_renderer_system(system, p, 0, std::make_unique<std::uint8_t[]>(size), size, 0, size, id, 0),
              0u);
  }
  std::int32_t r() const { return revision_number(p.revision); }
};

// One voice record in the test's terms.
struct Voice {
  std::uint8_t in_use = 1, is_new = 0, play_state = 0, format = 2;
  std::uint32_t channels = 1;
  std::int32_t resource_ids[6] = {0, 0, 0, 0, 0, 0};
  std::uint64_t wave_address[4] = {};
  std::uint64_t wave_size[4] = {};
  std::uint32_t wave_end[4] = {};
  std::int32_t splitter = 5;
  std::uint8_t flush = 0;
  std::uint16_t flags = 0;
};

struct Pool {
  std::uint64_t address = 0, size = 0;
  std::uint32_t state = 0;
};

// Writes an update of the renderer's own sizes.
struct UpdateBuilder {
  const Renderer& renderer;
  std::vector<Pool> pools;
  std::vector<Voice> voices;
  std::uint32_t behaviour_word = 0, behaviour_size = 16;
  std::uint64_t flags = 0;
  std::int64_t total_delta = 0;
  // Records of the graph sections; slots not given are zero (unused).
  std::vector<std::vector<std::uint8_t>> effects;  // 192 bytes each
  std::vector<std::uint8_t> splitter;              // the raw section, from revision 2
  std::vector<std::vector<std::uint8_t>> mixes;    // 2352 bytes each
  std::vector<std::vector<std::uint8_t>> sinks;    // 320 bytes each
  std::int64_t mix_size_delta = 0;

  explicit UpdateBuilder(const Renderer& r) : renderer(r), behaviour_word(r.p.revision) {}

  static void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); }
  static void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) { std::memcpy(&b[at], &v, 8); }

  std::vector<std::uint8_t> build() const {
    const std::int32_t r = renderer.r();
    const std::uint32_t v = renderer.p.voice_count;
    const std::uint64_t pool_count = renderer.system.memory_pool_count();
    const std::uint64_t record = r >= 15 ? 392 : 368, shift = r >= 15 ? 24 : 0;
    std::vector<std::uint8_t> b(64 + 16);
    put32(b, 0x00, renderer.p.revision);
    put32(b, 0x04, behaviour_size);
    put32(b, 0x08, static_cast<std::uint32_t>(pool_count * 32));
    put32(b, 0x0C, static_cast<std::uint32_t>(v * record));
    put32(b, 0x10, v * 112);
    put32(b, 0x20, 16);
    put32(b, 0x40, behaviour_word);
    put64(b, 0x48, flags);
    std::size_t at = b.size();
    b.resize(b.size() + pool_count * 32);
    for (std::size_t i = 0; i < pools.size() && i < pool_count; ++i) {
      put64(b, at + i * 32, pools[i].address);
      put64(b, at + i * 32 + 8, pools[i].size);
      put32(b, at + i * 32 + 16, pools[i].state);
    }
    at = b.size();
    b.resize(b.size() + v * 112);
    for (std::uint32_t i = 0; i < v; ++i) put32(b, at + i * 112, i);
    at = b.size();
    b.resize(b.size() + v * record);
    for (std::size_t i = 0; i < voices.size() && i < v; ++i) {
      const Voice& x = voices[i];
      const std::size_t o = at + i * record;
      put32(b, o, static_cast<std::uint32_t>(i));
      b[o + 8] = x.is_new;
      b[o + 9] = x.in_use;
      b[o + 10] = x.play_state;
      b[o + 11] = x.format;
      put32(b, o + 0x0C, 48000);
      put32(b, o + 0x18, x.channels);
      put32(b, o + 0x5C + shift, static_cast<std::uint32_t>(x.splitter));
      for (int w = 0; w < 4; ++w) {
        const std::size_t wb = o + 0x60 + shift + 56 * w;
        put64(b, wb, x.wave_address[w]);
        put64(b, wb + 8, x.wave_size[w]);
        put32(b, wb + 0x14, x.wave_end[w]);
        b[wb + 0x1A] = x.wave_address[w] == 0;  // empty slots count as sent before
      }
      std::memcpy(&b[o + 0x140 + shift], x.resource_ids, 24);
      b[o + 0x159 + shift] = x.flush;
      std::memcpy(&b[o + 0x15C + shift], &x.flags, 2);
    }
    const std::size_t effect_count = renderer.p.effect_count, sink_count = renderer.p.sink_count;
    const std::size_t mix_count = renderer.p.sub_mix_count + 1;
    at = b.size();
    b.resize(b.size() + effect_count * 192);
    put32(b, 0x14, static_cast<std::uint32_t>(effect_count * 192));
    for (std::size_t i = 0; i < effects.size() && i < effect_count; ++i)
      std::memcpy(&b[at + i * 192], effects[i].data(), std::min<std::size_t>(192, effects[i].size()));
    if (r >= 2) {
      b.insert(b.end(), splitter.begin(), splitter.end());
      put32(b, 0x24, static_cast<std::uint32_t>(splitter.size()));
    }
    at = b.size();
    std::size_t records = mix_count;
    if (r >= 7) {
      records = mixes.size();
      b.resize(b.size() + 32);
      put32(b, at + 4, static_cast<std::uint32_t>(records));
    }
    const std::size_t mix_at = b.size();
    b.resize(b.size() + records * 2352);
    for (std::size_t i = 0; i < mixes.size() && i < records; ++i)
      std::memcpy(&b[mix_at + i * 2352], mixes[i].data(), std::min<std::size_t>(2352, mixes[i].size()));
    put32(b, 0x18, static_cast<std::uint32_t>(static_cast<std::int64_t>(b.size() - at) + mix_size_delta));
    at = b.size();
    b.resize(b.size() + sink_count * 320);
    put32(b, 0x1C, static_cast<std::uint32_t>(sink_count * 320));
    for (std::size_t i = 0; i < sinks.size() && i < sink_count; ++i)
      std::memcpy(&b[at + i * 320], sinks[i].data(), std::min<std::size_t>(320, sinks[i].size()));
    b.resize(b.size() + 16);  // performance
    put32(b, 0x3C, static_cast<std::uint32_t>(static_cast<std::int64_t>(b.size()) + total_delta));
    return b;
  }
};

struct Result {
  std::uint32_t code;
  std::vector<std::uint8_t> out;
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v;
    std::memcpy(&v, &out[at], 4);
    return v;
  }
  std::uint64_t u64(std::size_t at) const {
    std::uint64_t v;
    std::memcpy(&v, &out[at], 8);
    return v;
  }
};

inline Result run(Renderer& r, const UpdateBuilder& b, std::size_t out_size = 0x4000) {
  Result res{0, std::vector<std::uint8_t>(out_size, 0xCD)};
  const auto in = b.build();
  res.code = r.system.update(res.out, {}, in);
  return res;
}

// Offsets in the output of the renderers below.
inline std::size_t pool_status(const Renderer& r, std::size_t i) { (void)r; return 64 + 16 * i; }
inline std::size_t voice_status(const Renderer& r, std::size_t i) { return 64 + 16 * r.system.memory_pool_count() + 16 * i; }
inline std::size_t effect_status(const Renderer& r, std::size_t i) {
  return 64 + 16 * r.system.memory_pool_count() + 16 * r.p.voice_count + (r.r() >= 9 ? 144 : 16) * i;
}
inline std::size_t sink_status(const Renderer& r, std::size_t i) { return effect_status(r, r.p.effect_count) + 32 * i; }
inline std::size_t error_info(const Renderer& r) { return sink_status(r, r.p.sink_count) + 16; }

inline AudioRendererParameter small(int revision) { return parameter(240, 2, 0, 4, 1, 0, 0, 0, 0, rev(revision)); }

}  // namespace vexa::audren::update_test
