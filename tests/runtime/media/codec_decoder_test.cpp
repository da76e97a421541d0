// The codec decoders on the host side: NV12 conversion, decoding with
// libvpx and dav1d against ffmpeg's own decoding of the same files, output
// buffers, the end of stream, queue limits, the worker's limits and the
// media counters.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "config/settings.h"
#include "diag/gauges.h"
#include "media/codec_decoder.h"
#include "media/codec_diag.h"
#include "media/codec_state.h"
#include "media/movie_stats.h"
#include "media/nv12.h"
#include "media_test_support.h"
#include "runtime/support/log_capture.h"

namespace vexa::media {
namespace {

using testing::read_ivf;

std::vector<Picture> decode_all(Decoder& d, const std::vector<testing::IvfFrame>& frames) {
  std::vector<Picture> out;
  std::lock_guard lock(d.decode_mutex);
  for (const auto& f : frames) d.decode_packet(f.bytes.data(), f.bytes.size(), f.pts, out);
  d.decode_packet(nullptr, 0, 0, out);
  return out;
}

std::vector<std::uint8_t> concat(const std::vector<Picture>& pictures) {
  std::vector<std::uint8_t> all;
  for (const auto& p : pictures) all.insert(all.end(), p.bytes.begin(), p.bytes.end());
  return all;
}

struct DecoderGuard {
  std::shared_ptr<Decoder> d;
  explicit DecoderGuard(std::uint32_t codec) : d(open_decoder(codec, 64, 48)) {}
  ~DecoderGuard() { finalize_decoder(nullptr, d); }
  Decoder* operator->() { return d.get(); }
};

TEST(Nv12Copy, PadsShortRowsAndZeroesRowsPastTheSource) {
  const std::uint8_t y[3][5] = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {11, 12, 13, 14, 15}};
  const std::uint8_t u[2][3] = {{20, 21, 22}, {23, 24, 25}};
  const std::uint8_t v[2][3] = {{30, 31, 32}, {33, 34, 35}};
  std::vector<std::uint8_t> dst(8 * 4 + 2 * 8, 0xEE);
  copy_i420_to_nv12(dst.data(), 8, 4, 5, 3, &y[0][0], 5, &u[0][0], 3, &v[0][0], 3);
  for (int row = 0; row < 3; ++row) {
    for (int x = 0; x < 5; ++x) EXPECT_EQ(dst[row * 8 + x], y[row][x]) << row << "," << x;
    for (int x = 5; x < 8; ++x) EXPECT_EQ(dst[row * 8 + x], 0) << row << "," << x;
  }
  for (int x = 0; x < 8; ++x) EXPECT_EQ(dst[24 + x], 0);
  for (int row = 0; row < 2; ++row) {
    const std::uint8_t* c = &dst[32 + row * 8];
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(c[2 * j], u[row][j]);
      EXPECT_EQ(c[2 * j + 1], v[row][j]);
    }
    EXPECT_EQ(c[6], 0);
    EXPECT_EQ(c[7], 0);
  }
}

TEST(CodecDecode, Vp9Vp8AndAv1PicturesMatchFfmpegsNv12) {
  struct Case {
    std::uint32_t codec;
    const char* file;
    std::size_t frames;
  };
  for (const Case& c : {Case{kCodecVp9, "vp9_64x48_10.ivf", 10}, Case{kCodecVp8, "vp8_64x48_5.ivf", 5},
                        Case{kCodecAv1, "av1_8bit_5.ivf", 5}}) {
    SCOPED_TRACE(c.file);
    DecoderGuard d(c.codec);
    const auto frames = read_ivf(testing::fixture(c.file));
    ASSERT_EQ(frames.size(), c.frames);
    const auto pictures = decode_all(*d.d, frames);
    ASSERT_EQ(pictures.size(), c.frames);
    for (const auto& p : pictures) {
      EXPECT_EQ(p.width, 64);
      EXPECT_EQ(p.height, 48);
      EXPECT_FALSE(p.end_of_stream);
    }
    const auto reference = testing::ffmpeg_nv12(testing::fixture(c.file));
    ASSERT_EQ(reference.size(), c.frames * 64 * 48 * 3 / 2) << "ffmpeg did not decode the fixture";
    EXPECT_TRUE(concat(pictures) == reference);
    EXPECT_EQ(d->pictures.load(), c.frames);
  }
}

TEST(CodecDecode, OddSizedVp9PictureIsRoundedUpToEven) {
  DecoderGuard d(kCodecVp9);
  const auto pictures = decode_all(*d.d, read_ivf(testing::fixture("vp9_1921x1081.ivf")));
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].width, 1922);
  EXPECT_EQ(pictures[0].height, 1082);
  EXPECT_EQ(pictures[0].bytes.size(), 3'119'406u);
}

TEST(CodecDecode, TenBitAv1IsReportedPerPictureAndNothingIsPlaced) {
  testing::LogCapture log;
  DecoderGuard d(kCodecAv1);
  for (std::uint32_t i = 0; i < 4; ++i) register_buffer(*d.d, i, 0, 0);
  const auto frames = read_ivf(testing::fixture("av1_10bit_3.ivf"));
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) submit_packet(nullptr, *d.d, f.bytes.data(), f.bytes.size(), f.pts, false);
  submit_packet(nullptr, *d.d, nullptr, 0, 0, true);
  ASSERT_TRUE(testing::wait_for([&] { return codec_state().counters.errors.load() >= 3; }));
  ASSERT_TRUE(testing::wait_for([&] {
    std::lock_guard lock(d->state_mutex);
    return d->pending.empty() && d->end_of_stream_seen;
  }));
  EXPECT_EQ(codec_state().counters.errors.load(), 3u);
  EXPECT_EQ(first_codec_error(), "decoder 1: AV1 picture 10 bits, layout 1 not handled (8-bit 4:2:0 only)");
  EXPECT_EQ(log.count("first error: decoder 1: AV1 picture 10 bits, layout 1 not handled (8-bit 4:2:0 only)"), 1);
  EXPECT_EQ(d->pictures.load(), 0u);
  std::lock_guard lock(d->state_mutex);
  std::size_t filled_with_pictures = 0;
  for (const auto& slot : d->slots)
    if (slot.filled && !slot.end_of_stream) ++filled_with_pictures;
  EXPECT_EQ(filled_with_pictures, 0u);
}

TEST(CodecBuffers, RegisterFillsPendAndAtMostEightFifoEntriesAndDropsHighIndices) {
  testing::LogCapture log;
  DecoderGuard d(kCodecVp9);
  for (std::uint32_t i = 0; i < 10; ++i) register_buffer(*d.d, i, 0x1000 + i, 0);
  {
    std::lock_guard lock(d->state_mutex);
    EXPECT_EQ(d->pend.size(), 10u);
    EXPECT_EQ(d->fifo.size(), 8u);
  }
  const auto before = d->slots;
  register_buffer(*d.d, 40, 0x2000, 0);
  EXPECT_EQ(log.count("register: buffer index 40 is past the 32 slots and was dropped"), 1);
  std::lock_guard lock(d->state_mutex);
  EXPECT_EQ(d->pend.size(), 10u);
  EXPECT_EQ(d->fifo.size(), 8u);
  EXPECT_EQ(d->registered.at(40), 0x2000u);
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    EXPECT_EQ(d->slots[i].registered, before[i].registered);
    EXPECT_EQ(d->slots[i].generation, before[i].generation);
  }
}

TEST(CodecBuffers, AcquireHandsOutGenerationAndIndexOrAnswersNoBuffer) {
  testing::LogCapture log;
  DecoderGuard d(kCodecVp9);
  AcquiredBuffer out;
  EXPECT_EQ(acquire_output(nullptr, d.d, out), kResultNoBuffer);
  EXPECT_EQ(out.index, 0u);
  EXPECT_EQ(out.sync_a, 0u);
  EXPECT_EQ(out.sync_b, 0u);
  EXPECT_EQ(log.count("acquire -> 3604 (no buffer): pend 0 fifo 0 held 0 pending 0 | the client has to come back later"), 1);

  register_buffer(*d.d, 3, 0, 0);
  ASSERT_EQ(acquire_output(nullptr, d.d, out), 0u);
  EXPECT_EQ(out.index, 3u);
  EXPECT_EQ(out.sync_a, 0x4E58435600000000ULL | d->id);
  EXPECT_EQ(out.sync_b, (1ULL << 32) | 3);
  release_output(*d.d, 3, 0);
  ASSERT_EQ(acquire_output(nullptr, d.d, out), 0u);
  EXPECT_EQ(out.sync_b, (2ULL << 32) | 3);
  SlotProperties props;
  EXPECT_FALSE(slot_properties(*d.d, 3, props));
  EXPECT_FALSE(slot_properties(*d.d, 40, props));
}

TEST(CodecBuffers, PtsShiftAppliesToPositiveTimesOnly) {
  codec_state().settings.pts_shift_ns = 100 * 1'000'000LL;
  EXPECT_EQ(output_pts(33'366'666), 133'366'666);
  EXPECT_EQ(output_pts(0), 0);
  EXPECT_EQ(output_pts(-5), -5);
}

std::atomic<std::int64_t> g_fake_ns{1'000};
std::int64_t fake_clock() { return g_fake_ns.load(); }

TEST(CodecBuffers, WallClockPtsStartsAtTheFirstPositiveTime) {
  set_codec_clock(fake_clock);
  codec_state().settings.pts_wallclock = true;
  g_fake_ns = 5'000'000'000;
  EXPECT_EQ(output_pts(0), 0);
  EXPECT_EQ(output_pts(40), 0);
  g_fake_ns += 250'000'000;
  EXPECT_EQ(output_pts(80), 250'000'000);
  set_codec_clock(nullptr);
}

// Submits the fixture's frames and an empty end-of-stream packet, with
// enough buffers for all of them.
TEST(CodecEndOfStream, OneEmptyBufferAfterTheLastPictureAndASecondPacketChangesNothing) {
  DecoderGuard d(kCodecVp9);
  for (std::uint32_t i = 0; i < 12; ++i) register_buffer(*d.d, i, 0, 0);
  const auto frames = read_ivf(testing::fixture("vp9_64x48_10.ivf"));
  for (std::size_t i = 0; i < frames.size(); ++i)
    ASSERT_EQ(submit_packet(nullptr, *d.d, frames[i].bytes.data(), frames[i].bytes.size(),
                            static_cast<std::int64_t>(i + 1) * 33'366'666, false),
              0u);
  ASSERT_EQ(submit_packet(nullptr, *d.d, nullptr, 0, 0, true), 0u);
  auto eos_slots = [&] {
    std::size_t n = 0;
    for (const auto& s : d->slots)
      if (s.filled && s.end_of_stream) ++n;
    return n;
  };
  ASSERT_TRUE(testing::wait_for([&] {
    std::lock_guard lock(d->state_mutex);
    return eos_slots() == 1;
  }));
  EXPECT_EQ(submit_packet(nullptr, *d.d, nullptr, 0, 0, true), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(d->state_mutex);
  EXPECT_EQ(eos_slots(), 1u);
  EXPECT_TRUE(d->pending.empty());
  std::size_t pictures = 0;
  for (std::uint32_t i = 0; i < 11; ++i) {
    const auto& s = d->slots[i];
    ASSERT_TRUE(s.filled) << i;
    if (s.end_of_stream) {
      EXPECT_EQ(i, 10u) << "the end of stream went out before the last picture";
      EXPECT_EQ(s.width, 0);
      EXPECT_EQ(s.height, 0);
      EXPECT_EQ(s.pts, 0);
    } else {
      ++pictures;
      EXPECT_EQ(s.width, 64);
      EXPECT_EQ(s.pts, static_cast<std::int64_t>(i + 1) * 33'366'666);
    }
  }
  EXPECT_EQ(pictures, 10u);
  EXPECT_FALSE(d->slots[11].filled);
}

TEST(CodecFlush, ReturnsBuffersDropsHeldPicturesAndDecodesAgainFromAKeyframe) {
  DecoderGuard d(kCodecVp9);
  register_buffer(*d.d, 0, 0, 0);
  register_buffer(*d.d, 1, 0, 0);
  const auto frames = read_ivf(testing::fixture("vp9_64x48_10.ivf"));
  for (const auto& f : frames) submit_packet(nullptr, *d.d, f.bytes.data(), f.bytes.size(), f.pts, false);
  ASSERT_TRUE(testing::wait_for([&] {
    std::lock_guard lock(d->state_mutex);
    return d->held.size() == 8 && d->pending.empty();
  }));
  {
    std::lock_guard lock(d->state_mutex);
    d->fifo.clear();  // as if the client had acquired both
  }
  flush_decoder(nullptr, *d.d);
  {
    std::lock_guard lock(d->state_mutex);
    EXPECT_TRUE(d->held.empty());
    EXPECT_EQ(d->pend.size(), 2u);
    EXPECT_EQ(d->fifo.size(), 2u);
    for (std::uint32_t i = 0; i < 2; ++i) {
      EXPECT_FALSE(d->slots[i].filled);
      EXPECT_EQ(d->slots[i].generation, 2u);
    }
  }
  for (const auto& f : frames) submit_packet(nullptr, *d.d, f.bytes.data(), f.bytes.size(), f.pts, false);
  // The slots fill with the first two pictures; the count is read once the
  // worker has decoded the whole second round.
  ASSERT_TRUE(testing::wait_for([&] {
    std::lock_guard lock(d->state_mutex);
    return d->slots[0].filled && d->slots[1].filled && d->pictures.load() >= 20;
  }));
  std::lock_guard lock(d->state_mutex);
  EXPECT_EQ(d->slots[0].filled_generation, 2u);
  EXPECT_EQ(d->slots[0].width, 64);
  EXPECT_EQ(d->slots[0].pts, frames[0].pts);
  EXPECT_EQ(d->pictures.load(), 20u);
}

TEST(CodecSubmit, FullQueueRefusesDataButTakesOneEndOfStream) {
  DecoderGuard d(kCodecVp9);
  const std::uint8_t byte = 0;
  {
    // The worker cannot take packets while the decode mutex is held here.
    std::lock_guard hold(d->decode_mutex);
    for (std::size_t i = 0; i < kMaxPendingPackets; ++i) ASSERT_EQ(submit_packet(nullptr, *d.d, &byte, 1, 0, false), 0u);
    EXPECT_EQ(submit_packet(nullptr, *d.d, &byte, 1, 0, false), kResultQueueFull);
    {
      std::lock_guard lock(d->state_mutex);
      EXPECT_EQ(d->pending.size(), kMaxPendingPackets);
    }
    EXPECT_EQ(submit_packet(nullptr, *d.d, nullptr, 0, 0, true), 0u);
    EXPECT_EQ(submit_packet(nullptr, *d.d, nullptr, 0, 0, true), 0u);
    std::lock_guard lock(d->state_mutex);
    EXPECT_EQ(d->pending.size(), kMaxPendingPackets + 1);
    EXPECT_TRUE(d->pending.back().end_of_stream);
  }
}

struct HeldCase {
  std::int64_t advance_ns;
  std::size_t held;
};

class CodecWorkerLimit : public ::testing::TestWithParam<HeldCase> {};

TEST_P(CodecWorkerLimit, StopsTakingPacketsAtTheHeldLimitAndReleaseLetsOneMoreIn) {
  g_fake_ns = 1'000;
  set_codec_clock(fake_clock);
  DecoderGuard d(kCodecVp9);
  // The worker notes its start time when it begins; the clock moves after.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_fake_ns += GetParam().advance_ns;
  for (std::uint32_t i = 0; i < 4; ++i) register_buffer(*d.d, i, 0, 0);
  const auto frames = read_ivf(testing::fixture("vp9_64x48_10.ivf"));
  for (int round = 0; round < 4; ++round)
    for (const auto& f : frames) submit_packet(nullptr, *d.d, f.bytes.data(), f.bytes.size(), f.pts, false);
  const std::size_t held = GetParam().held;
  ASSERT_TRUE(testing::wait_for([&] {
    std::lock_guard lock(d->state_mutex);
    return d->held.size() >= held;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  {
    std::lock_guard lock(d->state_mutex);
    EXPECT_EQ(d->held.size(), held);
    EXPECT_EQ(d->pending.size(), 40 - 4 - held);
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(d->slots[i].filled);
  }
  release_output(*d.d, 0, 0);
  {
    std::lock_guard lock(d->state_mutex);
    EXPECT_FALSE(d->slots[0].filled) << "Release itself places nothing";
  }
  AcquiredBuffer out;
  ASSERT_EQ(acquire_output(nullptr, d.d, out), 0u);
  EXPECT_EQ(out.index, 0u);
  std::lock_guard lock(d->state_mutex);
  EXPECT_TRUE(d->slots[0].filled);
  EXPECT_EQ(d->slots[0].filled_generation, 2u);
  set_codec_clock(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Phases, CodecWorkerLimit,
                         ::testing::Values(HeldCase{0, 24}, HeldCase{11'000'000'000LL, 4}));

TEST(MediaCounters, GaugesAndCodecQueriesAreZeroBeforeAnyMovie) {
  std::size_t media_gauges = 0;
  for (const auto& [name, value] : diag::snapshot_gauges()) {
    if (name.rfind("media.", 0) != 0) continue;
    ++media_gauges;
    EXPECT_EQ(value, 0) << name;
  }
  EXPECT_EQ(media_gauges, 10u);
  MovieStats stats;
  movie_counters().video_frames += 3;
  movie_stats(stats);
  EXPECT_EQ(stats.video_frames, 3u);
  EXPECT_FALSE(decoder_active());
  EXPECT_FALSE(codec_pictures_held());
  EXPECT_EQ(latest_picture_time(), 0);
}

TEST(MediaCounters, LastFinalizedDecoderClearsTheActiveFlag) {
  auto a = open_decoder(kCodecVp9, 64, 48);
  auto b = open_decoder(kCodecAv1, 64, 48);
  EXPECT_TRUE(decoder_active());
  {
    // A picture held without a free buffer.
    std::lock_guard lock(a->state_mutex);
    a->held.push_back(Picture{});
  }
  EXPECT_TRUE(codec_pictures_held());
  finalize_decoder(nullptr, a);
  EXPECT_TRUE(decoder_active());
  EXPECT_FALSE(codec_pictures_held());
  finalize_decoder(nullptr, b);
  EXPECT_FALSE(decoder_active());
  EXPECT_EQ(latest_picture_time(), 0);
  EXPECT_EQ(codec_state().counters.finalized.load(), 2u);
}

TEST(CodecSettings, DecoderThreadsAreClampedAndFollowTheProcessorCount) {
  EXPECT_EQ(decoder_thread_setting(32), 8);
  EXPECT_EQ(decoder_thread_setting(4), 4);
  EXPECT_EQ(decoder_thread_setting(12), 6);
  config::set("media", "video_decoder_threads", "0");
  EXPECT_EQ(decoder_thread_setting(32), 1);
  config::set("media", "video_decoder_threads", "99");
  EXPECT_EQ(decoder_thread_setting(32), 16);
}

// Damaged packets (bits flipped, cut short, random bytes) go through the
// decoders: nothing crashes and every picture has the size it claims.
TEST(CodecFuzz, DamagedPacketsNeverBreakTheDecoders) {
  std::mt19937 rng(1234);
  struct Stream {
    std::uint32_t codec;
    const char* file;
  };
  for (const Stream& s : {Stream{kCodecVp9, "vp9_64x48_10.ivf"}, Stream{kCodecVp8, "vp8_64x48_5.ivf"},
                          Stream{kCodecAv1, "av1_8bit_5.ivf"}}) {
    const auto frames = read_ivf(testing::fixture(s.file));
    ASSERT_FALSE(frames.empty());
    DecoderGuard d(s.codec);
    std::lock_guard lock(d->decode_mutex);
    for (int i = 0; i < 300; ++i) {
      std::vector<std::uint8_t> packet = frames[rng() % frames.size()].bytes;
      switch (rng() % 3) {
        case 0:
          for (int flips = 1 + static_cast<int>(rng() % 8); flips > 0; --flips) packet[rng() % packet.size()] ^= 1u << (rng() % 8);
          break;
        case 1:
          packet.resize(1 + rng() % packet.size());
          break;
        default:
          for (auto& b : packet) b = static_cast<std::uint8_t>(rng());
      }
      std::vector<Picture> out;
      d->decode_packet(packet.data(), packet.size(), i, out);
      for (const auto& p : out) {
        ASSERT_EQ(p.bytes.size(), static_cast<std::size_t>(p.width) * p.height * 3 / 2);
        ASSERT_EQ(p.width % 2, 0);
        ASSERT_EQ(p.height % 2, 0);
      }
    }
  }
}

}  // namespace
}  // namespace vexa::media
