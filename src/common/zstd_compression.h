#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Common {

// One zstd frame that records its content size; empty on failure.
// Levels below 2 compress at 1, levels above the library's maximum at the maximum.
std::vector<std::uint8_t> CompressZstd(const void* source, std::size_t source_size,
                                       std::int32_t compression_level);
std::vector<std::uint8_t> CompressZstdDefault(const void* source, std::size_t source_size);

// Exactly the frame's recorded content, or empty on any failure.
std::vector<std::uint8_t> DecompressZstd(std::span<const std::uint8_t> compressed);
// Bytes written into the destination, or 0 on failure (a destination too small included).
std::size_t DecompressZstdInto(std::span<const std::uint8_t> compressed,
                               std::span<std::uint8_t> destination);

} // namespace Common
