// The synchronous hardware Opus decoders answered by the SDK's software
// decoders (a libopus-backed stand-in SDK module).

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "runtime/support/log_capture.h"
#include "audio/guest_replacements.h"
#include "loader/linker.h"
#include "sdk_fixture.h"

namespace {

using namespace vexa::audio::test;
namespace n = vexa::audio::names;
using vexa::testing::LogCapture;

constexpr std::uint64_t kSdkWorkSize = 77;
std::uint64_t sdk_hw_work_size(GuestContext* ctx) { return ret(ctx, kSdkWorkSize); }
std::uint64_t sdk_hw_other(GuestContext* ctx) { return ret(ctx, 0x5A5A); }

// The SDK exports every hardware entry point but the multi-stream
// work-buffer size, whose code stays at an address no name leads to.
const std::vector<SdkExport> kHardware = {
    {n::kGetWorkSize, sdk_hw_work_size}, {nullptr, sdk_hw_work_size}, {n::kInit, sdk_hw_other},
    {n::kDecode, sdk_hw_other},          {n::kMsDecode, sdk_hw_other},
};

void install() {
  register_fake_sdk(kHardware);
  install_opus_replacements();
}

// 48 kHz stereo, 20 ms packets at 64 kbit/s: seeded noise over a 440 Hz tone.
std::vector<std::vector<unsigned char>> encode_stereo(int packets) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> noise(-2000, 2000);
  std::vector<std::vector<unsigned char>> out;
  std::vector<opus_int16> pcm(960 * 2);
  for (int p = 0; p < packets; ++p) {
    for (int i = 0; i < 960; ++i) {
      const double t = (p * 960 + i) / 48000.0;
      const int tone = static_cast<int>(8000 * std::sin(2 * M_PI * 440 * t));
      pcm[2 * i] = static_cast<opus_int16>(tone + noise(rng));
      pcm[2 * i + 1] = static_cast<opus_int16>(tone / 2 + noise(rng));
    }
    std::vector<unsigned char> packet(4000);
    const int len = opus_encode(enc, pcm.data(), 960, packet.data(), static_cast<opus_int32>(packet.size()));
    packet.resize(static_cast<std::size_t>(len));
    out.push_back(packet);
  }
  opus_encoder_destroy(enc);
  return out;
}

TEST(OpusReplacements, BindsSixteenNamesAndKeepsUnexportedSdkCode) {
  LogCapture log;
  install();
  const char* order[] = {n::kGetWorkSize,  n::kInit,           n::kFinalize,       n::kReset,
                         n::kSampleRate,   n::kChannelCount,   n::kDecode,         n::kMsGetWorkSize,
                         n::kMsInit,       n::kMsFinalize,     n::kMsReset,        n::kMsSampleRate,
                         n::kMsChannelCount, n::kMsTotalStreams, n::kMsStereoStreams, n::kMsDecode};
  std::vector<std::string> bound;
  for (const auto& s : vexa::dispatch::hle_stats()) bound.push_back(s.name);
  ASSERT_EQ(bound.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(bound[i], order[i]) << i;
    EXPECT_TRUE(vexa::loader::is_overridden(order[i])) << order[i];
  }
  EXPECT_EQ(log.count("Tarnwick: hardware Opus (synchronous + multi-stream) answered by the SDK's software decoders"), 1);
  // Exported: a direct call of the SDK's address reaches the replacement.
  EXPECT_EQ(call_direct(extra_address(0), {48000, 2, 0}), 4096u);
  // Not exported: the warning, imports reach the replacement, the SDK's
  // own code answers direct calls.
  EXPECT_EQ(log.count(std::string("sdk export ") + n::kMsGetWorkSize + " not found: the hwopus service stays reachable"), 1);
  EXPECT_EQ(log.count("not found"), 12) << "every name the SDK does not export, once";
  EXPECT_EQ(call_import(n::kMsGetWorkSize, {48000, 6, 4, 2, 0}), 4096u);
  EXPECT_EQ(call_direct(extra_address(1), {48000, 6, 4, 2, 0}), kSdkWorkSize);
  // Binding happens once.
  install_opus_replacements();
  EXPECT_EQ(vexa::dispatch::hle_stats().size(), 16u);
}

TEST(OpusReplacements, SynchronousDecodeMatchesLibopusByteForByte) {
  LogCapture log;
  install();
  const auto packets = encode_stereo(12);
  alignas(16) static std::uint8_t decoder[256];  // the game's HardwareOpusDecoderType
  EXPECT_EQ(call_import(n::kGetWorkSize, {48000, 2, 0}), 4096u);
  EXPECT_EQ(call_direct(extra_address(2), {g(decoder), 48000, 2, 0, 0, 0}), 0u) << "through the SDK's own address";
  EXPECT_EQ(call_import(n::kSampleRate, {g(decoder)}), 48000u);
  EXPECT_EQ(call_import(n::kChannelCount, {g(decoder)}), 2u);
  EXPECT_EQ(call_import(n::kMsTotalStreams, {g(decoder)}), 0u) << "a single-stream record has no stream counts";
  EXPECT_EQ(call_import(n::kMsStereoStreams, {g(decoder)}), 0u);

  int err = 0;
  OpusDecoder* reference = opus_decoder_create(48000, 2, &err);
  for (const auto& p : packets) {
    std::vector<opus_int16> expected(960 * 2), got(960 * 2, 0x7777);
    ASSERT_EQ(opus_decode(reference, p.data(), static_cast<opus_int32>(p.size()), expected.data(), 960, 0), 960);
    std::uint64_t consumed = 0;
    std::int32_t samples = 0;
    ASSERT_EQ(call_import(n::kDecode, {g(decoder), g(&consumed), g(&samples), g(got.data()), got.size() * 2, g(p.data()),
                                       p.size()}),
              0u);
    EXPECT_EQ(samples, 960);
    EXPECT_EQ(consumed, p.size());
    ASSERT_EQ(std::memcmp(got.data(), expected.data(), got.size() * 2), 0);
  }
  opus_decoder_destroy(reference);
  // A decode error of the SDK comes back unchanged.
  std::vector<opus_int16> pcm(16);
  const unsigned char junk[3] = {0xFF, 0xFF, 0xFF};
  std::uint64_t consumed = 0;
  std::int32_t samples = 0;
  EXPECT_EQ(call_import(n::kDecode, {g(decoder), g(&consumed), g(&samples), g(pcm.data()), 32, g(junk), 3}), kDecodeError);

  const int before = SdkRecord::finalize_calls.load();
  EXPECT_EQ(call_import(n::kFinalize, {g(decoder)}), 0u);
  EXPECT_EQ(SdkRecord::finalize_calls.load(), before + 1);
  // Gone: every call answers 0 and touches nothing.
  samples = 55;
  EXPECT_EQ(call_import(n::kDecode, {g(decoder), g(&consumed), g(&samples), g(pcm.data()), 32, g(packets[0].data()),
                                     packets[0].size()}),
            0u);
  EXPECT_EQ(samples, 55);
  EXPECT_EQ(call_import(n::kSampleRate, {g(decoder)}), 0u);
}

TEST(OpusReplacements, MultiStreamFivePointOneMatchesLibopus) {
  LogCapture log;
  install();
  int err = 0, streams = 0, coupled = 0;
  unsigned char mapping[6];
  OpusMSEncoder* enc = opus_multistream_surround_encoder_create(48000, 6, 1, &streams, &coupled, mapping,
                                                                OPUS_APPLICATION_AUDIO, &err);
  ASSERT_EQ(err, OPUS_OK);
  OpusMSDecoder* reference = opus_multistream_decoder_create(48000, 6, streams, coupled, mapping, &err);
  alignas(16) static std::uint8_t decoder[256];
  EXPECT_EQ(call_import(n::kMsGetWorkSize, {48000, 6, static_cast<std::uint64_t>(streams), 2, 0}), 4096u);
  ASSERT_EQ(call_import(n::kMsInit, {g(decoder), 48000, 6, static_cast<std::uint64_t>(streams),
                                     static_cast<std::uint64_t>(coupled), g(mapping), 0, 0, 0}),
            0u);
  EXPECT_EQ(call_import(n::kMsTotalStreams, {g(decoder)}), static_cast<std::uint64_t>(streams));
  EXPECT_EQ(call_import(n::kMsStereoStreams, {g(decoder)}), static_cast<std::uint64_t>(coupled));
  EXPECT_EQ(call_import(n::kChannelCount, {g(decoder)}), 6u) << "the record's kind picks the SDK function";
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> noise(-3000, 3000);
  for (int p = 0; p < 8; ++p) {
    std::vector<opus_int16> in(960 * 6);
    for (auto& s : in) s = static_cast<opus_int16>(noise(rng));
    std::vector<unsigned char> packet(8000);
    const int len = opus_multistream_encode(enc, in.data(), 960, packet.data(), 8000);
    ASSERT_GT(len, 0);
    std::vector<opus_int16> expected(960 * 6), got(960 * 6);
    ASSERT_EQ(opus_multistream_decode(reference, packet.data(), len, expected.data(), 960, 0), 960);
    std::uint64_t consumed = 0;
    std::int32_t samples = 0;
    ASSERT_EQ(call_import(n::kMsDecode, {g(decoder), g(&consumed), g(&samples), g(got.data()), got.size() * 2,
                                         g(packet.data()), static_cast<std::uint64_t>(len)}),
              0u);
    EXPECT_EQ(samples, 960);
    ASSERT_EQ(std::memcmp(got.data(), expected.data(), got.size() * 2), 0) << "packet " << p;
  }
  const int resets = SdkRecord::reset_calls.load();
  EXPECT_EQ(call_import(n::kReset, {g(decoder)}), 0u);
  EXPECT_EQ(SdkRecord::reset_calls.load(), resets + 1);
  EXPECT_EQ(call_import(n::kMsFinalize, {g(decoder)}), 0u);
  opus_multistream_encoder_destroy(enc);
  opus_multistream_decoder_destroy(reference);
}

TEST(OpusReplacements, FailedInitIsReturnedAndOnlyFourAttachesAreLogged) {
  LogCapture log;
  install();
  alignas(16) static std::uint8_t bad[64];
  EXPECT_EQ(call_import(n::kInit, {g(bad), 12345, 2, 0, 0, 0}), kInitError);
  EXPECT_EQ(log.count("Tarnwick single Opus decoder 0x"), 1);
  EXPECT_EQ(log.count("software init failed 0xe0c1"), 1);
  EXPECT_EQ(call_import(n::kSampleRate, {g(bad)}), 0u) << "no entry was left";

  alignas(16) static std::uint8_t decoders[6][64];
  for (auto& d : decoders) EXPECT_EQ(call_import(n::kInit, {g(d), 48000, 1, 0, 0, 0}), 0u);
  EXPECT_EQ(log.count("-> software decoder (work 0x"), 4);
  // A second attach of one address replaces its record.
  EXPECT_EQ(call_import(n::kInit, {g(decoders[0]), 24000, 2, 0, 0, 0}), 0u);
  EXPECT_EQ(call_import(n::kSampleRate, {g(decoders[0])}), 24000u);
  EXPECT_EQ(log.count("-> software decoder (work 0x"), 4);
}

}  // namespace
