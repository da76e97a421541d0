#pragma once
// Hardware decoding: NVIDIA's NVDEC loaded at run time, and the FFmpeg slot
// (this build has no FFmpeg hardware decoder).

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::media {

struct Picture;
struct NvdecStream;
struct FfmpegHwDecoder;

struct NvdecPicture {
  std::vector<std::uint8_t> bytes;  // NV12
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t timestamp = 0;
};

// Codec 8, 9 or 10. Null with `reason` set when NVDEC is not available.
NvdecStream* nvdec_open(std::uint32_t codec, int reserved_a, int reserved_b, std::string* reason);
// False once the stream failed: the caller closes it and decodes on the CPU.
bool nvdec_decode(NvdecStream* stream, const std::uint8_t* data, std::uint32_t size, std::int64_t timestamp,
                  std::vector<NvdecPicture>& pictures);
void nvdec_close(NvdecStream* stream);

int ffmpeg_hw_init();
FfmpegHwDecoder* ffmpeg_hw_open(std::uint32_t codec, std::string* reason);
const char* ffmpeg_hw_device_name();
bool ffmpeg_hw_decode(FfmpegHwDecoder* decoder, const std::uint8_t* data, std::size_t size, std::int64_t timestamp,
                      std::vector<Picture>& pictures);
void ffmpeg_hw_close(FfmpegHwDecoder* decoder);

}  // namespace vexa::media
