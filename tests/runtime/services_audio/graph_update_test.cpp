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

}  // namespace
}  // namespace vexa::audren
