// The performance manager: frame sizes, the request records, the history
// ring and the wire format of the game's performance buffer.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "services/audren/Server/audio_renderer_manager.h"
#include "services/audren/Server/performance_manager.h"

namespace vexa::audren {
namespace {

std::uint32_t u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::uint32_t frame_size(std::uint32_t revision, std::uint32_t entries) {
  const PerformanceLayout l = performance_layout(revision);
  return l.header_size + (entries + kPerformanceDetailCount) * l.record_size;
}

// A manager for P performance frames, as the render system carves it.
struct Perf {
  Perf(std::uint32_t revision, std::uint32_t entries, std::uint32_t frames = 2)
      : frame(frame_size(revision, entries)), area(std::size_t{frames + 1} * frame + 12) {
    manager = make_performance_manager(revision, entries, area.data(), area.size());
  }
  // What a performance command pair writes.
  void measure(const PerformanceEntryAddresses& a, std::uint32_t start, std::uint32_t took) {
    auto* f = reinterpret_cast<std::uint8_t*>(a.base);
    std::memcpy(f + a.start_time_offset, &start, 4);
    std::memcpy(f + a.processing_time_offset, &took, 4);
    std::uint32_t count = u32(f + a.count_offset) + 1;
    std::memcpy(f + a.count_offset, &count, 4);
  }
  std::uint32_t frame;
  std::vector<std::uint8_t> area;
  std::unique_ptr<PerformanceManager> manager;
};

TEST(PerformanceManager, FrameSizesByRevision) {
  // 2 voices, 1 sub mix, 1 sink, the final mix: T = 5; the area the work
  // buffer carves for 2 frames, and the manager's own records on it.
  AudioRendererParameter p;
  p.voice_count = 2;
  p.sub_mix_count = 1;
  p.sink_count = 1;
  p.performance_frame_count = 2;
  p.revision = 0x34564552;  // REV4
  EXPECT_EQ(performance_frame_size(p), 1704u);
  EXPECT_EQ(frame_size(4, 5), 1704u);
  EXPECT_EQ(3u * performance_frame_size(p) + 12u, 5124u);
  p.revision = 0x35564552;  // REV5
  EXPECT_EQ(performance_frame_size(p), 2568u);
  EXPECT_EQ(frame_size(5, 5), 2568u);
  std::vector<std::uint8_t> small(1704);
  EXPECT_EQ(make_performance_manager(4, 5, small.data(), small.size()), nullptr);
  std::vector<std::uint8_t> area(5124);
  EXPECT_NE(make_performance_manager(4, 5, area.data(), area.size()), nullptr);
}

TEST(PerformanceManager, FourMeasuredEntriesCopyAsOneVersion2Frame) {
  Perf p(5, 5);
  ASSERT_NE(p.manager, nullptr);
  PerformanceEntryAddresses a;
  const std::uint8_t types[] = {1, 1, 3, 4};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(p.manager->GetNextEntry(a, types[i], 0x100 + i));
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(a.base), p.area.data());
    EXPECT_EQ(a.word_count, 2568u / 4);
    EXPECT_EQ(a.start_time_offset, 48u + i * 24u + 4u);
    EXPECT_EQ(a.count_offset, 4u);
    p.measure(a, 10 + i, 100 + i);
  }
  // An entry measured as 0 and 0 is not copied.
  ASSERT_TRUE(p.manager->GetNextEntry(a, 2, 0x200));
  p.measure(a, 0, 0);
  p.manager->TapFrame(true, 3, 0x123456789ull);

  std::vector<std::uint8_t> out(1024, 0xEE);
  EXPECT_EQ(p.manager->CopyHistories(out.data(), out.size()), 144u);
  EXPECT_EQ(u32(&out[0]), 0x46524550u);
  EXPECT_EQ(std::memcmp(&out[0], "PERF", 4), 0);
  EXPECT_EQ(u32(&out[4]), 4u);
  EXPECT_EQ(u32(&out[8]), 0u);
  EXPECT_EQ(u32(&out[12]), 144u);
  EXPECT_EQ(u32(&out[16]), 100u + 101 + 102 + 103);
  EXPECT_EQ(u32(&out[0x14]), 3u);
  std::uint64_t end;
  std::memcpy(&end, &out[0x18], 8);
  EXPECT_EQ(end, 0x123456789ull);
  EXPECT_EQ(u32(&out[0x20]), 0u);
  EXPECT_EQ(out[0x24], 1);
  EXPECT_EQ(u32(&out[48 + 24 * 3]), 0x103u);
  EXPECT_EQ(out[48 + 24 * 3 + 0x0C], 4);
  for (int i = 144; i < 144 + 48; ++i) EXPECT_EQ(out[i], 0) << i;

  // No tap since: nothing of history, only the closing zero header.
  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_EQ(p.manager->CopyHistories(out.data(), out.size()), 0u);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(out[i], 0) << i;
  EXPECT_EQ(out[48], 0xEE);
  EXPECT_EQ(p.manager->CopyHistories(out.data(), 0), 0u);
}

TEST(PerformanceManager, DetailsAndTheirLimit) {
  Perf p(4, 5);
  p.manager->SetDetailTarget(7);
  EXPECT_TRUE(p.manager->IsDetailTarget(7));
  EXPECT_FALSE(p.manager->IsDetailTarget(8));
  PerformanceEntryAddresses a;
  for (std::uint32_t n = 0; n < kPerformanceDetailCount; ++n) {
    ASSERT_TRUE(p.manager->GetNextDetail(a, 5, 2, 7));
    EXPECT_EQ(a.start_time_offset, 24u + (5 + n) * 16u + 4u);
    EXPECT_EQ(a.count_offset, 8u);
    if (n == 0) p.measure(a, 1, 2);
  }
  EXPECT_FALSE(p.manager->GetNextDetail(a, 5, 2, 7));
  EXPECT_EQ(a.base, nullptr);
  EXPECT_EQ(a.processing_time_offset, 0u);
  p.manager->TapFrame(false, 0, 0);
  std::vector<std::uint8_t> out(512);
  // One version-1 frame: header, one detail; details do not add to the total.
  EXPECT_EQ(p.manager->CopyHistories(out.data(), out.size()), 24u + 16u);
  EXPECT_EQ(u32(&out[4]), 0u);
  EXPECT_EQ(u32(&out[8]), 1u);
  EXPECT_EQ(u32(&out[16]), 0u);
  EXPECT_EQ(out[24 + 0x0C], 5);
  EXPECT_EQ(out[24 + 0x0D], 2);
}

TEST(PerformanceManager, TooSmallBufferKeepsTheFrameForTheNextUpdate) {
  Perf p(5, 5);
  PerformanceEntryAddresses a;
  ASSERT_TRUE(p.manager->GetNextEntry(a, 1, 1));
  p.measure(a, 1, 1);
  p.manager->TapFrame(false, 0, 0);
  std::vector<std::uint8_t> out(48 + 24 + 48);
  EXPECT_EQ(p.manager->CopyHistories(out.data(), out.size() - 1), 0u);
  EXPECT_EQ(p.manager->CopyHistories(out.data(), out.size()), 72u);
}

TEST(PerformanceManager, EntriesBeyondTheFrameAreRefusedAndCountsAreBounded) {
  Perf p(5, 2);
  PerformanceEntryAddresses a;
  EXPECT_TRUE(p.manager->GetNextEntry(a, 1, 1));
  EXPECT_TRUE(p.manager->GetNextEntry(a, 1, 2));
  EXPECT_FALSE(p.manager->GetNextEntry(a, 1, 3));
  // A count past the records (increments the manager did not hand out) is
  // read no further than the frame's records.
  const std::uint32_t wild = 0xFFFFFF;
  std::memcpy(p.area.data() + 4, &wild, 4);
  std::memcpy(p.area.data() + 8, &wild, 4);
  p.manager->TapFrame(false, 0, 0);
  std::vector<std::uint8_t> out(1 << 16);
  EXPECT_LE(p.manager->CopyHistories(out.data(), out.size()), 48u + (2 + 100) * 24u);
}

}  // namespace
}  // namespace vexa::audren
