// The audio graph in the game's update: mixes and splitters, effect infos
// and sink infos, with inputs built by the test's own writer of the format.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "audren_test_support.h"
#include "update_test_support.h"

namespace vexa::audren {
namespace {

using namespace update_test;
using Bytes = std::vector<std::uint8_t>;

template <class T>
void put(Bytes& b, std::size_t at, T v) {
  std::memcpy(&b[at], &v, sizeof v);
}
template <class T>
T get(const std::uint8_t* p, std::size_t at) {
  T v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}

Bytes mix(std::int32_t id, std::uint32_t buffers, std::int32_t destination, std::int32_t splitter = -1,
          std::uint8_t in_use = 1) {
  Bytes b(2352);
  put(b, 0x000, 1.0f);
  put(b, 0x004, 48000u);
  put(b, 0x008, buffers);
  b[0x00C] = in_use;
  put(b, 0x010, id);
  put(b, 0x924, destination);
  put(b, 0x928, splitter);
  return b;
}

struct Destination {
  std::int32_t id;
  std::int32_t mix_id;
  float volume0 = 0.5f;
  std::uint8_t in_use = 1;
  std::uint8_t reset = 0;
};

// A splitter section in the layout of revision `r` (or of `layout_revision`
// when set, to send a mismatching one).
struct SplitterSection {
  std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>> infos;
  std::vector<std::int32_t> declared_counts;  // per info, when not the id count
  std::vector<Destination> destinations;
  std::uint32_t magic = 0x48444E53;

  Bytes build(std::int32_t r) const {
    Bytes b(32);
    put(b, 0, magic);
    put(b, 4, static_cast<std::uint32_t>(infos.size()));
    put(b, 8, static_cast<std::uint32_t>(destinations.size()));
    for (std::size_t i = 0; i < infos.size(); ++i) {
      const std::size_t at = b.size();
      b.resize(at + 16 + 4 * infos[i].second.size() + 12);
      put(b, at, 0x49444E53u);
      put(b, at + 4, infos[i].first);
      put(b, at + 8, 48000u);
      const auto count =
          i < declared_counts.size() ? declared_counts[i] : static_cast<std::int32_t>(infos[i].second.size());
      put(b, at + 12, count);
      for (std::size_t k = 0; k < infos[i].second.size(); ++k) put(b, at + 16 + 4 * k, infos[i].second[k]);
    }
    const std::size_t size = r >= 15 ? 168 : (r >= 12 ? 144 : 112);
    const std::size_t flags = r >= 15 ? 0x9C : (r >= 12 ? 0x84 : 0x6C);
    for (const Destination& d : destinations) {
      const std::size_t at = b.size();
      b.resize(at + size);
      put(b, at, 0x44444E53u);
      put(b, at + 4, d.id);
      put(b, at + 8, d.volume0);
      put(b, at + 0x68, d.mix_id);
      if (r >= 12 && r < 15) put(b, at + 0x6C + 2, std::int16_t{0x4000});  // filter 0: b0 = 1.0
      b[at + flags] = d.in_use;
      b[at + flags + 1] = d.reset;
    }
    b.resize((b.size() + 15) & ~std::size_t{15});
    return b;
  }
};

std::vector<std::int32_t> order_of(Renderer& r) {
  const auto o = r.system.mix_context().processing_order();
  return {o.begin(), o.end()};
}

std::size_t position(const std::vector<std::int32_t>& order, std::int32_t id) {
  return static_cast<std::size_t>(std::find(order.begin(), order.end(), id) - order.begin());
}

TEST(Mixes, DistanceOrderAndBufferOffsetsWithoutSplitters) {
  // 1 -> 2 -> 0 with buffer counts 2, 6 and 4, by index (REV5) and by the
  // records' own ids in another order (REV7).
  for (int revision : {5, 7}) {
    Renderer r(parameter(240, 24, 2, 1, 1, 0, 0, 0, 0, rev(revision)));
    UpdateBuilder b(r);
    b.mixes = {mix(0, 2, kNoMixId), mix(1, 6, 2), mix(2, 4, 0)};
    if (revision >= 7) std::reverse(b.mixes.begin(), b.mixes.end());
    ASSERT_EQ(run(r, b).code, 0u) << revision;
    MixContext& m = r.system.mix_context();
    EXPECT_EQ(m.info(1).distance, 1);
    EXPECT_EQ(m.info(2).distance, 0);
    EXPECT_EQ(m.info(0).distance, kNoDistance);
    EXPECT_EQ(order_of(r), (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(m.info(0).buffer_offset, 0);
    EXPECT_EQ(m.info(1).buffer_offset, 2);
    EXPECT_EQ(m.info(2).buffer_offset, 8);
    EXPECT_EQ(m.info(1).long_pre_delay, 1);
  }
}

TEST(Mixes, SplitterOrderCyclesAndMissingHead) {
  Renderer r(parameter(240, 24, 3, 1, 1, 0, 0, 1, 2, rev(5)));
  UpdateBuilder b(r);
  SplitterSection s;
  s.infos = {{0, {0, 1}}};
  s.destinations = {{0, 2}, {1, 3}};
  b.splitter = s.build(5);
  b.mixes = {mix(0, 2, kNoMixId), mix(1, 2, kNoMixId, 0), mix(2, 2, 0), mix(3, 2, 0)};
  ASSERT_EQ(run(r, b).code, 0u);
  const auto order = order_of(r);
  EXPECT_LT(position(order, 1), position(order, 2));
  EXPECT_LT(position(order, 1), position(order, 3));
  EXPECT_LT(position(order, 2), position(order, 0));
  EXPECT_LT(position(order, 3), position(order, 0));
  EXPECT_EQ(r.system.mix_context().info(3).buffer_offset, 6);

  // 2 -> 3 -> 2: refused, the records applied, the order kept.
  b.mixes = {mix(0, 2, kNoMixId), mix(1, 2, kNoMixId, 0), mix(2, 2, 3), mix(3, 2, 2)};
  EXPECT_EQ(run(r, b).code, kResultMixOrder);
  EXPECT_EQ(r.system.mix_context().info(2).destination_mix_id, 3);
  EXPECT_EQ(order_of(r), order);

  UpdateBuilder missing(r);
  s.magic = 0;
  missing.splitter = s.build(5);
  EXPECT_EQ(run(r, missing).code, kResultInvalidUpdate);
}

TEST(Splitters, DestinationLayoutsAndPreviousVolumes) {
  struct Case {
    int revision;
    std::uint8_t reset;
    bool previous_reset;
  } cases[] = {{11, 0, true}, {12, 0, true}, {13, 0, false}, {13, 1, true}, {15, 1, true}};
  for (const Case& c : cases) {
    Renderer r(parameter(240, 24, 1, 1, 1, 0, 0, 1, 2, rev(c.revision)));
    UpdateBuilder b(r);
    SplitterSection s;
    s.infos = {{0, {1, 0}}};
    s.destinations = {{0, 1, 0.25f, 1, c.reset}, {1, 1, 0.75f, 1, c.reset}};
    b.splitter = s.build(c.revision);
    ASSERT_EQ(run(r, b).code, 0u) << c.revision;
    const SplitterContext& sc = r.system.splitter_context();
    const SplitterInfo& info = *sc.info(0);
    EXPECT_EQ(info.has_new_connection, 1);
    ASSERT_NE(sc.GetDestination(info, 1), nullptr);
    EXPECT_EQ(sc.GetDestination(info, 0)->id, 1);
    EXPECT_EQ(sc.GetDestination(info, 1)->id, 0);
    EXPECT_EQ(sc.GetDestination(info, 2), nullptr);
    const SplitterDestination& d = *sc.destination(1);
    EXPECT_EQ(d.mix_id, 1);
    EXPECT_EQ(d.mix_volumes[0], 0.75f);
    EXPECT_EQ(d.previous_mix_volumes[0], c.previous_reset ? 0.75f : 0.0f) << c.revision;
    if (c.revision >= 12) {
      EXPECT_EQ(sc.destination_filters(0)[0].b[0], c.revision >= 15 ? 0.0f : 1.0f);
    }
  }

  // A REV12 renderer given 112-byte records: the first misreads, the next
  // magic check ends the destinations.
  Renderer r(parameter(240, 24, 1, 1, 1, 0, 0, 1, 2, rev(12)));
  UpdateBuilder b(r);
  SplitterSection s;
  s.destinations = {{0, 1}, {1, 1}};
  b.splitter = s.build(11);
  ASSERT_EQ(run(r, b).code, 0u);
  EXPECT_EQ(r.system.splitter_context().destination(1)->mix_id, kNoMixId);
}

TEST(Splitters, InfoRecordsBelowRevision5AreLimitedPerSplitter) {
  // 8 destinations over 4 splitters: 2 ids read, the other 3 skipped.
  Renderer r(parameter(240, 24, 1, 1, 1, 0, 0, 4, 8, rev(4)));
  UpdateBuilder b(r);
  SplitterSection s;
  s.infos = {{0, {0, 1, 2, 3, 4}}, {1, {5}}};
  b.splitter = s.build(4);
  ASSERT_EQ(run(r, b).code, 0u);
  const SplitterContext& sc = r.system.splitter_context();
  EXPECT_EQ(sc.info(0)->destination_count, 2);
  EXPECT_EQ(sc.GetDestination(*sc.info(0), 1)->id, 1);
  EXPECT_EQ(sc.GetDestination(*sc.info(0), 2), nullptr);
  EXPECT_EQ(sc.GetDestination(*sc.info(1), 0)->id, 5);
}

TEST(Mixes, EffectProcessingOrderStopsAtAnOrderOutsideTheMix) {
  Renderer r(parameter(240, 24, 1, 1, 1, 4, 0, 0, 0, rev(5)));
  UpdateBuilder b(r);
  for (std::int32_t order : {1, 0, -1, 2}) {
    Bytes e(192);
    e[0] = 1;  // buffer mix
    put(e, 0x04, std::int32_t{1});
    put(e, 0x18, order);
    b.effects.push_back(e);
  }
  b.mixes = {mix(0, 2, kNoMixId), mix(1, 2, 0)};
  ASSERT_EQ(run(r, b).code, 0u);
  const auto order = r.system.mix_context().info(1).effect_processing_order();
  EXPECT_EQ(std::vector<std::int32_t>(order.begin(), order.end()), (std::vector<std::int32_t>{1, 0, -1, -1}));
}

TEST(Mixes, HostileIdsAndBufferCountsStayInsideTheTables) {
  // Every case on a fresh REV7 renderer of 3 mixes and 2 splitter infos.
  struct Case {
    const char* name;
    std::vector<Bytes> mixes;
    SplitterSection splitter;
    std::uint32_t result;
  };
  SplitterSection plain;
  plain.infos = {{0, {0}}};
  plain.destinations = {{0, 2}};
  SplitterSection wild_ids = plain;
  wild_ids.infos = {{0, {5000, -1, 1, 1}}, {99, {}}, {1, {0}}};
  SplitterSection huge_count = plain;
  huge_count.infos = {{0, {0}}};
  huge_count.declared_counts = {0x7FFFFFFF};
  SplitterSection wild_destination = plain;
  wild_destination.destinations = {{-3, 1}, {70000, 1}, {0, 0x40000000}};
  const std::vector<Case> cases = {
      {"mix id above the table", {mix(0, 2, kNoMixId), mix(9, 2, 0)}, plain, kResultInvalidUpdate},
      {"negative mix id", {mix(-2, 2, 0)}, plain, kResultInvalidUpdate},
      {"25 buffers", {mix(0, 25, kNoMixId)}, plain, kResultInvalidUpdate},
      {"in use 2 with 30 buffers", {mix(0, 30, kNoMixId, -1, 2)}, plain, kResultInvalidUpdate},
      {"buffer sum above the renderer's", {mix(0, 24, kNoMixId), mix(1, 1, 0)}, plain, kResultInvalidUpdate},
      {"destination outside", {mix(0, 2, kNoMixId), mix(1, 2, 7)}, plain, kResultInvalidUpdate},
      {"final mix with a wild destination", {mix(0, 2, 0x1234), mix(1, 2, 0)}, plain, 0},
      {"unused record with a wild id", {mix(5000, 2, 0, -1, 0)}, plain, 0},
      {"wild splitter id", {mix(0, 2, kNoMixId), mix(1, 2, kNoMixId, 0x7000), mix(2, 2, kNoMixId, -7)}, plain, 0},
      {"wild destination ids in an info", {mix(0, 2, kNoMixId), mix(1, 2, kNoMixId, 0)}, wild_ids, 0},
      {"wild destination mix", {mix(0, 2, kNoMixId), mix(1, 2, kNoMixId, 0)}, wild_destination, 0},
      {"huge destination count", {mix(0, 2, kNoMixId)}, huge_count, kResultInvalidUpdate},
  };
  for (const Case& c : cases) {
    Renderer r(parameter(240, 24, 2, 1, 1, 0, 0, 2, 2, rev(7)));
    UpdateBuilder b(r);
    b.mixes = c.mixes;
    b.splitter = c.splitter.build(7);
    EXPECT_EQ(run(r, b).code, c.result) << c.name;
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_LE(r.system.mix_context().info(i).buffer_count, 24u) << c.name;
  }
  // The list of the wild-ids info holds the one valid id, once.
  Renderer r(parameter(240, 24, 2, 1, 1, 0, 0, 2, 2, rev(7)));
  UpdateBuilder b(r);
  b.splitter = wild_ids.build(7);
  ASSERT_EQ(run(r, b).code, 0u);
  const SplitterContext& sc = r.system.splitter_context();
  EXPECT_EQ(sc.GetDestination(*sc.info(0), 0)->id, 1);
  EXPECT_EQ(sc.GetDestination(*sc.info(0), 1), nullptr);
}

// Real pages for the game's buffers; the first page is attached as pool 0.
struct GuestPages : ::testing::Test {
  static constexpr std::uint64_t kSize = 0x10000;
  std::uint64_t base = 0;
  void SetUp() override {
    void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    base = reinterpret_cast<std::uint64_t>(p);
  }
  void TearDown() override { munmap(reinterpret_cast<void*>(base), kSize); }
  void attach(UpdateBuilder& b, std::uint64_t size = kSize) { b.pools = {{base, size, kPoolRequestAttach}}; }
};

Bytes effect(std::uint8_t type, std::uint8_t is_new, std::uint8_t enabled, std::uint64_t work_buffer = 0,
             std::uint64_t work_size = 0) {
  Bytes e(192);
  e[0] = type;
  e[1] = is_new;
  e[2] = enabled;
  put(e, 0x04, std::int32_t{1});
  put(e, 0x08, work_buffer);
  put(e, 0x10, work_size);
  put(e, 0x18, std::int32_t{0});
  return e;
}
// Channel counts of a delay, reverb or 3D reverb parameter.
Bytes with_channels(Bytes e, std::uint16_t second, std::uint16_t channels) {
  put(e, 0x20 + 0x0C, second);
  put(e, 0x20 + 0x0E, channels);
  return e;
}

float f32_at(const Result& res, std::size_t at) {
  float v;
  std::memcpy(&v, &res.out[at], 4);
  return v;
}

TEST(Effects, TypeChangeReplacesTheInfo) {
  Renderer r(parameter(240, 24, 1, 1, 1, 2, 0, 0, 0, rev(9)));
  UpdateBuilder b(r);
  b.effects = {with_channels(effect(3, 1, 1), 2, 2)};
  ASSERT_EQ(run(r, b).code, 0u);
  auto& slot = r.system.effect_context().effects[0];
  ASSERT_EQ(slot->GetType(), EffectType::kDelay);
  slot->UpdateForCommandGeneration();
  EXPECT_EQ(static_cast<DelayEffect&>(*slot).parameter_status(), kParameterUpdating);
  b.effects = {with_channels(effect(4, 1, 1), 2, 2)};
  ASSERT_EQ(run(r, b).code, 0u);
  ASSERT_EQ(slot->GetType(), EffectType::kReverb);
  EXPECT_EQ(static_cast<ReverbEffect&>(*slot).parameter_status(), kParameterInit);
  EXPECT_EQ(slot->usage_state, kUsageNew);
  EXPECT_EQ(slot->mix_id, 1);
}

TEST(Effects, UsageStatusBeforeAndAfterStart) {
  Renderer r(parameter(240, 24, 1, 1, 1, 3, 0, 0, 0, rev(9)));
  UpdateBuilder b(r);
  b.flags = 1;  // force mapping: the work buffers count as attached
  b.effects = {with_channels(effect(3, 1, 1, 0x5000, 0x100), 2, 2), effect(2, 1, 1),
               with_channels(effect(3, 1, 0, 0x6000, 0x100), 1, 1)};
  Result res = run(r, b);
  ASSERT_EQ(res.code, 0u);
  EXPECT_EQ(res.out[effect_status(r, 0)], 3);  // new delay
  EXPECT_EQ(res.out[effect_status(r, 1)], 4);  // an auxiliary buffer never becomes new
  EXPECT_EQ(res.u32(0x14), 3u * 144);
  EXPECT_EQ(r.system.usage().effect_type_mask, (1u << 2) | (1u << 3));
  EXPECT_EQ(r.system.usage().max_enabled_effects, 2u);
  // Until a frame is generated nothing moves a new effect on from "new".
  b.effects[0][1] = 0;
  EXPECT_EQ(run(r, b).out[effect_status(r, 0)], 3);

  r.system.start();
  res = run(r, b);
  EXPECT_EQ(res.out[effect_status(r, 1)], 3);
  for (auto& e : r.system.effect_context().effects) e->UpdateForCommandGeneration();
  b.effects = {with_channels(effect(3, 0, 1, 0x5000, 0x100), 2, 2), effect(2, 0, 1),
               with_channels(effect(3, 0, 0, 0x6000, 0x100), 1, 1)};
  res = run(r, b);
  EXPECT_EQ(res.out[effect_status(r, 0)], 3);
  EXPECT_EQ(res.out[effect_status(r, 1)], 3);
  EXPECT_EQ(res.out[effect_status(r, 2)], 4);  // disabled
  r.system.stop();
}

TEST(Effects, Revision8StatusesAndTheCompressor) {
  Renderer r(parameter(240, 24, 1, 1, 1, 2, 0, 0, 0, rev(8)));
  UpdateBuilder b(r);
  Bytes compressor = effect(9, 1, 1);
  put(compressor, 0x20 + 0x0E, std::uint16_t{2});
  compressor[0x20 + 0x10] = 0x55;
  b.effects = {compressor};
  const Result res = run(r, b);
  ASSERT_EQ(res.code, 0u);
  EXPECT_EQ(res.u32(0x14), 2u * 16);
  EXPECT_EQ(res.u32(0x1C), 32u);
  auto& c = static_cast<CompressorEffect&>(*r.system.effect_context().effects[0]);
  EXPECT_EQ(c.params[0x0E], 0);
  EXPECT_EQ(c.params[0x10], 0);
  EXPECT_EQ(c.enabled, 0);
  EXPECT_TRUE(r.system.effect_context().result_states.empty());
}

TEST(Effects, ResultStatesOfNewLimitersAndCompressors) {
  Renderer r(parameter(240, 24, 1, 1, 1, 2, 0, 0, 0, rev(9)));
  auto& states = r.system.effect_context().result_states;
  for (auto& s : states)
    for (std::size_t i = 0; i < s.size(); i += 4) std::memcpy(s.data() + i, &std::array<float, 1>{7.0f}[0], 4);
  UpdateBuilder b(r);
  Bytes compressor = effect(9, 1, 1);
  put(compressor, 0x20 + 0x0E, std::uint16_t{2});
  b.effects = {effect(7, 1, 1), compressor};
  const Result res = run(r, b);
  ASSERT_EQ(res.code, 0u);
  const std::size_t limiter = effect_status(r, 0) + 16, comp = effect_status(r, 1) + 16;
  for (int c = 0; c < 6; ++c) {
    EXPECT_EQ(f32_at(res, limiter + 4 * c), 0.0f);
    EXPECT_EQ(f32_at(res, limiter + 24 + 4 * c), 1.0f);
  }
  EXPECT_EQ(f32_at(res, limiter + 48), 7.0f);
  const float expected[] = {0.0f, 1.0f, 0.0f, 0.0f, 7.0f, 7.0f, 7.0f, 7.0f, 7.0f};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(f32_at(res, comp + 4 * i), expected[i]) << i;

  // A channel count beyond the six last samples clears six.
  put(compressor, 0x20 + 0x0E, std::uint16_t{0xFFFF});
  b.effects = {effect(7, 0, 1), compressor};
  const Result wide = run(r, b);
  ASSERT_EQ(wide.code, 0u);
  EXPECT_EQ(f32_at(wide, comp + 4 * 7), 0.0f);
  EXPECT_EQ(f32_at(wide, comp + 4 * 8), 7.0f);
  EXPECT_EQ(f32_at(wide, limiter), 0.0f);  // not new: the stored state again
}

TEST(Effects, ParameterStatusAndChannelChecksOfTheDelay) {
  Renderer r(parameter(240, 24, 1, 1, 1, 1, 0, 0, 0, rev(9)));
  UpdateBuilder b(r);
  b.flags = 1;  // force mapping: the work buffer counts as attached
  b.effects = {with_channels(effect(3, 1, 1, 0x5000, 0x1000), 2, 2)};
  ASSERT_EQ(run(r, b).code, 0u);
  auto& delay = static_cast<DelayEffect&>(*r.system.effect_context().effects[0]);
  EXPECT_EQ(delay.buffer_unmapped, 0);
  // Stored 0 (not yet built): the game's 1 becomes 0.
  Bytes update = with_channels(effect(3, 0, 1, 0x5000, 0x1000), 2, 2);
  update[0x20 + 0x34] = 1;
  b.effects = {update};
  ASSERT_EQ(run(r, b).code, 0u);
  EXPECT_EQ(delay.parameter_status(), 0);
  // Stored 2: the game's 1 stays.
  delay.UpdateForCommandGeneration();
  ASSERT_EQ(run(r, b).code, 0u);
  EXPECT_EQ(delay.parameter_status(), 1);

  // A second channel count of 3: nothing applied.
  Bytes bad_second = with_channels(effect(3, 0, 0, 0x5000, 0x1000), 3, 2);
  put(bad_second, 0x04, std::int32_t{5});
  b.effects = {bad_second};
  ASSERT_EQ(run(r, b).code, 0u);
  EXPECT_EQ(delay.mix_id, 1);
  EXPECT_EQ(delay.enabled, 1);
  // A channel count of 3: the parameter is taken, enabled is not.
  Bytes bad_count = with_channels(effect(3, 0, 0, 0x5000, 0x1000), 2, 3);
  b.effects = {bad_count};
  ASSERT_EQ(run(r, b).code, 0u);
  EXPECT_EQ(delay.params[0x0E], 3);
  EXPECT_EQ(delay.enabled, 1);
}

TEST(Effects, TypesWithoutAnInfoEndNoProcess) {
  Renderer r(parameter(240, 24, 1, 1, 2, 1, 0, 0, 0, rev(9)));
  UpdateBuilder b(r);
  b.effects = {effect(12, 1, 1)};
  Bytes sink(320);
  sink[0] = 9;
  sink[1] = 1;
  b.sinks = {sink, sink};
  for (int i = 0; i < 2; ++i) {
    const Result res = run(r, b);
    ASSERT_EQ(res.code, 0u);
    EXPECT_EQ(res.out[effect_status(r, 0)], 4);
  }
  EXPECT_EQ(r.system.effect_context().effects[0]->GetType(), EffectType::kInvalid);
  EXPECT_EQ(r.system.sink_context().sinks[1]->GetType(), SinkType::kInvalid);
}

TEST(Effects, RecordsNamingMissingMixBuffersAreIgnored) {
  Renderer r(parameter(240, 24, 1, 1, 1, 3, 0, 0, 0, rev(9)));
  UpdateBuilder b(r);
  Bytes mixer = effect(1, 1, 1);
  put(mixer, 0x20 + 0x90, 2u);
  mixer[0x20 + 0x18 + 1] = 23;
  mixer[0x20 + 2] = 200;  // past the mix count: not used
  Bytes delay = with_channels(effect(3, 1, 1), 2, 2);
  delay[0x20 + 6 + 5] = 99;  // past the channel count
  Bytes biquad = effect(6, 1, 1);
  biquad[0x20 + 0x16] = 6;
  biquad[0x20 + 5] = 23;
  b.effects = {mixer, delay, biquad};
  ASSERT_EQ(run(r, b).code, 0u);
  const auto& effects = r.system.effect_context().effects;
  EXPECT_EQ(effects[0]->GetType(), EffectType::kBufferMix);
  EXPECT_EQ(effects[1]->GetType(), EffectType::kDelay);
  EXPECT_EQ(effects[2]->GetType(), EffectType::kBiquadFilter);

  b.effects[0][0x20 + 0x18 + 1] = 24;
  b.effects[1][0x20 + 1] = 24;
  b.effects[2][0x20 + 6 + 5] = 0xFF;
  b.effects[1][0x20 + 0x34] = 1;
  b.effects[2][2] = 0;
  const Result res = run(r, b);
  ASSERT_EQ(res.code, 0u);
  EXPECT_EQ(effects[0]->parameter()[0x18 + 1], 23);
  EXPECT_EQ(effects[1]->parameter()[1], 0);
  EXPECT_EQ(effects[2]->enabled, 1);
  EXPECT_EQ(res.out[effect_status(r, 1)], 3);  // the status of the info as it stands
}

TEST(Effects, BiquadFilterParametersOfBothForms) {
  for (int revision : {14, 15}) {
    Renderer r(parameter(240, 24, 1, 1, 1, 1, 0, 0, 0, rev(revision)));
    UpdateBuilder b(r);
    Bytes e = effect(6, 1, 1);
    if (revision < 15) {
      put(e, 0x20 + 0x0C, std::int16_t{0x2000});  // b0 = 0.5
      put(e, 0x20 + 0x12, std::int16_t{-0x4000});  // a1 = -1.0
      e[0x20 + 0x16] = 2;
      e[0x20 + 0x17] = 1;
    } else {
      put(e, 0x20 + 0x10, 0.5f);
      put(e, 0x20 + 0x1C, -1.0f);
      e[0x20 + 0x24] = 2;
      e[0x20 + 0x25] = 1;
    }
    b.effects = {e};
    ASSERT_EQ(run(r, b).code, 0u);
    auto& f = static_cast<BiquadFilterEffect&>(*r.system.effect_context().effects[0]);
    EXPECT_EQ(get<float>(f.params.data(), 0x10), 0.5f) << revision;
    EXPECT_EQ(get<float>(f.params.data(), 0x1C), -1.0f) << revision;
    EXPECT_EQ(f.channel_count(), 2);
    EXPECT_EQ(f.parameter_status(), 1);
    EXPECT_EQ(f.usage_state, kUsageInvalid);
  }
}

TEST_F(GuestPages, AuxiliaryReturnRingOutsideThePools) {
  Renderer r(parameter(240, 24, 1, 1, 1, 1, 0, 0, 0, rev(9)));
  UpdateBuilder b(r);
  attach(b);
  Bytes aux = effect(2, 1, 1);
  put(aux, 0x20 + 0x38, 16u);  // ring of 16 samples: 192 bytes
  put(aux, 0x20 + 0x40, base + 0x1000);
  const std::uint64_t outside = base + kSize + 0x100000;
  put(aux, 0x20 + 0x50, outside);
  b.effects = {aux};
  const Result res = run(r, b);
  ASSERT_EQ(res.code, 0u);
  const std::size_t e = error_info(r);
  EXPECT_EQ(res.u32(e + 0xA0), 1u);
  EXPECT_EQ(res.u32(e), kResultUnmappedAddress);
  EXPECT_EQ(res.u64(e + 8), outside);
  auto& ring = static_cast<AuxiliaryBufferEffect&>(*r.system.effect_context().effects[0]);
  EXPECT_EQ(ring.buffer_unmapped, 0);
  EXPECT_EQ(ring.send_info, base + 0x1000 + 64);
  EXPECT_EQ(ring.send_samples, base + 0x1000 + 128);
  EXPECT_EQ(ring.return_info | ring.return_samples, 0u);
  EXPECT_EQ(ring.GetWorkBuffer(0), base + 0x1000);
  EXPECT_EQ(r.system.memory_pools()[0].used, 1);
  EXPECT_EQ(ring.GetWorkBuffer(5), 0u);
}

TEST_F(GuestPages, CircularBufferSinkPositions) {
  for (std::uint32_t ring : {3840u, 0u}) {
    Renderer r(parameter(240, 24, 1, 1, 1, 0, 0, 0, 0, rev(9)));
    UpdateBuilder b(r);
    attach(b);
    Bytes sink(320);
    sink[0] = 2;
    sink[1] = 1;
    put(sink, 0x20, base);
    put(sink, 0x28, ring);
    put(sink, 0x2C, 2u);
    put(sink, 0x30, 240u);
    b.sinks = {sink};
    ASSERT_EQ(run(r, b).code, 0u);
    auto& s = static_cast<CircularBufferSink&>(*r.system.sink_context().sinks[0]);
    std::vector<std::uint32_t> written, reported;
    for (int frame = 0; frame < 5; ++frame) {
      written.push_back(s.current_position);
      s.UpdateForCommandGeneration();
      const Result res = run(r, b);
      reported.push_back(res.u32(sink_status(r, 0)));
    }
    if (ring != 0) {
      EXPECT_EQ(written, (std::vector<std::uint32_t>{0, 960, 1920, 2880, 0}));
      EXPECT_EQ(reported, (std::vector<std::uint32_t>{0, 0, 960, 1920, 2880}));
    } else {
      EXPECT_EQ(written, (std::vector<std::uint32_t>{0, 960, 1920, 2880, 3840}));
    }
  }
}

TEST_F(GuestPages, SinkParametersWaitForInUseToToggle) {
  Renderer r(parameter(240, 24, 1, 1, 2, 0, 0, 0, 0, rev(9)));
  UpdateBuilder b(r);
  attach(b);
  Bytes ring(320), device(320);
  ring[0] = 2;
  ring[1] = 1;
  put(ring, 0x20, base);
  put(ring, 0x28, 0x1000u);
  device[0] = 1;
  device[1] = 1;
  put(device, 0x20 + 0x100, 2u);
  device[0x20 + 0x104] = 4;
  device[0x20 + 0x10B] = 1;
  put(device, 0x20 + 0x10C, 0.5f);
  b.sinks = {ring, device};
  ASSERT_EQ(run(r, b).code, 0u);
  auto& c = static_cast<CircularBufferSink&>(*r.system.sink_context().sinks[0]);
  auto& d = static_cast<DeviceSink&>(*r.system.sink_context().sinks[1]);
  EXPECT_EQ(c.address, base);
  EXPECT_EQ(d.input_count(), 2u);
  EXPECT_EQ(d.inputs()[0], 4);

  put(b.sinks[0], 0x20, base + 0x2000);
  b.sinks[1][0x20 + 0x104] = 9;
  put(b.sinks[1], 0x20 + 0x10C, 0.25f);
  ASSERT_EQ(run(r, b).code, 0u);
  EXPECT_EQ(c.address, base);
  EXPECT_EQ(d.inputs()[0], 4);
  EXPECT_EQ(d.downmix_coefficients[0], 0.25f);  // at once
  EXPECT_EQ(d.downmix_coefficients_vector[0], 0.25f);

  b.sinks[0][1] = b.sinks[1][1] = 0;
  ASSERT_EQ(run(r, b).code, 0u);
  b.sinks[0][1] = b.sinks[1][1] = 1;
  ASSERT_EQ(run(r, b).code, 0u);
  EXPECT_EQ(c.address, base + 0x2000);
  EXPECT_EQ(c.ring.GetReference(false), base + 0x2000);
  EXPECT_EQ(d.inputs()[0], 9);
}

TEST_F(GuestPages, SinkRingsOutsideThePoolsAndTypeChanges) {
  Renderer r(parameter(240, 24, 1, 1, 1, 0, 0, 0, 0, rev(9)));
  Bytes device(320);
  device[0] = 1;
  device[1] = 1;
  UpdateBuilder b(r);
  b.sinks = {device};
  ASSERT_EQ(run(r, b).code, 0u);
  // The upsampler slot is given back before the new sink is put in.
  bool freed_while_in_slot = false;
  SinkContext& sinks = r.system.sink_context();
  static_cast<DeviceSink&>(*sinks.sinks[0]).upsampler =
      UpsamplerHandle(reinterpret_cast<UpsamplerInfo*>(&sinks), [&](UpsamplerInfo*) {
        freed_while_in_slot = sinks.sinks[0]->GetType() == SinkType::kDevice;
      });

  Bytes ring(320);
  ring[0] = 2;
  ring[1] = 1;
  put(ring, 0x20, base);
  put(ring, 0x28, 0x1000u);
  b.sinks = {ring};
  Result res = run(r, b);  // no pool yet
  ASSERT_EQ(res.code, 0u);
  EXPECT_TRUE(freed_while_in_slot);
  EXPECT_EQ(res.u32(error_info(r)), kResultUnmappedAddress);
  EXPECT_EQ(res.u64(error_info(r) + 8), base);
  auto& c = static_cast<CircularBufferSink&>(*sinks.sinks[0]);
  EXPECT_EQ(c.buffer_unmapped, 1);

  attach(b);
  res = run(r, b);
  ASSERT_EQ(res.code, 0u);
  EXPECT_EQ(res.u32(error_info(r) + 0xA0), 0u);
  EXPECT_EQ(c.buffer_unmapped, 0);
  EXPECT_EQ(c.ring.GetReference(false), base);
}

}  // namespace
}  // namespace vexa::audren
