#include "media/nv12.h"

#include <cstring>

namespace vexa::media {

void copy_i420_to_nv12(std::uint8_t* dst, std::size_t pitch, std::size_t rows, std::size_t width, std::size_t src_rows,
                       const std::uint8_t* y, std::ptrdiff_t y_stride, const std::uint8_t* u, std::ptrdiff_t u_stride,
                       const std::uint8_t* v, std::ptrdiff_t v_stride) {
  if (src_rows < rows) std::memset(dst + src_rows * pitch, 0, (rows - src_rows) * pitch);
  if (pitch == width && rows == src_rows && y_stride == static_cast<std::ptrdiff_t>(pitch)) {
    std::memcpy(dst, y, pitch * src_rows);
  } else {
    for (std::size_t row = 0; row < src_rows; ++row) {
      std::uint8_t* out = dst + row * pitch;
      std::memcpy(out, y + static_cast<std::ptrdiff_t>(row) * y_stride, width);
      if (width < pitch) std::memset(out + width, 0, pitch - width);
    }
  }
  const std::size_t chroma_rows = (src_rows + 1) >> 1;
  const std::size_t pairs = (width + 1) >> 1;
  const std::size_t chroma_pitch = (pitch + 1) & ~static_cast<std::size_t>(1);
  std::uint8_t* chroma = dst + pitch * rows;
  for (std::size_t row = 0; row < chroma_rows; ++row) {
    std::uint8_t* out = chroma + row * chroma_pitch;
    const std::uint8_t* us = u + static_cast<std::ptrdiff_t>(row) * u_stride;
    const std::uint8_t* vs = v + static_cast<std::ptrdiff_t>(row) * v_stride;
    for (std::size_t j = 0; j < pairs; ++j) {
      out[2 * j] = us[j];
      out[2 * j + 1] = vs[j];
    }
    if (2 * pairs < chroma_pitch) std::memset(out + 2 * pairs, 0, chroma_pitch - 2 * pairs);
  }
}

}  // namespace vexa::media
