// The renderer's work-buffer size against a reference script, and the
// layout the size has to cover.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "audren_test_support.h"
#include "services/audio/audren_service.h"
#include "services/audren/Server/audio_render_system.h"
#include "services/audren/Server/behaviour_info.h"

#ifndef VEXA_WORK_BUFFER_SCRIPT
#error "VEXA_WORK_BUFFER_SCRIPT names the reference script"
#endif

namespace vexa::services {
namespace {

using audren::AudioRendererParameter;
using test::Call;
using test::parameter;
using test::rev;

// The script's sizes for `records`, in order.
std::vector<std::uint64_t> reference_sizes(const std::vector<AudioRendererParameter>& records) {
  char in_path[] = "/tmp/vexa_wbs_XXXXXX";
  const int fd = mkstemp(in_path);
  EXPECT_GE(fd, 0);
  {
    std::ostringstream text;
    for (const auto& p : records)
      text << p.sample_count << ' ' << p.mix_buffer_count << ' ' << p.sub_mix_count << ' ' << p.voice_count << ' '
           << p.sink_count << ' ' << p.effect_count << ' ' << p.performance_frame_count << ' '
           << p.splitter_info_count << ' ' << p.splitter_destination_count << ' '
           << audren::revision_number(p.revision) << '\n';
    const std::string s = text.str();
    EXPECT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    close(fd);
  }
  std::vector<std::uint64_t> sizes;
  const std::string command = std::string("python3 ") + VEXA_WORK_BUFFER_SCRIPT + " < " + in_path;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    unsigned long long v;
    while (std::fscanf(pipe, "%llu", &v) == 1) sizes.push_back(v);
    pclose(pipe);
  }
  std::remove(in_path);
  EXPECT_EQ(sizes.size(), records.size()) << "the reference script did not answer every record";
  return sizes;
}

std::uint64_t size_of(ipc::Service& audren, const AudioRendererParameter& p) {
  Call c;
  c.in_bytes(&p, sizeof p).run(audren, 1);
  EXPECT_EQ(c.result, 0u);
  return c.u64(0);
}

TEST(WorkBufferSize, KnownRecordsMatchTheReference) {
  test::LogCapture log;
  auto audren = make_audren();
  Call empty;
  empty.run(*audren, 1);
  EXPECT_EQ(empty.result, 0u);
  EXPECT_EQ(empty.u64(0), 0x1000u);

  struct Case {
    AudioRendererParameter p;
    std::uint64_t expected;
  };
  std::vector<Case> cases = {
      {parameter(240, 24, 0, 32, 1, 2, 0, 0, 0, rev(8)), 0x19000},
      {parameter(240, 24, 0, 32, 1, 2, 1, 0, 0, rev(8)), 0x1b000},
      {parameter(240, 24, 2, 64, 2, 8, 0, 16, 64, rev(1)), 0x3a000},
      {parameter(240, 24, 2, 64, 2, 8, 0, 16, 64, rev(12)), 0x41000},
  };
  for (int r = 2; r <= 11; ++r) cases.push_back({parameter(240, 24, 2, 64, 2, 8, 0, 16, 64, rev(r)), 0x3e000});
  std::vector<AudioRendererParameter> records;
  for (const auto& c : cases) records.push_back(c.p);
  const auto reference = reference_sizes(records);
  ASSERT_EQ(reference.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(reference[i], cases[i].expected) << "case " << i;
    EXPECT_EQ(size_of(*audren, cases[i].p), cases[i].expected) << "case " << i;
  }
  EXPECT_EQ(log.count("GetWorkBufferSize = 0x19000"), 1);
}

TEST(WorkBufferSize, RandomRecordsMatchTheReference) {
  std::mt19937 rng(47);
  std::vector<AudioRendererParameter> records;
  for (int i = 0; i < 400; ++i) {
    auto n = [&](std::uint32_t max) { return std::uniform_int_distribution<std::uint32_t>(0, max)(rng); };
    records.push_back(parameter(n(960), n(48), n(8), n(512), n(4), n(32), n(4), n(64), n(256), rev(n(15))));
  }
  auto audren = make_audren();
  const auto reference = reference_sizes(records);
  ASSERT_EQ(reference.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i)
    ASSERT_EQ(size_of(*audren, records[i]), reference[i]) << "record " << i;
}

TEST(WorkBufferSize, UnsupportedRevisionIsRefused) {
  test::LogCapture log;
  auto audren = make_audren();
  auto p = test::usual();
  p.revision = 0x40564552;  // "REV" + '@': number 16
  Call c;
  c.in_bytes(&p, sizeof p).run(*audren, 1);
  EXPECT_EQ(c.result, 0x499u);
  EXPECT_TRUE(c.response.data.empty());
  EXPECT_EQ(log.count("library revision REV16 is not supported"), 1);
  p.revision = 0x40764552;  // "REv" + '@' is still supported
  Call lower;
  lower.in_bytes(&p, sizeof p).run(*audren, 1);
  EXPECT_EQ(lower.result, 0u);
}

TEST(WorkBufferSize, RevisionNumbers) {
  EXPECT_EQ(audren::revision_number(rev(8)), 8);
  EXPECT_EQ(audren::revision_number(rev(15)), 15);
  EXPECT_EQ(audren::revision_number(0x31764552), 1);  // "REv1"
  EXPECT_LT(audren::revision_number(0), 0);
  EXPECT_TRUE(audren::revision_supported(rev(15)));
  EXPECT_FALSE(audren::revision_supported(rev(16)));
}

// Whatever a record asks for, the layout fits in the size the renderer
// reports, and never in one byte less than the layout's end.
TEST(WorkBufferLayout, FitsInTheReportedSize) {
  std::mt19937 rng(8);
  int planned = 0;
  for (int i = 0; i < 20000; ++i) {
    auto n = [&](std::uint32_t lo, std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng); };
    const auto p = parameter(n(1, 1024), n(1, 64), n(0, 32), n(1, 1024), n(0, 8), n(0, 64), n(0, 8), n(0, 128),
                             n(0, 512), rev(n(0, 15)));
    if (p.sub_mix_count + p.sink_count == 0) continue;
    const std::uint64_t size = audren::work_buffer_size(p);
    audren::WorkBufferLayout layout;
    ASSERT_EQ(audren::plan_work_buffer(p, size, layout), 0u) << "record " << i;
    ASSERT_LE(layout.end, size);
    EXPECT_EQ(audren::plan_work_buffer(p, layout.end - 1, layout), audren::kResultWorkBuffer);
    ++planned;
  }
  EXPECT_GT(planned, 15000);
}

TEST(WorkBufferLayout, BlocksFollowTheRevision) {
  audren::WorkBufferLayout layout;
  using L = audren::WorkBufferLayout;
  auto p = parameter(240, 24, 2, 64, 2, 8, 0, 16, 64, rev(1));
  ASSERT_EQ(audren::plan_work_buffer(p, audren::work_buffer_size(p), layout), 0u);
  EXPECT_FALSE(layout.blocks[L::kTopologicalOrder].present);
  EXPECT_FALSE(layout.blocks[L::kConnectionMatrix].present);
  EXPECT_FALSE(layout.blocks[L::kSplitterInfos].present);
  p.revision = rev(12);
  ASSERT_EQ(audren::plan_work_buffer(p, audren::work_buffer_size(p), layout), 0u);
  EXPECT_EQ(layout.blocks[L::kSplitterDestinations].size, 296u * 64);
  EXPECT_EQ(layout.blocks[L::kSplitterFilterStates].size, 128u * 64);
  EXPECT_EQ(layout.blocks[L::kMixBuffers].offset, 0u);
  EXPECT_EQ(layout.blocks[L::kDepop].offset % 64, 0u);
  p.revision = rev(11);
  ASSERT_EQ(audren::plan_work_buffer(p, audren::work_buffer_size(p), layout), 0u);
  EXPECT_EQ(layout.blocks[L::kSplitterDestinations].size, 224u * 64);
  EXPECT_FALSE(layout.blocks[L::kSplitterFilterStates].present);
  p.effect_count = 0;
  ASSERT_EQ(audren::plan_work_buffer(p, audren::work_buffer_size(p), layout), 0u);
  EXPECT_FALSE(layout.blocks[L::kEffectOrder].present);
}

}  // namespace
}  // namespace vexa::services
