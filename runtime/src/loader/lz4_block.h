#pragma once
// Decoder for one LZ4 block (the block format, no frame).

#include <cstddef>
#include <cstdint>

namespace vexa::loader {

// Decodes src[0, src_size) into exactly dst_size bytes at dst. Every step is
// checked against both buffers; false for any stream that does not produce
// exactly dst_size bytes. The input may end after a literal run or a match.
bool lz4_decode_block(const std::uint8_t* src, std::size_t src_size, std::uint8_t* dst, std::size_t dst_size);

}  // namespace vexa::loader
