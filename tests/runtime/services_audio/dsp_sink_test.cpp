// The sink commands: ring blocks and their wrap, the 16-bit conversion, the
// down-mix and the device hand-over, against a recording device.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "audio/host_audio_device.h"
#include "services/audren/Dsp/Command/sink_commands.h"
#include "services/audren/Server/Sink/sink_info.h"
#include "services/audren/Server/Upsampler/upsampler_manager.h"
#include "dsp_frame_support.h"
#include "services/audren/Server/command_buffer.h"

namespace vexa::audren {
namespace {

using test::Frame;

struct RecordingDevice final : IHardwareDevice {
  explicit RecordingDevice(std::uint32_t c) : channels(c) {}
  void SetVolume(float) override {}
  float GetVolume() const override { return 1.0f; }
  std::uint32_t GetSampleRate() const override { return 48000; }
  std::uint32_t GetChannelCount() const override { return channels; }
  void AppendBuffer(const std::int16_t* s, std::uint64_t count, std::uint32_t w) override {
    block.assign(s, s + count);
    width = w;
    ++calls;
  }
  std::uint32_t channels;
  std::vector<std::int16_t> block;
  std::uint32_t width = 99;
  int calls = 0;
};

TEST(DspSink, ConversionSaturatesTruncatesAndZeroesNaN) {
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {{40000.0f, 32767}, {-40000.0f, -32768}, {1.9f, 1}, {-1.9f, -1},
               {std::numeric_limits<float>::quiet_NaN(), 0}, {32767.9f, 32767}, {-32768.0f, -32768}};
  for (const auto& c : cases) EXPECT_EQ(SinkSample(c.in), c.out) << c.in;
}

TEST(DspSink, CircularBufferLaysInputsAsConsecutiveBlocksAndWraps) {
  Frame f(240, 4);
  for (int i = 0; i < 240; ++i) {
    f.buf(2)[i] = 1000.0f + i;
    f.buf(3)[i] = -1000.0f - i;
  }
  std::vector<std::int16_t> ring(720, 7);
  CircularBufferSink sink;
  sink.ring.forced = reinterpret_cast<std::uint64_t>(ring.data());
  sink.size = 1440;
  sink.input_count = 2;
  sink.inputs[0] = 0;
  sink.inputs[1] = 1;
  for (std::uint32_t start : {0u, 960u}) {
    sink.current_position = start;
    CircularBufferSinkCommand::Initialize(f.cb, 2, sink, kSystemNodeId);
    auto* cmd = static_cast<CircularBufferSinkCommand*>(f.list.commands.back().get());
    EXPECT_EQ(cmd->GetType(), 21);
    EXPECT_EQ(cmd->inputs[0], 2);
    f.Run();
    const std::size_t at0 = start / 2, at1 = ((start + 480) % 1440) / 2;
    EXPECT_EQ(ring[at0], 1000);
    EXPECT_EQ(ring[at0 + 239], 1239);
    EXPECT_EQ(ring[at1], -1000);
    EXPECT_EQ(ring[at1 + 239], -1239);
  }
  // An unmapped ring (address 0) is skipped.
  sink.ring.forced = 0;
  CircularBufferSinkCommand::Initialize(f.cb, 2, sink, kSystemNodeId);
  f.Run();
}

TEST(DspSink, CircularBufferNeverWritesPastARingThatIsNoMultipleOfTheBlock) {
  // A 1000-byte ring ending right at a guard page: blocks are 480 bytes.
  const long page = sysconf(_SC_PAGESIZE);
  auto* map = static_cast<std::uint8_t*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
  std::uint8_t* ring = map + page - 1000;
  Frame f(240, 2);
  for (int i = 0; i < 240; ++i) f.buf(0)[i] = f.buf(1)[i] = 5.0f;
  CircularBufferSink sink;
  sink.ring.forced = reinterpret_cast<std::uint64_t>(ring);
  sink.size = 1000;
  sink.input_count = 2;
  sink.inputs[1] = 1;
  sink.current_position = 800;
  CircularBufferSinkCommand::Initialize(f.cb, 0, sink, kSystemNodeId);
  f.Run();  // a write past the ring would fault on the guard page
  std::int16_t v;
  std::memcpy(&v, ring + 998, 2);
  EXPECT_EQ(v, 5);
  std::memcpy(&v, ring, 2);
  EXPECT_EQ(v, 5);  // the split block's rest wrapped to the start
  munmap(map, 2 * page);
}

TEST(DspSink, DownMixFoldsSurroundIntoTheFirstTwoBuffers) {
  Frame f(4, 6);
  for (int k = 0; k < 6; ++k)
    for (int i = 0; i < 4; ++i) f.buf(k)[i] = 0.0f;
  for (int i = 0; i < 4; ++i) f.buf(0)[i] = f.buf(2)[i] = f.buf(3)[i] = f.buf(4)[i] = 1000.0f;
  for (int i = 0; i < 4; ++i) f.buf(5)[i] = 77.0f;
  const std::uint8_t io[6] = {0, 1, 2, 3, 4, 5};
  DownMixSurroundToStereoCommand::Initialize(f.cb, 0, io, io, DefaultDownMixCoefficients(), kSystemNodeId);
  EXPECT_EQ(f.list.commands.back()->GetType(), 18);
  f.Run();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(f.buf(0)[i], 2665.0f);
    // FR 0, C 707, BR 77 x 0.707, LFE 251.
    EXPECT_EQ(f.buf(1)[i], std::nearbyint(0.0f + (707.0f + (0.707f * 77.0f + 251.0f))));
    for (int k = 2; k < 6; ++k) EXPECT_EQ(f.buf(k)[i], 0.0f) << k;
  }
  // Indexes outside the list read as silence and write nothing.
  const std::uint8_t far[6] = {0, 1, 40, 41, 42, 43};
  DownMixSurroundToStereoCommand::Initialize(f.cb, 0, far, far, DefaultDownMixCoefficients(), kSystemNodeId);
  f.Run();
  EXPECT_EQ(f.buf(0)[0], 2665.0f);
}

TEST(DspSink, DeviceSinkWidthsByInputsAndDeviceChannels) {
  const struct {
    std::uint32_t inputs, channels, width;
  } cases[] = {{2, 2, 2}, {2, 6, 6}, {6, 2, 2}, {1, 2, 1}, {0, 2, 0}};
  for (const auto& c : cases) {
    Frame f(240, 6);
    for (int k = 0; k < 6; ++k)
      for (int i = 0; i < 240; ++i) f.buf(k)[i] = static_cast<float>(100 * (k + 1) + i);
    RecordingDevice dev(c.channels);
    f.list.output_device = &dev;
    DeviceSink sink;
    const std::uint32_t n = c.inputs;
    std::memcpy(sink.device_parameter.data() + 0x100, &n, 4);
    for (int k = 0; k < 6; ++k) sink.device_parameter[0x104 + k] = static_cast<std::uint8_t>(k);
    DeviceSinkCommand::Initialize(f.cb, 0, sink, 0, std::span<float>(f.data), kSystemNodeId);
    EXPECT_EQ(f.list.commands.back()->GetType(), 20);
    f.Run();
    ASSERT_EQ(dev.calls, 1);
    EXPECT_EQ(dev.width, c.width);
    ASSERT_EQ(dev.block.size(), std::size_t{c.width} * 240);
    for (std::uint32_t ch = 0; ch < c.width; ++ch) {
      const bool live = ch < std::min(c.inputs, c.channels);
      EXPECT_EQ(dev.block[ch], live ? 100 * (ch + 1) : 0) << ch;
      EXPECT_EQ(dev.block[239 * c.width + ch], live ? 100 * (ch + 1) + 239 : 0) << ch;
    }
  }
}

TEST(DspSink, DeviceSinkReadsTheUpsamplerByPositionAndIsSilentWithoutOne) {
  // 32 kHz: 160 samples a buffer. Without an upsampler the mix buffers are
  // not laid out at 240-sample strides: the frame is silent.
  Frame f(160, 8, 32000);
  for (float& v : f.data) v = 500.0f;
  RecordingDevice dev(2);
  f.list.output_device = &dev;
  DeviceSink sink;
  const std::uint32_t n = 2;
  std::memcpy(sink.device_parameter.data() + 0x100, &n, 4);
  sink.device_parameter[0x104] = 6;
  sink.device_parameter[0x105] = 7;
  DeviceSinkCommand::Initialize(f.cb, 0, sink, 0, std::span<float>(f.data), kSystemNodeId);
  f.Run();
  ASSERT_EQ(dev.block.size(), 480u);
  for (auto s : dev.block) EXPECT_EQ(s, 0);

  std::vector<float> area(kUpsamplerSlotFloats, 0.0f);
  UpsamplerManager m(area.data(), 1);
  sink.upsampler = m.Allocate();
  for (int i = 0; i < 240; ++i) {
    area[i] = 11.0f;
    area[240 + i] = 22.0f;
  }
  DeviceSinkCommand::Initialize(f.cb, 0, sink, 0, std::span<float>(f.data), kSystemNodeId);
  f.Run();
  EXPECT_EQ(dev.block[0], 11);
  EXPECT_EQ(dev.block[1], 22);
  EXPECT_EQ(dev.block[479], 22);
  sink.upsampler.reset();
}

}  // namespace
}  // namespace vexa::audren
