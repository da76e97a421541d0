#include "loader/lz4_block.h"

#include <cstring>

namespace vexa::loader {
namespace {

// Adds the length bytes that follow a nibble of 15.
bool extend_length(const std::uint8_t* src, std::size_t size, std::size_t& ip, std::size_t& length) {
  for (;;) {
    if (ip >= size) return false;
    std::uint8_t b = src[ip++];
    length += b;
    if (b != 255) return true;
  }
}

}  // namespace

bool lz4_decode_block(const std::uint8_t* src, std::size_t src_size, std::uint8_t* dst, std::size_t dst_size) {
  std::size_t ip = 0;
  std::size_t op = 0;
  while (ip < src_size) {
    const std::uint8_t token = src[ip++];
    std::size_t literals = token >> 4;
    if (literals == 15 && !extend_length(src, src_size, ip, literals)) return false;
    if (literals > src_size - ip || literals > dst_size - op) return false;
    if (literals) std::memcpy(dst + op, src + ip, literals);
    ip += literals;
    op += literals;
    if (ip == src_size) break;

    if (src_size - ip < 2) return false;
    const std::size_t distance = static_cast<std::size_t>(src[ip]) | static_cast<std::size_t>(src[ip + 1]) << 8;
    ip += 2;
    if (distance == 0 || distance > op) return false;
    std::size_t length = token & 15;
    if (length == 15 && !extend_length(src, src_size, ip, length)) return false;
    length += 4;
    if (length > dst_size - op) return false;
    // Byte by byte: a match may overlap the bytes it produces.
    const std::uint8_t* from = dst + op - distance;
    for (std::size_t i = 0; i < length; ++i) dst[op + i] = from[i];
    op += length;
  }
  return op == dst_size;
}

}  // namespace vexa::loader
