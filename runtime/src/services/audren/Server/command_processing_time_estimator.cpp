#include "services/audren/Server/command_processing_time_estimator.h"

#include <array>
#include <atomic>
#include <bit>
#include <cmath>

#include "config/log.h"
#include "services/audren/Dsp/Command/data_source.h"
#include "services/audren/Dsp/Command/depop_commands.h"
#include "services/audren/Dsp/Command/mix_commands.h"
#include "services/audren/Dsp/Command/sink_commands.h"
#include "services/audren/Dsp/Command/upsample_command.h"
#include "services/audren/Server/audio_renderer_manager.h"

namespace vexa::audren {

namespace {

// The models' fractions are single precision; the result is truncated.
std::uint32_t ToEstimate(float r) {
  if (std::isnan(r) || !(r > 0.0f)) return 0;
  if (r >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(r);
}

float F(std::uint32_t v) { return static_cast<float>(v); }

// A channel-count table of (1, 2, 4, 6) channels.
using Row = std::array<std::uint32_t, 4>;

std::uint32_t ByChannels(std::uint32_t channels, const Row& t) {
  switch (channels) {
    case 1: return t[0];
    case 2: return t[1];
    case 4: return t[2];
    case 6: return t[3];
    default:
      // The effect set-up refuses other counts: only an inconsistent command gets here.
      audren_fatal("CommandProcessingTimeEstimator: NotImplementedException (unsupported channel count)",
                   "runtime/src/services/audren/Server/ICommandProcessingTimeEstimator", __LINE__);
  }
}

std::uint32_t NonZeroEntries(const MixRampGroupedCommand& c) {
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < c.count && i < c.volumes.size() && i < c.prev_volumes.size(); ++i) {
    // NaN is not 0.0 either.
    if (!(c.prev_volumes[i] == 0.0f) || !(c.volumes[i] == 0.0f)) ++n;
  }
  return n;
}

// Slot and inputs of a command; 0 for a class no model prices.
std::uint32_t SlotOf(const ICommand& c, EstimateInput& in) {
  switch (c.GetType()) {
    case 1: in.pitch = static_cast<const PcmInt16DataSourceCommandVersion1&>(c).pitch;
      in.source_rate = static_cast<const PcmInt16DataSourceCommandVersion1&>(c).sample_rate;
      return kSlotPcmInt16DataSourceVersion1;
    case 3: in.pitch = static_cast<const PcmFloatDataSourceCommandVersion1&>(c).pitch;
      in.source_rate = static_cast<const PcmFloatDataSourceCommandVersion1&>(c).sample_rate;
      return kSlotPcmFloatDataSourceVersion1;
    case 5: in.pitch = static_cast<const AdpcmDataSourceCommandVersion1&>(c).pitch;
      in.source_rate = static_cast<const AdpcmDataSourceCommandVersion1&>(c).sample_rate;
      return kSlotAdpcmDataSourceVersion1;
    case 2: case 4: case 6: {
      const auto& d = static_cast<const DataSourceVersion2Command&>(c);
      in.pitch = d.pitch;
      in.source_rate = d.sample_rate;
      in.sample_format = d.sample_format;
      in.quality = d.quality;
      return kSlotDataSourceVersion2;
    }
    case 8: return kSlotVolumeRamp;
    case 9: return kSlotBiquadFilter;
    case 11: return kSlotMix;
    case 12: return kSlotMixRamp;
    case 13: in.nonzero_entries = NonZeroEntries(static_cast<const MixRampGroupedCommand&>(c));
      return kSlotMixRampGrouped;
    case 14: return kSlotDepopPrepare;
    case 15: in.buffer_count = static_cast<const DepopForMixBuffersCommand&>(c).buffer_count;
      return kSlotDepopForMixBuffers;
    case 17: return kSlotUpsample;
    case 18: return kSlotDownMixSurroundToStereo;
    case 20: in.input_count = static_cast<const DeviceSinkCommand&>(c).input_count;
      return kSlotDeviceSink;
    case 21: in.input_count = static_cast<const CircularBufferSinkCommand&>(c).input_count;
      return kSlotCircularBufferSink;
    case 24: return kSlotPerformance;
    case 25: return kSlotClearMixBuffer;
    case 29: return kSlotMultiTapBiquadFilter;
    case 33: in.has_ramp = static_cast<const BiquadFilterAndMixCommand&>(c).target.has_ramp;
      return kSlotBiquadFilterAndMix;
    case 35: in.has_ramp = static_cast<const MultiTapBiquadFilterAndMixCommand&>(c).target.has_ramp;
      return kSlotMultiTapBiquadFilterAndMix;
    default: return 0;
  }
}

// X of the data sources: pitch in Q15 with the model's own constant.
float PitchRatio(const EstimateInput& in, std::uint32_t S) {
  const float q15 = std::bit_cast<float>(0x38000074u);
  return (in.pitch * q15) * ((F(in.source_rate) / 200.0f) / F(S));
}

}  // namespace

std::uint32_t CommandProcessingTimeEstimatorVersion1::Estimate(const ICommand& command) const {
  EstimateInput in;
  const std::uint32_t slot = SlotOf(command, in);
  return slot == 0 ? 0 : EstimateSlot(slot, in);
}

std::uint32_t CommandProcessingTimeEstimatorVersion1::EstimateSlot(std::uint32_t slot, const EstimateInput& in) const {
  switch (slot) {
    case kSlotUpsample: return 357915;
    case kSlotDownMixSurroundToStereo: return 16108;
    case kSlotDeviceSink: return 10042;
    case kSlotCircularBufferSink: return 55;
    case kSlotAdpcmDataSourceVersion1: return ToEstimate((in.pitch * 0.46f) * 1.2f);
    case kSlotPcmInt16DataSourceVersion1: return ToEstimate((in.pitch * 0.25f) * 1.2f);
    case kSlotVolumeRamp: return ToEstimate((F(S) * 9.8f) * 1.2f);
    case kSlotVolume: return ToEstimate((F(S) * 8.8f) * 1.2f);
    case kSlotPerformance: return 1454;
    case kSlotMixRampGrouped: return ToEstimate(((F(S) * 14.4f) * 1.2f) * F(in.nonzero_entries));
    case kSlotMixRamp: return ToEstimate((F(S) * 14.4f) * 1.2f);
    case kSlotMix: return ToEstimate((F(S) * 10.0f) * 1.2f);
    case kSlotDepopForMixBuffers: return ToEstimate(F(in.buffer_count) * (F(S) * 8.9f));
    case kSlotDepopPrepare: return 1080;
    case kSlotReverb: return ToEstimate(F(in.channels * S * 750u) * 1.2f);
    case kSlotReverb3d: return ToEstimate(F(in.channels * S * 530u) * 1.2f);
    case kSlotDelay: return ToEstimate(F(in.channels * S) * 202.5f);
    case kSlotClearMixBuffer: return ToEstimate((F(M) * (F(S) * 0.83f)) * 1.2f);
    case kSlotBiquadFilter: return ToEstimate((F(S) * 58.0f) * 1.2f);
    case kSlotAuxiliaryBuffer: return 15956;
    default: return 0;
  }
}

std::uint32_t CommandProcessingTimeEstimatorVersion2::EstimateSlot(std::uint32_t slot, const EstimateInput& in) const {
  const bool s160 = S == 160;
  auto pick = [s160](auto a, auto b) { return s160 ? a : b; };
  const float x = PitchRatio(in, S);
  switch (slot) {
    case kSlotUpsample: return pick(292000u, 0u);
    case kSlotDownMixSurroundToStereo: return pick(10009u, 14577u);
    case kSlotDeviceSink: return in.input_count == 2 ? pick(9261u, 9336u) : pick(9111u, 9566u);
    case kSlotCircularBufferSink:
      return ToEstimate(F(in.input_count) * pick(853.63f, 1726.0f) + pick(1284.5f, 1369.7f));
    case kSlotAdpcmDataSourceVersion1: return ToEstimate(x * pick(2125.6f, 3564.1f) + pick(9039.5f, 6225.5f));
    case kSlotPcmFloatDataSourceVersion1: return ToEstimate(x * pick(2310.4f, 3490.9f) + pick(7845.3f, 10091.0f));
    case kSlotPcmInt16DataSourceVersion1: return ToEstimate(x * pick(749.27f, 1195.5f) + pick(6138.9f, 7797.0f));
    case kSlotVolumeRamp: return pick(1403u, 1884u);
    case kSlotVolume: return pick(1280u, 1737u);
    case kSlotPerformance: return pick(489u, 491u);
    case kSlotCopyMixBuffer: return pick(836u, 1000u);
    case kSlotMixRampGrouped: return ToEstimate((F(S) * 7.245f) * F(in.nonzero_entries));
    case kSlotMixRamp: return pick(1859u, 2286u);
    case kSlotMix: return pick(1342u, 1833u);
    case kSlotDepopForMixBuffers: return pick(762u, 726u);
    case kSlotDepopPrepare: return pick(306u, 293u);
    case kSlotReverb:
      return ByChannels(in.channels, s160 ? Row{97192, 103280, 109580, 115070} : Row{136460, 145750, 154800, 161970});
    case kSlotReverb3d:
      return ByChannels(in.channels, s160 ? Row{138840, 135430, 199180, 247350} : Row{199950, 195200, 290580, 363490});
    case kSlotDelay:
      return ByChannels(in.channels, s160 ? Row{41636, 97861, 192520, 301760} : Row{8770, 25741, 47551, 81629});
    case kSlotClearMixBuffer: return ToEstimate(F(M) * pick(260.4f, 668.8f) + pick(139.65f, 193.2f));
    case kSlotBiquadFilter: return pick(4813u, 6915u);
    case kSlotAuxiliaryBuffer: return pick(7177u, 9499u);
    default: return 0;
  }
}

namespace {

struct SourceModel {
  float slope, offset;
};

// Slope and offset by format (2, 5, 6) and quality (0-2), for S = 160 and others.
bool SourceTable(std::uint8_t format, std::uint8_t quality, bool s160, SourceModel& out) {
  static const SourceModel pcm16[2][3] = {{{427.52f, 6329.44f}, {371.88f, 8049.42f}, {423.43f, 5062.66f}},
                                          {{710.14f, 7853.28f}, {610.49f, 10138.84f}, {676.72f, 5810.96f}}};
  static const SourceModel pcmf[2][3] = {{{2310.4f, 7845.25f}, {2308.91f, 9446.36f}, {2308.91f, 9446.36f}},
                                         {{3490.9f, 10090.9f}, {3480.61f, 12520.85f}, {3480.61f, 12520.85f}}};
  static const SourceModel adpcm[2][3] = {{{1827.66f, 7913.81f}, {1829.29f, 9607.81f}, {1824.61f, 6517.48f}},
                                          {{2756.37f, 9736.7f}, {2731.31f, 12154.38f}, {2732.15f, 7929.44f}}};
  if (quality > 2) return false;
  const int row = s160 ? 0 : 1;
  switch (format) {
    case kSampleFormatPcmInt16: out = pcm16[row][quality]; return true;
    case kSampleFormatPcmFloat: out = pcmf[row][quality]; return true;
    case kSampleFormatAdpcm: out = adpcm[row][quality]; return true;
    default: return false;
  }
}

std::atomic<bool> g_source_warned{false};

}  // namespace

std::uint32_t CommandProcessingTimeEstimatorVersion3::EstimateSlot(std::uint32_t slot, const EstimateInput& in) const {
  const bool s160 = S == 160;
  auto pick = [s160](auto a, auto b) { return s160 ? a : b; };
  const float x = PitchRatio(in, S);
  switch (slot) {
    case kSlotLimiterVersion2:
      if ((in.statistics & 1) && (in.effect_enabled & 1))
        return ByChannels(in.channels, s160 ? Row{23309, 29954, 35807, 58340} : Row{33526, 43549, 52190, 85527});
      [[fallthrough]];
    case kSlotLimiterVersion1:
      if (in.effect_enabled != 0)
        return ByChannels(in.channels, s160 ? Row{21392, 26829, 32405, 52219} : Row{30556, 39011, 48270, 76712});
      return ByChannels(in.channels, s160 ? Row{897, 931, 975, 1016} : Row{874, 921, 945, 992});
    case kSlotUpsample: return pick(312990u, 0u);
    case kSlotDownMixSurroundToStereo: return pick(9949u, 14679u);
    case kSlotDeviceSink: return in.input_count == 2 ? pick(8980u, 9221u) : pick(9177u, 9725u);
    case kSlotCircularBufferSink: return ToEstimate(F(in.input_count) * pick(531.07f, 770.26f) + 0.0f);
    case kSlotDataSourceVersion2: {
      SourceModel m{};
      if (!SourceTable(in.sample_format, in.quality, s160, m)) {
        // Such a voice gets no command; should one appear, price it at 0
        // rather than end the process.
        if (!g_source_warned.exchange(true))
          log::message(log::kWarn, "audren", "data source of format %u quality %u has no cost model",
                       in.sample_format, in.quality);
        return 0;
      }
      return ToEstimate((x - 1.0f) * m.slope + m.offset);
    }
    case kSlotAdpcmDataSourceVersion1: return ToEstimate(x * pick(2125.6f, 3564.1f) + pick(7913.808f, 9736.702f));
    case kSlotPcmFloatDataSourceVersion1: return ToEstimate(x * pick(2310.4f, 3490.9f) + pick(7845.25f, 10090.9f));
    case kSlotPcmInt16DataSourceVersion1:
      return ToEstimate(x * pick(427.52f, 710.143f) + pick(6329.442f, 7853.286f));
    case kSlotVolumeRamp: return pick(1425u, 1700u);
    case kSlotVolume: return pick(1311u, 1713u);
    case kSlotPerformance: return pick(498u, 489u);
    case kSlotCopyMixBuffer: return pick(842u, 986u);
    case kSlotMixRampGrouped: return ToEstimate((F(S) * pick(6.708f, 6.4434f)) * F(in.nonzero_entries));
    case kSlotMixRamp: return pick(1968u, 2459u);
    case kSlotMix: return pick(1402u, 1853u);
    case kSlotDepopForMixBuffers: return pick(739u, 910u);
    case kSlotReverb:
      return ByChannels(in.channels, s160 ? Row{81475, 84975, 91625, 95332} : Row{120174, 25262, 135751, 141129});
    case kSlotReverb3d:
      return ByChannels(in.channels, s160 ? Row{116754, 125912, 146336, 165812} : Row{170292, 183875, 214696, 243846});
    case kSlotDelay:
      return ByChannels(in.channels, s160 ? Row{8929, 25500, 47759, 82203} : Row{11941, 37197, 69749, 120042});
    case kSlotClearMixBuffer: return ToEstimate(F(M) * pick(266.65f, 440.68f) + 0.0f);
    case kSlotBiquadFilter: return pick(4173u, 5585u);
    case kSlotAuxiliaryBuffer: return pick(7182u, 9435u);
    default: return 0;
  }
}

std::uint32_t CommandProcessingTimeEstimatorVersion4::EstimateSlot(std::uint32_t slot, const EstimateInput& in) const {
  switch (slot) {
    case kSlotCaptureBuffer: return S == 160 ? 435 : 5858;
    case kSlotMultiTapBiquadFilter: return S == 160 ? 7424 : 9730;
    default: return CommandProcessingTimeEstimatorVersion3::EstimateSlot(slot, in);
  }
}

std::uint32_t CommandProcessingTimeEstimatorVersion5::EstimateSlot(std::uint32_t slot, const EstimateInput& in) const {
  const bool s160 = S == 160;
  switch (slot) {
    case kSlotNone: return 0;
    case kSlotMultiTapBiquadFilterAndMix: return in.has_ramp ? (s160 ? 7939 : 10669) : (s160 ? 6256 : 8683);
    case kSlotBiquadFilterAndMix: return in.has_ramp ? (s160 ? 5204 : 6683) : (s160 ? 3427 : 4752);
    case kSlotCompressor:
      if (in.statistics == 1)
        return ByChannels(in.channels, s160 ? Row{22100, 33211, 41587, 58819} : Row{32518, 49102, 61685, 87250});
      return ByChannels(in.channels, s160 ? Row{19052, 29852, 37904, 55020} : Row{27963, 44016, 56183, 81862});
    case kSlotReverb:
      return ByChannels(in.channels, s160 ? Row{81475, 84975, 91625, 95332} : Row{120170, 125260, 135750, 141130});
    case kSlotReverb3d:
      return ByChannels(in.channels, s160 ? Row{116750, 125910, 146340, 165810} : Row{170290, 183880, 214700, 243850});
    case kSlotDelay:
      return ByChannels(in.channels, s160 ? Row{8929, 25501, 47760, 82203} : Row{11941, 37197, 69750, 12004});
    default: return CommandProcessingTimeEstimatorVersion4::EstimateSlot(slot, in);
  }
}

std::unique_ptr<CommandProcessingTimeEstimatorVersion1> make_command_processing_time_estimator(
    std::int32_t r, std::uint32_t sample_count, std::uint32_t mix_buffer_count) {
  if (r >= 11) return std::make_unique<CommandProcessingTimeEstimatorVersion5>(sample_count, mix_buffer_count);
  if (r == 10) return std::make_unique<CommandProcessingTimeEstimatorVersion4>(sample_count, mix_buffer_count);
  if (r >= 8) return std::make_unique<CommandProcessingTimeEstimatorVersion3>(sample_count, mix_buffer_count);
  if (r >= 5) return std::make_unique<CommandProcessingTimeEstimatorVersion2>(sample_count, mix_buffer_count);
  return std::make_unique<CommandProcessingTimeEstimatorVersion1>(sample_count, mix_buffer_count);
}

}  // namespace vexa::audren
