#pragma once
// Planar 8-bit 4:2:0 pictures (what libvpx and dav1d hand out) written as
// NV12, the layout the game's codec client and movie frames read.

#include <cstddef>
#include <cstdint>

namespace vexa::media {

// Writes a `width` x `src_rows` I420 picture into `dst`: `rows` luma rows of
// `pitch` bytes, then ((src_rows + 1) >> 1) chroma rows of ((pitch + 1) & ~1)
// bytes with U and V interleaved. Padding bytes and luma rows past
// `src_rows` are zeroed. The caller guarantees width <= pitch and room for
// both planes.
void copy_i420_to_nv12(std::uint8_t* dst, std::size_t pitch, std::size_t rows, std::size_t width, std::size_t src_rows,
                       const std::uint8_t* y, std::ptrdiff_t y_stride, const std::uint8_t* u, std::ptrdiff_t u_stride,
                       const std::uint8_t* v, std::ptrdiff_t v_stride);

}  // namespace vexa::media
