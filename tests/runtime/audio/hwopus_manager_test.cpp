// The asynchronous decoder manager on host queues, decoding through the
// SDK's software decoder (a libopus-backed stand-in SDK module).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "runtime/support/log_capture.h"
#include "audio/guest_replacements.h"
#include "loader/linker.h"
#include "sdk_fixture.h"

namespace {

using namespace vexa::audio::test;
namespace n = vexa::audio::names;
using vexa::testing::LogCapture;

constexpr std::uint64_t kFail = 0x3A6F;
std::uint64_t sdk_sync_rate(GuestContext* ctx) { return ret(ctx, 0x5A5A); }
std::uint64_t sdk_sync_finalize(GuestContext* ctx) { return ret(ctx, 0x5A5B); }

// The SDK's own synchronous code behind two of the shared names.
const std::vector<SdkExport> kHardware = {{n::kQSampleRate, sdk_sync_rate}, {n::kQFinalize, sdk_sync_finalize}};

void install() {
  register_fake_sdk(kHardware);
  install_hwopus_replacements();
}

// One 20 ms stereo packet of a 440 Hz tone.
std::vector<unsigned char> stereo_packet() {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  std::vector<opus_int16> pcm(1920);
  for (int i = 0; i < 960; ++i) pcm[2 * i] = pcm[2 * i + 1] = static_cast<opus_int16>(8000 * std::sin(i * 0.0576));
  std::vector<unsigned char> packet(4000);
  packet.resize(static_cast<std::size_t>(opus_encode(enc, pcm.data(), 960, packet.data(), 4000)));
  opus_encoder_destroy(enc);
  return packet;
}

struct Manager {
  alignas(16) std::uint8_t object[64] = {};
  alignas(16) std::uint8_t event[64] = {};
  Manager(int io_buffers, bool with_event = true) {
    EXPECT_EQ(call_import(n::kMgrInit, {g(object), with_event ? g(event) : 0, 48000, 2, 0, 4, 
                                        static_cast<std::uint64_t>(io_buffers), 0, 0}),
              0u);
  }
  ~Manager() { call_import(n::kMgrFinalize, {g(object)}); }
  std::int64_t free_io() { return static_cast<std::int64_t>(call_import(n::kMgrFreeIo, {g(object)})); }
  std::uint64_t execute() { return call_import(n::kQExecute, {g(object)}); }
};

struct Decoder {
  alignas(16) std::uint8_t object[64] = {};
  ~Decoder() { call_import(n::kQFinalize, {g(object)}); }
  std::uint64_t attach(Manager& m, int channels = 2) {
    return call_import(n::kQInit, {g(object), 48000, static_cast<std::uint64_t>(channels), 0, g(m.object)});
  }
  std::uint64_t enqueue(const void* data, std::uint64_t size, std::uint64_t* consumed = nullptr) {
    return call_import(n::kQEnqueue, {g(object), consumed ? g(consumed) : 0, reinterpret_cast<std::uint64_t>(data), size});
  }
  std::uint64_t dequeue(std::vector<opus_int16>& pcm, std::uint64_t bytes, std::int32_t* samples) {
    return call_import(n::kQDequeue, {g(object), g(samples), g(pcm.data()), bytes});
  }
  std::uint64_t waiting() { return call_import(n::kQWaiting, {g(object)}); }
  std::uint64_t completed() { return call_import(n::kQCompleted, {g(object)}); }
};

TEST(HwOpusManager, BindsFifteenNamesAndKeepsTheSdkForDecodersItDoesNotKnow) {
  LogCapture log;
  install();
  const char* order[] = {n::kMgrWorkSize, n::kMgrInit,    n::kMgrFinalize,   n::kMgrFreeIo, n::kQInit,
                         n::kQFinalize,   n::kQReset,     n::kQSampleRate,   n::kQChannelCount, n::kQEnqueue,
                         n::kQExecute,    n::kQDequeue,   n::kQWaiting,      n::kQExecuting, n::kQCompleted};
  const auto stats = vexa::dispatch::hle_stats();
  ASSERT_EQ(stats.size(), 15u);
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(stats[i].name, order[i]) << i;
    EXPECT_TRUE(vexa::loader::is_overridden(order[i]));
  }
  EXPECT_EQ(log.count("hardware Opus entry points replaced by the SDK software OpusDecoder (ZM4_301_OPUS)"), 1);
  EXPECT_EQ(log.count("not found: the hwopus service stays reachable"), 13);
  EXPECT_EQ(call_import(n::kMgrWorkSize, {48000, 2, 0, 4, 4}), 4096u);
  EXPECT_EQ(call_import(n::kQExecuting, {0}), 0u);

  // A synchronous decoder the manager never attached still gets the SDK's
  // answers, through the import and through the SDK's own address.
  alignas(16) static std::uint8_t sync_decoder[64];
  EXPECT_EQ(call_import(n::kQSampleRate, {g(sync_decoder)}), 0x5A5Au);
  EXPECT_EQ(call_direct(extra_address(0), {g(sync_decoder)}), 0x5A5Au);
  EXPECT_EQ(call_import(n::kQFinalize, {g(sync_decoder)}), 0x5A5Bu);
  EXPECT_EQ(call_import(n::kQChannelCount, {g(sync_decoder)}), 0u) << "no SDK code behind this name";

  // A decoder of the manager gets the software decoder's answers.
  Manager m(4);
  Decoder d;
  ASSERT_EQ(d.attach(m), 0u);
  EXPECT_EQ(call_import(n::kQSampleRate, {g(d.object)}), 48000u);
  EXPECT_EQ(call_import(n::kQChannelCount, {g(d.object)}), 2u);
  EXPECT_EQ(call_import(n::kQFinalize, {g(d.object)}), 0u);
}

TEST(HwOpusManager, IoBuffersAndPacketSizesBoundTheQueue) {
  LogCapture log;
  install();
  Manager m(2);
  Decoder d;
  ASSERT_EQ(d.attach(m), 0u);
  Decoder unattached;
  std::vector<unsigned char> big(6145, 0x11);
  std::uint64_t consumed = 99;
  EXPECT_EQ(unattached.enqueue(big.data(), 8, &consumed), kFail);
  EXPECT_EQ(consumed, 0u);
  for (std::uint64_t size : {7ull, 6145ull}) {
    consumed = 99;
    EXPECT_EQ(d.enqueue(big.data(), size, &consumed), kFail) << size;
    EXPECT_EQ(consumed, 0u) << size;
  }
  EXPECT_EQ(d.enqueue(reinterpret_cast<void*>(0x10), 8, &consumed), kFail) << "unmapped data";
  const auto packet = stereo_packet();
  consumed = 0;
  EXPECT_EQ(d.enqueue(packet.data(), packet.size(), &consumed), 0u);
  EXPECT_EQ(consumed, packet.size());
  EXPECT_EQ(m.free_io(), 1);
  EXPECT_EQ(d.enqueue(big.data(), 6144, &consumed), 0u) << "6144 bytes fit";
  EXPECT_EQ(consumed, 6144u);
  EXPECT_EQ(d.enqueue(big.data(), 8, &consumed), kFail) << "both I/O buffers are held";
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(d.waiting(), 2u);

  ASSERT_EQ(m.execute(), 0u);
  EXPECT_EQ(d.waiting(), 0u);
  EXPECT_EQ(d.completed(), 2u);
  EXPECT_EQ(m.free_io(), 0) << "completed packets still hold their buffers";
  EXPECT_EQ(d.enqueue(big.data(), 8, &consumed), kFail);

  std::vector<opus_int16> pcm(5760);
  std::int32_t samples = 0;
  ASSERT_EQ(d.dequeue(pcm, pcm.size() * 2, &samples), 0u);
  EXPECT_EQ(samples, 960);
  EXPECT_EQ(m.free_io(), 1);
  EXPECT_EQ(d.enqueue(big.data(), 8, &consumed), 0u) << "room again after a dequeue";

  // Reset gives back every buffer the decoder held.
  EXPECT_EQ(call_import(n::kQReset, {g(d.object)}), 0u);
  EXPECT_EQ(m.free_io(), 2);
  EXPECT_EQ(d.completed(), 0u);
}

TEST(HwOpusManager, ExecuteDecodesSignalsAndSubstitutesSilence) {
  LogCapture log;
  install();
  Manager m(8);
  Decoder d;
  ASSERT_EQ(d.attach(m), 0u);
  const int signals = SdkRecord::signal_calls.load();
  EXPECT_EQ(m.execute(), 0u);
  EXPECT_EQ(SdkRecord::signal_calls.load(), signals) << "nothing pending: no signal";

  // A good packet decodes as libopus decodes it.
  const auto packet = stereo_packet();
  int err = 0;
  OpusDecoder* reference = opus_decoder_create(48000, 2, &err);
  std::vector<opus_int16> expected(1920);
  ASSERT_EQ(opus_decode(reference, packet.data(), static_cast<opus_int32>(packet.size()), expected.data(), 960, 0), 960);
  opus_decoder_destroy(reference);
  ASSERT_EQ(d.enqueue(packet.data(), packet.size()), 0u);
  // Five packets the SDK cannot decode.
  std::vector<unsigned char> junk(40, 0xFF);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(d.enqueue(junk.data(), junk.size()), 0u);
  ASSERT_EQ(m.execute(), 0u);
  EXPECT_EQ(SdkRecord::signal_calls.load(), signals + 1);
  EXPECT_EQ(SdkRecord::last_signal.load(), g(m.event));
  EXPECT_EQ(log.count("software decode of a 40-byte packet failed (0xe0c2): silence instead"), 4) << "at most four";

  std::vector<opus_int16> pcm(5760);
  std::int32_t samples = 0;
  EXPECT_EQ(d.dequeue(pcm, 3839, &samples), kFail) << "one byte short";
  ASSERT_EQ(d.dequeue(pcm, 3840, &samples), 0u);
  EXPECT_EQ(samples, 960);
  EXPECT_EQ(std::memcmp(pcm.data(), expected.data(), 3840), 0);
  for (int i = 0; i < 5; ++i) {
    std::fill(pcm.begin(), pcm.end(), 0x5555);
    ASSERT_EQ(d.dequeue(pcm, pcm.size() * 2, &samples), 0u);
    EXPECT_EQ(samples, 960);
    EXPECT_TRUE(std::all_of(pcm.begin(), pcm.begin() + 1920, [](opus_int16 s) { return s == 0; }));
    EXPECT_EQ(pcm[1920], 0x5555) << "exactly 3840 bytes";
  }
  EXPECT_EQ(d.dequeue(pcm, pcm.size() * 2, &samples), kFail) << "nothing left";
  EXPECT_EQ(samples, 0);
}

TEST(HwOpusManager, AttachRefusesUnknownManagersBadChannelCountsAndFailedInit) {
  LogCapture log;
  install();
  Manager m(4);
  Decoder d;
  alignas(16) std::uint8_t nowhere[64] = {};
  EXPECT_EQ(call_import(n::kQInit, {g(d.object), 48000, 2, 0, g(nowhere)}), kFail);
  for (int channels : {0, 3, 6, -1}) EXPECT_EQ(d.attach(m, channels), kFail) << channels;
  EXPECT_EQ(call_import(n::kQInit, {g(d.object), 12345, 2, 0, g(m.object)}), kInitError);
  EXPECT_EQ(d.waiting(), 0u);
  std::uint64_t consumed = 0;
  std::vector<unsigned char> data(16);
  EXPECT_EQ(d.enqueue(data.data(), 16, &consumed), kFail) << "no decoder was left";

  // A finalised manager's decoders can no longer queue, but detach.
  ASSERT_EQ(d.attach(m), 0u);
  EXPECT_EQ(call_import(n::kMgrFinalize, {g(m.object)}), 0u);
  EXPECT_EQ(d.enqueue(data.data(), 16, &consumed), kFail);
  EXPECT_EQ(m.free_io(), 0);
  EXPECT_EQ(m.execute(), kFail);
  const int finals = SdkRecord::finalize_calls.load();
  EXPECT_EQ(call_import(n::kQFinalize, {g(d.object)}), 0u);
  EXPECT_EQ(SdkRecord::finalize_calls.load(), finals + 1);
}

TEST(HwOpusManager, DecodingRunsWithoutTheManagerLock) {
  LogCapture log;
  install();
  Manager m(4);
  Decoder d;
  ASSERT_EQ(d.attach(m), 0u);
  std::vector<unsigned char> held(40, 0xB1);
  ASSERT_EQ(d.enqueue(held.data(), held.size()), 0u);
  SdkRecord::hold = true;
  const int before = SdkRecord::held.load();
  std::thread executor([&] { EXPECT_EQ(m.execute(), 0u); });
  while (SdkRecord::held.load() == before) std::this_thread::yield();
  // While the SDK decodes, the queue answers and can be reset.
  EXPECT_EQ(d.waiting(), 0u);
  EXPECT_EQ(m.free_io(), 3);
  EXPECT_EQ(d.enqueue(held.data(), 8), 0u);
  EXPECT_EQ(call_import(n::kQReset, {g(d.object)}), 0u);
  SdkRecord::hold = false;
  executor.join();
  EXPECT_EQ(d.completed(), 0u) << "the reset dropped the packet in flight";
  EXPECT_EQ(m.free_io(), 4) << "and its buffer";
}

}  // namespace

namespace {

TEST(HwOpusManager, RandomRegistersNeverHurtTheHost) {
  LogCapture log(vexa::log::kError);
  install();
  std::vector<const char*> names = {n::kMgrWorkSize, n::kMgrInit,    n::kMgrFinalize, n::kMgrFreeIo,  n::kQInit,
                                    n::kQFinalize,   n::kQReset,     n::kQSampleRate, n::kQChannelCount, n::kQEnqueue,
                                    n::kQExecute,    n::kQDequeue,   n::kQWaiting,    n::kQExecuting, n::kQCompleted};
  // Mostly the calls that move packets, so queues fill and drain.
  for (int i = 0; i < 3; ++i) names.insert(names.end(), {n::kMgrInit, n::kQInit, n::kQEnqueue, n::kQExecute, n::kQDequeue});
  for (unsigned seed = 1; seed <= 4; ++seed) drive_random(names, seed, 5000);
  // The queues still work afterwards.
  Manager m(2);
  Decoder d;
  ASSERT_EQ(d.attach(m), 0u);
  const auto packet = stereo_packet();
  ASSERT_EQ(d.enqueue(packet.data(), packet.size()), 0u);
  ASSERT_EQ(m.execute(), 0u);
  std::vector<opus_int16> pcm(1920);
  std::int32_t samples = 0;
  EXPECT_EQ(d.dequeue(pcm, 3840, &samples), 0u);
  EXPECT_EQ(samples, 960);
  EXPECT_EQ(m.free_io(), 2);
}

}  // namespace
