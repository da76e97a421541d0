// The game's update: framing, memory pools and voices, with inputs built by
// the test's own writer of the update format.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "audren_test_support.h"
#include "update_test_support.h"
#include "services/audren/Dsp/audio_processor.h"
#include "services/audren/Server/audio_render_system.h"

namespace vexa::audren {
namespace {

using services::test::parameter;
using services::test::rev;
using namespace update_test;


TEST(UpdateFraming, RevisionAndBehaviourChecks) {
  Renderer five(small(5)), six(small(6));
  UpdateBuilder ok(five);
  EXPECT_EQ(run(five, ok).code, 0u);

  // The REV5 word to a REV6 renderer: nothing after the behaviour step.
  UpdateBuilder mismatch(six);
  mismatch.behaviour_word = rev(5);
  mismatch.voices = {Voice{}};
  const Result bad = run(six, mismatch);
  EXPECT_EQ(bad.code, kResultInvalidUpdate);
  EXPECT_EQ(six.system.voice_info(0).in_use, 0);
  EXPECT_EQ(bad.u32(0x00), rev(6));
  EXPECT_EQ(bad.u32(0x3C), 64u);
  EXPECT_EQ(bad.out[0x100], 0);  // zero-filled, not what it held

  UpdateBuilder big_behaviour(five);
  big_behaviour.behaviour_size = 32;
  EXPECT_EQ(run(five, big_behaviour).code, kResultInvalidUpdate);

  UpdateBuilder unsupported(five);
  unsupported.behaviour_word = rev(5) + (1u << 28);  // "REV" + 'U'
  EXPECT_EQ(run(five, unsupported).code, kResultInvalidUpdate);
}

TEST(UpdateFraming, ConsumedSizeMismatchIsReported) {
  Renderer r(small(5));
  UpdateBuilder b(r);
  b.total_delta = 1;
  const std::size_t n = b.build().size();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(r, b).code, kResultInvalidUpdate);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Consumed input size mismatch (got " + std::to_string(n) + " expected " +
                     std::to_string(n + 1) + ")"),
            std::string::npos)
      << err;
}

TEST(UpdateFraming, OutputHeaderBySectionAndRevision) {
  for (int revision : {4, 5, 15}) {
    Renderer r(small(revision));
    UpdateBuilder b(r);
    const Result res = run(r, b);
    ASSERT_EQ(res.code, 0u) << revision;
    const std::uint32_t pools = static_cast<std::uint32_t>(r.system.memory_pool_count() * 16);
    EXPECT_EQ(res.u32(0x00), rev(revision));
    EXPECT_EQ(res.u32(0x04), 176u);
    EXPECT_EQ(res.u32(0x08), pools);
    EXPECT_EQ(res.u32(0x0C), 4u * 16);
    EXPECT_EQ(res.u32(0x20), 16u);
    EXPECT_EQ(res.u32(0x28), revision >= 5 ? 16u : 0u);
    EXPECT_EQ(res.u32(0x1C), 32u);
    EXPECT_EQ(res.u32(0x3C), 64 + pools + 64 + 32 + 16 + 176 + (revision >= 5 ? 16u : 0u));
    if (revision >= 5) {
      r.system.start();
      r.system.send_command_to_dsp();
      r.manager.processor().DropCommandList(r.id);
      r.system.send_command_to_dsp();
      const Result after = run(r, b);
      EXPECT_EQ(after.u64(error_info(r) + 176), 2u);  // frames since start
      r.system.start();
      EXPECT_EQ(run(r, b).u64(error_info(r) + 176), 0u);
    }
  }
}

TEST(UpdateFraming, ErrorListKeepsTenAndOldSlotsStayVisible) {
  Renderer r(small(5));
  UpdateBuilder b(r);
  for (int v = 0; v < 3; ++v) {
    Voice x;
    x.resource_ids[0] = v;
    for (int w = 0; w < 4; ++w) {
      x.wave_address[w] = 0x100000ull * (v + 1) + 0x1000ull * w;  // in no pool
      x.wave_size[w] = 0x100;
    }
    b.voices.push_back(x);
  }
  const Result res = run(r, b);
  ASSERT_EQ(res.code, 0u);
  const std::size_t e = error_info(r);
  EXPECT_EQ(res.u32(e + 0xA0), 10u);
  EXPECT_EQ(res.u32(e), kResultUnmappedAddress);
  EXPECT_EQ(res.u64(e + 8), 0x100000u);
  EXPECT_EQ(res.u64(e + 9 * 16 + 8), 0x300000u + 0x1000u);  // the last two are lost

  UpdateBuilder clean(r);
  const Result next = run(r, clean);
  ASSERT_EQ(next.code, 0u);
  EXPECT_EQ(next.u32(e + 0xA0), 0u);
  EXPECT_EQ(next.u32(e + 2 * 16), kResultUnmappedAddress);
  EXPECT_EQ(next.u64(e + 8), 0x100000u);
}

TEST(UpdateFraming, ShortBuffersFailWithoutReadingOrWritingPastThem) {
  Renderer r(small(5));
  UpdateBuilder b(r);
  const auto in = b.build();
  std::vector<std::uint8_t> out(0x4000);
  for (std::size_t n : {std::size_t{0}, std::size_t{63}, std::size_t{100}, in.size() - 1}) {
    std::vector<std::uint8_t> cut(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(r.system.update(out, {}, cut), kResultInvalidUpdate) << n;
  }
  for (std::size_t n : {std::size_t{0}, std::size_t{64}, std::size_t{200}}) {
    std::vector<std::uint8_t> small_out(n);
    EXPECT_EQ(r.system.update(small_out, {}, in), kResultInvalidUpdate) << n;
  }
}

// Pools over real pages at the addresses the game would use.
struct PoolFixture : ::testing::Test {
  void* mapping = MAP_FAILED;
  void SetUp() override {
    mapping = mmap(reinterpret_cast<void*>(0x10000), 0x10000, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (mapping != reinterpret_cast<void*>(0x10000)) {
      if (mapping != MAP_FAILED) munmap(mapping, 0x10000);
      mapping = MAP_FAILED;
      GTEST_SKIP() << "0x10000 is not free in this process";
    }
  }
  void TearDown() override {
    if (mapping != MAP_FAILED) munmap(mapping, 0x10000);
  }
};

TEST_F(PoolFixture, AttachAndDetach) {
  Renderer r(small(5));
  UpdateBuilder attach(r);
  attach.pools = {{0x10000, 0x4000, kPoolRequestAttach}, {0x18000, 0x1000, 5}, {0x18000, 0x1000, 0}};
  Result res = run(r, attach);
  ASSERT_EQ(res.code, 0u);
  EXPECT_EQ(res.u32(pool_status(r, 0)), 5u);
  EXPECT_EQ(res.u32(pool_status(r, 1)), 0u);
  EXPECT_EQ(res.u32(pool_status(r, 2)), 0u);
  EXPECT_EQ(r.system.memory_pools()[0].dsp_address, 0x10000u);
  EXPECT_EQ(r.system.memory_pools()[1].address, 0u);

  UpdateBuilder partial(r);
  partial.pools = {{0x10000, 0x2000, kPoolRequestDetach}};
  EXPECT_EQ(run(r, partial).code, kResultInvalidUpdate);

  // A pool the last frame used stays.
  r.system.memory_pools()[0].used = 1;
  UpdateBuilder detach(r);
  detach.pools = {{0x10000, 0x4000, kPoolRequestDetach}};
  ::testing::internal::CaptureStderr();
  res = run(r, detach);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unmap of memory pool (address: 0x10000, size 0x4000) failed!\n");
  EXPECT_EQ(res.code, 0u);
  EXPECT_EQ(res.u32(pool_status(r, 0)), 0u);
  EXPECT_EQ(r.system.memory_pools()[0].size, 0x4000u);

  r.system.memory_pools()[0].used = 0;
  res = run(r, detach);
  EXPECT_EQ(res.code, 0u);
  EXPECT_EQ(res.u32(pool_status(r, 0)), 3u);
  const MemoryPoolInfo& pool = r.system.memory_pools()[0];
  EXPECT_EQ(pool.address | pool.dsp_address | pool.size, 0u);
}

TEST_F(PoolFixture, BadRequestsStopTheUpdateAfterEarlierStatuses) {
  ASSERT_EQ(munmap(reinterpret_cast<void*>(0x1F000), 0x1000), 0);
  Renderer r(small(5));
  struct Case {
    Pool bad;
  } cases[] = {{{0x12000, 0x1800, kPoolRequestAttach}}, {{0x12800, 0x1000, kPoolRequestAttach}},
               {{0, 0x1000, kPoolRequestAttach}},       {{0x12000, 0, kPoolRequestDetach}},
               {{0x1F000, 0x1000, kPoolRequestAttach}}};  // unmapped below
  for (const Case& c : cases) {
    UpdateBuilder b(r);
    b.pools = {{0x10000, 0x4000, kPoolRequestAttach}, c.bad, {0x14000, 0x1000, kPoolRequestAttach}};
    const Result res = run(r, b);
    EXPECT_EQ(res.code, kResultInvalidUpdate) << std::hex << c.bad.address;
    EXPECT_EQ(res.u32(pool_status(r, 0)), 5u);
    EXPECT_EQ(res.u32(pool_status(r, 2)), 0u);
    EXPECT_EQ(r.system.memory_pools()[2].address, 0u);
  }
}

TEST_F(PoolFixture, AttachOverAnInaccessiblePageIsRefused) {
  ASSERT_EQ(mprotect(reinterpret_cast<void*>(0x13000), 0x1000, PROT_NONE), 0);
  Renderer r(small(5));
  UpdateBuilder b(r);
  b.pools = {{0x10000, 0x4000, kPoolRequestAttach}};
  EXPECT_EQ(run(r, b).code, kResultInvalidUpdate);
  EXPECT_EQ(r.system.memory_pools()[0].address, 0u);
  b.pools = {{0x10000, 0x3000, kPoolRequestAttach}};
  EXPECT_EQ(run(r, b).code, 0u);
}

TEST(PoolMapper, ResolvesOnlyWholeRangesInsideAPool) {
  MemoryPoolInfo pools[2] = {{0, 0, 0, 0, 0}, {0x10000, 0x10000, 0x4000, 0, 0}};
  struct Case {
    std::uint64_t address, size;
    bool force;
    std::uint32_t code;
    bool mapped;
    std::uint64_t reference;
  } cases[] = {
      {0x13000, 0x2000, false, 0x5499, false, 0},        // ends 0x1000 past the pool
      {0x13000, 0x1000, false, 0, true, 0x13000},        // ends at the pool's end
      {0x13000, 0x1001, false, 0x5499, false, 0},
      {0x10000, 0x4000, false, 0, true, 0x10000},
      {0x0, 0x10, true, 0x5499, true, 0},                 // forced address 0 translates to 0
      {0x50000, 0x10, true, 0x5499, true, 0x50000},
      {0xFFFFFFFFFFFFF000ull, 0x2000, false, 0x5499, false, 0},  // would wrap
  };
  for (const Case& c : cases) {
    PoolMapper mapper(0, pools, c.force);
    AddressInfo info;
    bool mapped = !c.mapped;
    const ErrorInfo e = mapper.Attach(info, c.address, c.size, mapped);
    EXPECT_EQ(e.code, c.code) << std::hex << c.address << "/" << c.size;
    if (c.code) {
      EXPECT_EQ(e.extra, c.address);
    }
    EXPECT_EQ(mapped, c.mapped) << std::hex << c.address;
    EXPECT_EQ(info.GetReference(true), c.reference) << std::hex << c.address;
  }
  EXPECT_EQ(pools[1].used, 1);
}

TEST(PoolMapper, TheIssueBufferSizes) {
  MemoryPoolInfo pool{0x10000, 0x10000, 0x4000, 0, 0};
  PoolMapper mapper(0, std::span(&pool, 1), false);
  AddressInfo info;
  bool mapped = false;
  // 0x13000 + 0x1000 is the pool's end; the brief's 0x2000 variant overruns
  // a 0x4000 pool, so the pool here is 0x5000 to end exactly there.
  pool.size = 0x5000;
  EXPECT_EQ(mapper.Attach(info, 0x13000, 0x2000, mapped).code, 0u);
  EXPECT_TRUE(mapped);
  const ErrorInfo e = mapper.Attach(info, 0x13000, 0x2001, mapped);
  EXPECT_EQ(e.code, kResultUnmappedAddress);
  EXPECT_EQ(e.extra, 0x13000u);
  PoolMapper forced(0, std::span(&pool, 1), true);
  const ErrorInfo z = forced.Attach(info, 0, 0x100, mapped);
  EXPECT_EQ(z.code, kResultUnmappedAddress);
  EXPECT_EQ(z.extra, 0u);
  EXPECT_TRUE(mapped);
}

TEST(Voices, SampleOffsetsAgainstTheBufferSize) {
  struct Case {
    std::uint8_t format;
    std::uint64_t size;
    std::uint32_t start, end;
    bool valid;
  } cases[] = {{2, 480, 0, 240, true},  {2, 480, 0, 241, false}, {2, 480, 241, 0, false},
               {5, 960, 0, 240, true},  {5, 960, 0, 241, false}, {6, 8, 0, 14, true},
               {6, 9, 0, 15, false},    {6, 10, 0, 15, true},    {6, 16, 0, 28, true},
               {1, 4096, 0, 1, false},  {0, 4096, 0, 0, false},  {2, 0, 0xFFFFFFFF, 0xFFFFFFFF, false}};
  for (const Case& c : cases) {
    WaveBufferRecord r{};
    r.size = c.size;
    r.start = c.start;
    r.end = c.end;
    EXPECT_EQ(VoiceInfo::IsSampleOffsetValid(r, c.format), c.valid)
        << int(c.format) << " " << c.size << " " << c.start << "-" << c.end;
  }
  const std::pair<std::int32_t, std::uint32_t> adpcm[] = {{14, 8}, {15, 10}, {16, 10}, {17, 11}, {28, 16}, {0, 0}};
  for (auto [samples, bytes] : adpcm) EXPECT_EQ(adpcm_bytes(samples), bytes) << samples;
}

TEST(Voices, PlayStatesRevisionsAndFilterForms) {
  MemoryPoolInfo none{};
  PoolMapper mapper(0, std::span(&none, 1), false);
  BehaviourInfo b5, b4, b1;
  b5.revision = rev(5);
  b4.revision = rev(4);
  b1.revision = rev(1);
  VoiceRecord r{};
  r.splitter_id = 3;
  r.flush_count = 2;
  r.flags = 3;
  VoiceInfo v;
  v.Reset();
  auto apply = [&](std::uint8_t state, const BehaviourInfo& b) {
    r.play_state = state;
    v.UpdateParameters(r, mapper, b);
    return v.play_state;
  };
  EXPECT_EQ(apply(1, b5), kPlayStopped);  // a stop on a stopped voice
  EXPECT_EQ(apply(2, b5), kPlayPaused);
  EXPECT_EQ(apply(1, b5), kPlayStopRequested);  // a stop on a paused voice
  EXPECT_EQ(v.previous_play_state, kPlayPaused);
  EXPECT_EQ(apply(0, b5), kPlayStarted);
  EXPECT_EQ(apply(7, b5), kPlayStarted);  // no rule: unchanged
  EXPECT_EQ(v.flush_count, 10);
  EXPECT_EQ(v.flags, 3);
  EXPECT_EQ(v.splitter_id, 3);
  const std::uint8_t flush = v.flush_count;
  apply(0, b4);
  EXPECT_EQ(v.flush_count, flush);
  EXPECT_EQ(v.flags, 0);
  apply(0, b1);
  EXPECT_EQ(v.splitter_id, -1);

  // Both record forms: the float form keeps bytes 1-3, the fixed one is Q14.
  std::vector<std::uint8_t> wide(392, 0), narrow(368, 0);
  wide[0x24] = 1;
  wide[0x25] = 0xAA;
  wide[0x26] = 0xBB;
  wide[0x27] = 0xCC;
  const float half = 0.5f;
  std::memcpy(&wide[0x28], &half, 4);
  narrow[0x24] = 1;
  narrow[0x25] = 0xAA;
  const std::int16_t q14_half = 8192;
  std::memcpy(&narrow[0x26], &q14_half, 2);
  const VoiceRecord w = read_voice_record(wide.data(), 15), n = read_voice_record(narrow.data(), 14);
  EXPECT_EQ(w.biquad[0].reserved[0], 0xAA);
  EXPECT_EQ(w.biquad[0].reserved[2], 0xCC);
  EXPECT_EQ(w.biquad[0].b[0], 0.5f);
  EXPECT_EQ(n.biquad[0].enable, 1);
  EXPECT_EQ(n.biquad[0].reserved[0], 0);
  EXPECT_EQ(n.biquad[0].b[0], 0.5f);
}

TEST_F(PoolFixture, VoicesThroughTheUpdate) {
  Renderer r(small(5));
  UpdateBuilder b(r);
  b.pools = {{0x10000, 0x4000, kPoolRequestAttach}};
  Voice good;
  good.wave_address[0] = 0x10000;
  good.wave_size[0] = 480;
  good.wave_end[0] = 240;
  Voice over = good;
  over.resource_ids[0] = 1;
  over.wave_end[0] = 241;
  Voice unused = good;
  unused.in_use = 0;
  unused.resource_ids[0] = 2;
  b.voices = {good, over, unused};
  // The info of voice 2 was in use before this update.
  r.system.voice_info(2).in_use = 1;
  r.system.voice_state_copy(0).played_sample_count = 1234;
  r.system.voice_state_copy(0).wave_buffers_consumed = 3;
  const Result res = run(r, b);
  ASSERT_EQ(res.code, 0u);
  VoiceInfo& v0 = r.system.voice_info(0);
  EXPECT_EQ(v0.wave_buffers[0].sent_to_dsp, 0);
  EXPECT_EQ(v0.wave_buffers[0].end, 240u);
  EXPECT_EQ(v0.wave_buffers[0].samples.GetReference(false), 0x10000u);
  EXPECT_EQ(v0.wave_buffer_unmapped, 0);
  EXPECT_EQ(res.u64(voice_status(r, 0)), 1234u);
  EXPECT_EQ(res.u32(voice_status(r, 0) + 8), 3u);
  EXPECT_EQ(r.system.voice_info(1).wave_buffers[0].end, 0u);  // slot unchanged
  const std::size_t e = error_info(r);
  EXPECT_EQ(res.u32(e + 0xA0), 1u);
  EXPECT_EQ(res.u32(e), kResultUnmappedAddress);
  EXPECT_EQ(res.u64(e + 8), 0x10000u);
  EXPECT_EQ(r.system.voice_info(2).in_use, 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(res.out[voice_status(r, 2) + i], 0) << i;

  // A new voice reports zeros until the generator has taken it.
  UpdateBuilder fresh(r);
  Voice x = good;
  x.is_new = 1;
  fresh.voices = {x};
  const Result first = run(r, fresh);
  EXPECT_EQ(first.u64(voice_status(r, 0)), 0u);
  fresh.voices[0].is_new = 0;
  EXPECT_EQ(run(r, fresh).u64(voice_status(r, 0)), 0u);
  EXPECT_EQ(r.system.voice_info(0).is_new, 1);
}

TEST(Voices, AdpcmLoopContextOutsideThePools) {
  MemoryPoolInfo pool{0x10000, 0x10000, 0x4000, 0, 0};
  BehaviourInfo b;
  b.revision = rev(2);
  WaveBufferRecord r{};
  r.address = 0x10000;
  r.size = 16;
  r.end = 28;
  r.context_address = 0x90000;
  r.context_size = 0x40;
  for (bool force : {false, true}) {
    PoolMapper mapper(0, std::span(&pool, 1), force);
    b.flags = force ? 1 : 0;
    VoiceInfo v;
    v.Reset();
    std::vector<ErrorInfo> errors;
    v.UpdateWaveBuffer(v.wave_buffers[0], r, 6, false, mapper, b, errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].extra, 0x90000u);
    EXPECT_EQ(v.wave_buffer_unmapped, force ? 0 : 1);
    r.address = 0x80000;  // now the samples miss too: two errors
    errors.clear();
    v.UpdateWaveBuffer(v.wave_buffers[1], r, 6, false, mapper, b, errors);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].extra, 0x80000u);
    EXPECT_EQ(errors[1].extra, 0x90000u);
    r.address = 0x10000;
  }
}

// Records no game should send: nothing outside the tables is touched (the
// sanitizer build checks that), no process ends, and the rest of the update
// still applies.
TEST(Voices, HostileRecordsAreContained) {
  Renderer r(small(5));
  std::vector<Voice> hostile(4);
  hostile[0].play_state = 0xFF;
  hostile[0].format = 1;
  hostile[0].wave_size[0] = 0x100;
  hostile[0].wave_address[0] = 0x1234;
  hostile[1].channels = 0;
  hostile[2].channels = 7;
  for (int c = 0; c < 6; ++c) hostile[2].resource_ids[c] = c;
  hostile[3].channels = 2;
  hostile[3].resource_ids[1] = 4;  // the voice count
  for (int round = 0; round < 2; ++round) {
    UpdateBuilder b(r);
    b.voices = hostile;
    const Result res = run(r, b);
    ASSERT_EQ(res.code, 0u);
    EXPECT_EQ(r.system.voice_info(0).in_use, 1);
    EXPECT_EQ(r.system.voice_info(0).play_state, kPlayStopped);
    EXPECT_EQ(res.u32(error_info(r)), kResultUnmappedAddress);  // format 1 has no valid offsets
    for (int v = 1; v < 4; ++v) {
      EXPECT_EQ(r.system.voice_info(v).in_use, 0) << v;
      for (int i = 0; i < 16; ++i) EXPECT_EQ(res.out[voice_status(r, v) + i], 0);
    }
    hostile[3].resource_ids[1] = -1;
    hostile[1].channels = 0xFFFFFFFF;
  }
}

}  // namespace
}  // namespace vexa::audren
