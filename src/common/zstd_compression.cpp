#include "common/zstd_compression.h"

#include <algorithm>
#include <memory>
#include <optional>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace Common {
namespace {

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* ctx) const {
        ZSTD_freeCCtx(ctx);
    }
};
struct DCtxDeleter {
    void operator()(ZSTD_DCtx* ctx) const {
        ZSTD_freeDCtx(ctx);
    }
};

// The most bytes one frame's blocks can produce: raw and RLE blocks state their
// size, a compressed block yields at most the block maximum. Nothing for a
// frame that is not whole.
std::optional<std::uint64_t> FrameOutputBound(std::span<const std::uint8_t> frame) {
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0 ||
        header.frameType != ZSTD_frame) {
        return std::nullopt;
    }
    std::size_t pos = header.headerSize;
    std::uint64_t bound = 0;
    for (;;) {
        if (frame.size() - pos < 3) {
            return std::nullopt;
        }
        const std::uint32_t block_header = frame[pos] | (frame[pos + 1] << 8) |
                                           (static_cast<std::uint32_t>(frame[pos + 2]) << 16);
        pos += 3;
        const bool last = (block_header & 1) != 0;
        const std::uint32_t type = (block_header >> 1) & 3;
        const std::uint32_t size = block_header >> 3;
        std::size_t input = size;
        if (type == 1) { // RLE: one byte repeated `size` times
            input = 1;
            bound += size;
        } else if (type == 0) { // raw
            bound += size;
        } else if (type == 2) { // compressed
            bound += header.blockSizeMax;
        } else {
            return std::nullopt;
        }
        if (frame.size() - pos < input) {
            return std::nullopt;
        }
        pos += input;
        if (last) {
            break;
        }
    }
    return bound;
}

} // namespace

std::vector<std::uint8_t> CompressZstd(const void* source, std::size_t source_size,
                                       std::int32_t compression_level) {
    const int level = std::clamp<int>(compression_level, 1, ZSTD_maxCLevel());
    std::vector<std::uint8_t> compressed(ZSTD_compressBound(source_size));
    const std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx{ZSTD_createCCtx()};
    if (!ctx) {
        return {};
    }
    const std::size_t size = ZSTD_compressCCtx(ctx.get(), compressed.data(), compressed.size(),
                                               source, source_size, level);
    if (ZSTD_isError(size)) {
        return {};
    }
    compressed.resize(size);
    return compressed;
}

std::vector<std::uint8_t> CompressZstdDefault(const void* source, std::size_t source_size) {
    return CompressZstd(source, source_size, 3);
}

std::vector<std::uint8_t> DecompressZstd(std::span<const std::uint8_t> compressed) {
    const unsigned long long content_size =
        ZSTD_getFrameContentSize(compressed.data(), compressed.size());
    if (content_size == ZSTD_CONTENTSIZE_UNKNOWN || content_size == ZSTD_CONTENTSIZE_ERROR) {
        return {};
    }
    // A damaged header may claim any size: never allocate more than the blocks can produce.
    const std::optional<std::uint64_t> bound = FrameOutputBound(compressed);
    if (!bound || content_size > *bound) {
        return {};
    }
    std::vector<std::uint8_t> decompressed(static_cast<std::size_t>(content_size));
    const std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx{ZSTD_createDCtx()};
    if (!ctx) {
        return {};
    }
    const std::size_t size = ZSTD_decompressDCtx(ctx.get(), decompressed.data(),
                                                 decompressed.size(), compressed.data(),
                                                 compressed.size());
    if (ZSTD_isError(size) || size != content_size) {
        return {};
    }
    return decompressed;
}

std::size_t DecompressZstdInto(std::span<const std::uint8_t> compressed,
                               std::span<std::uint8_t> destination) {
    const std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx{ZSTD_createDCtx()};
    if (!ctx) {
        return 0;
    }
    const std::size_t size = ZSTD_decompressDCtx(ctx.get(), destination.data(), destination.size(),
                                                 compressed.data(), compressed.size());
    return ZSTD_isError(size) ? 0 : size;
}

} // namespace Common
