#pragma once
// Image pools of the codec client: a host record per guest pool holding the
// NV12 images the decoders place pictures in.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "plexon/ctx.h"

namespace vexa::media {

inline constexpr std::uint64_t kPoolTag = 0x56584143504F4F4CULL;        // "VXACPOOL"
inline constexpr std::uint64_t kPreferenceTag = 0x5658414350524546ULL;  // "VXACPREF"
inline constexpr std::size_t kPreferenceSize = 64;
inline constexpr std::size_t kPoolRegistrySize = 16;

struct ImagePool {
  std::mutex mutex;  // guards the fields below
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t format = 0;
  std::vector<std::vector<std::uint8_t>> images;  // NV12, row stride = width
};

// The guest pool record names a host pool by address; only pools entered
// here are followed, so a forged or stale record reaches nothing.
void add_live_pool(const std::shared_ptr<ImagePool>& pool);
void remove_live_pool(const ImagePool* pool);
// The live host pool behind a guest pool record (readable, tagged), or null.
std::shared_ptr<ImagePool> find_image_pool(std::uint64_t guest_pool);
// Width, height and image count of the host pool behind a guest pool record
// (zeros when there is none), for log lines.
struct PoolShape {
  unsigned width = 0, height = 0, images = 0;
};
PoolShape pool_shape(std::uint64_t guest_pool);

// Guest ranges that hold film pictures (pool memory, read destinations):
// the first 16 distinct bases are kept for the process.
struct PoolRange {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
};
void add_pool_range(std::uint64_t base, std::uint64_t size);
std::vector<PoolRange> pool_ranges();
// For the NVN back end: does the guest range touch film memory?
bool overlaps_decoder_buffer(std::uint64_t address, std::uint64_t length);

// Host answers of the guest functions (bound by name).
std::uint64_t make_decode_image_preference_answer(GuestContext* ctx);
std::uint64_t calculate_image_pool_buffer_answer(GuestContext* ctx);
std::uint64_t initialize_image_pool_answer(GuestContext* ctx);
std::uint64_t finalize_image_pool_answer(GuestContext* ctx);
std::uint64_t read_output_image_nv12_answer(GuestContext* ctx);
std::uint64_t read_output_image_rgba_answer(GuestContext* ctx);
std::uint64_t native_image_handle_answer(GuestContext* ctx);

}  // namespace vexa::media
