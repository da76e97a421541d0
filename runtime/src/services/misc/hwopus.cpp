// hwopus: decoders that read each packet's header and answer its length and
// sample count with silence.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "config/log.h"
#include "services/misc/misc_services.h"

namespace vexa::services {
namespace {

std::atomic<std::uint32_t> g_opens{0};

std::uint32_t frame_units(std::uint8_t toc) {
  const std::uint32_t config = toc >> 3;
  static constexpr std::uint32_t kSilk[4] = {4, 8, 16, 24}, kHybrid[2] = {4, 8}, kCelt[4] = {1, 2, 4, 8};
  if (toc < 0x60) return kSilk[config & 3];
  if (toc < 0x80) return kHybrid[config & 1];
  return kCelt[config & 3];
}

ipc::Handler decode(std::uint32_t rate, std::uint32_t channels, bool perf) {
  return [rate, channels, perf](ipc::Request& r, ipc::Response& out) -> std::uint32_t {
    std::uint32_t consumed = 0, samples = 0;
    const ipc::Buffer* in = input_buffer(r);
    if (in && in->address != 0 && in->size >= 8) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(in->address);
      const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
      if (in->size - 8 >= length) {
        consumed = 8;
        if (length != 0) {
          const std::uint8_t toc = p[8];
          const std::uint32_t units = frame_units(toc);
          std::uint32_t frames = 1;
          bool counted = true;
          switch (toc & 3) {
            case 0: frames = 1; break;
            case 1:
            case 2: frames = 2; break;
            default:
              if (length == 1) {
                counted = false;
              } else {
                frames = p[9] & 0x3F;
              }
          }
          if (counted) {
            samples = rate * units * frames / 400;
            consumed = length + 8;
          } else {
            consumed = 9;
          }
        }
      }
    }
    const ipc::Buffer* dst = output_buffer(r);
    if (dst && dst->address != 0 && dst->size != 0) {
      const std::uint64_t frame = 2ull * channels;
      samples = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{samples} * frame, dst->size) / frame);
      std::memset(reinterpret_cast<void*>(dst->address), 0, static_cast<std::size_t>(dst->size));
    }
    out.push_u32(consumed);
    out.push_u32(samples);
    if (perf) out.push_u64(0);
    return 0;
  };
}

std::uint32_t open_decoder(std::uint32_t command, std::uint32_t rate, std::uint32_t channels, ipc::Response& out) {
  if (g_opens.fetch_add(1) <= 3)
    log::message(log::kInfo, "hwopus", "Opus decoder opened (cmd %u, %u Hz, %u channels): no Opus decoder here, it decodes silence",
                 command, rate, channels);
  out.objects.push_back(make_hwopus_decoder(rate, channels));
  return 0;
}

std::uint32_t work_buffer_size(ipc::Request& r, ipc::Response& out) {
  log::message(log::kInfo, "hwopus", "game asked for the Opus work buffer size (cmd %u); reporting %u", r.command, 0x8000u);
  out.push_u32(0x8000);
  return 0;
}

}  // namespace

std::shared_ptr<ipc::Service> make_hwopus_decoder(std::uint32_t rate, std::uint32_t channels) {
  if (rate == 0) rate = 48000;
  if (channels == 0 || channels > 8) channels = 2;
  return ipc::make_service("IHardwareOpusDecoder", [rate, channels](ipc::Service& s) {
    auto none = [](ipc::Request&, ipc::Response&) -> std::uint32_t { return 0; };
    s.add_command(0, "DecodeInterleavedOld", decode(rate, channels, false));
    s.add_command(1, "SetContext", none);
    s.add_command(2, "DecodeInterleavedForMultiStreamOld", decode(rate, channels, false));
    s.add_command(3, "SetContextForMultiStream", none);
    s.add_command(4, "DecodeInterleavedWithPerfOld", decode(rate, channels, true));
    s.add_command(5, "DecodeInterleavedForMultiStreamWithPerfOld", decode(rate, channels, true));
    s.add_command(6, "DecodeInterleavedWithPerfAndResetOld", decode(rate, channels, true));
    s.add_command(7, "DecodeInterleavedForMultiStreamWithPerfAndResetOld", decode(rate, channels, true));
    s.add_command(8, "DecodeInterleaved", decode(rate, channels, true));
    s.add_command(9, "DecodeInterleavedForMultiStream", decode(rate, channels, true));
  });
}

std::shared_ptr<ipc::Service> make_hwopus() {
  return ipc::make_service("IHardwareOpusDecoderManager", [](ipc::Service& s) {
    s.add_command(0, "OpenHardwareOpusDecoder", [](ipc::Request& r, ipc::Response& out) {
      return open_decoder(r.command, r.u32(0), r.u32(4), out);
    });
    s.add_command(1, "GetWorkBufferSize", work_buffer_size);
    s.add_command(2, "OpenHardwareOpusDecoderForMultiStream", refuse(0x20B, "hwopus", "OpenHardwareOpusDecoderForMultiStream"));
    s.add_command(3, "GetWorkBufferSizeForMultiStream", work_buffer_size);
    s.add_command(4, "OpenHardwareOpusDecoderEx", [](ipc::Request& r, ipc::Response& out) {
      std::uint32_t rate = 0, channels = 0;
      const ipc::Buffer* in = input_buffer(r);
      if (in && in->address != 0 && in->size >= 8) {
        std::memcpy(&rate, reinterpret_cast<const void*>(in->address), 4);
        std::memcpy(&channels, reinterpret_cast<const void*>(in->address + 4), 4);
      }
      return open_decoder(r.command, rate, channels, out);
    });
    s.add_command(5, "GetWorkBufferSizeEx", work_buffer_size);
    s.add_command(6, "OpenHardwareOpusDecoderForMultiStreamEx", refuse(0x20B, "hwopus", "OpenHardwareOpusDecoderForMultiStreamEx"));
    s.add_command(7, "GetWorkBufferSizeForMultiStreamEx", work_buffer_size);
    s.add_command(8, "GetWorkBufferSizeExEx", work_buffer_size);
    s.add_command(9, "GetWorkBufferSizeForMultiStreamExEx", work_buffer_size);
  });
}

}  // namespace vexa::services
