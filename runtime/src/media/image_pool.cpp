#include "media/image_pool.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <new>

#include "config/log.h"
#include "diag/immortal.h"
#include "kernel/guest_pointer.h"
#include "media/codec_diag.h"
#include "media/codec_state.h"
#include "nvn_backend/backend.h"

namespace vexa::media {
namespace {

constexpr const char* kTag = "vcodec";
// A pool holds at most one image per output slot.
constexpr std::uint32_t kMaxPoolImages = 32;

struct LivePools {
  std::mutex mutex;
  std::map<const ImagePool*, std::weak_ptr<ImagePool>> pools;
  // Pools the guest initialised; freed by its Finalize.
  std::map<const ImagePool*, std::shared_ptr<ImagePool>> owned;
};

LivePools& live_pools() {
  static diag::Immortal<LivePools> instance;
  return instance.value;
}

struct PoolRegistry {
  std::mutex mutex;
  PoolRange ranges[kPoolRegistrySize];
  std::size_t count = 0;
};

PoolRegistry& pool_registry() {
  static diag::Immortal<PoolRegistry> instance;
  return instance.value;
}

std::atomic<std::uint32_t> g_pref_calls{0}, g_calc_calls{0}, g_init_calls{0}, g_handle_calls{0};
std::atomic<std::uint32_t> g_read_logs{0}, g_copies{0}, g_timing_logs{0};

std::uint64_t read_u64(std::uint64_t address) {
  std::uint64_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
  return v;
}

bool write_u64(std::uint64_t address, std::uint64_t value) {
  if (address == 0 || !mem::guest_range_writable(address, 8)) return false;
  std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
  return true;
}

// The guest's preference record when it carries our tag.
bool read_preference(std::uint64_t address, std::uint16_t* width, std::uint16_t* height, std::uint32_t* format) {
  if (address == 0 || !mem::guest_range_ok(address, 24)) return false;
  if (read_u64(address + 16) != kPreferenceTag) return false;
  std::memcpy(width, reinterpret_cast<const void*>(address), 2);
  std::memcpy(height, reinterpret_cast<const void*>(address + 2), 2);
  std::memcpy(format, reinterpret_cast<const void*>(address + 4), 4);
  return true;
}

// Offset of row `row` at `stride`, when `row` × `stride` + `bytes` stays
// within `size`.
bool row_fits(std::uint64_t row, std::uint64_t stride, std::uint64_t bytes, std::uint64_t size, std::uint64_t* offset) {
  if (stride != 0 && row > size / stride) return false;
  const std::uint64_t at = row * stride;
  if (at > size || bytes > size - at) return false;
  *offset = at;
  return true;
}

std::uint64_t stack_arg(const GuestContext* ctx, int slot) {
  const std::uint64_t address = ctx->sp + 8ULL * static_cast<std::uint64_t>(slot);
  if (address < ctx->sp || !mem::guest_range_ok(address, 8)) return 0;
  return read_u64(address);
}

std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

void add_live_pool(const std::shared_ptr<ImagePool>& pool) {
  if (!pool) return;
  auto& l = live_pools();
  std::lock_guard lock(l.mutex);
  l.pools[pool.get()] = pool;
}

void remove_live_pool(const ImagePool* pool) {
  auto& l = live_pools();
  std::lock_guard lock(l.mutex);
  l.pools.erase(pool);
  l.owned.erase(pool);
}

std::shared_ptr<ImagePool> find_image_pool(std::uint64_t guest_pool) {
  if (guest_pool == 0 || !mem::guest_range_ok(guest_pool, 16)) return nullptr;
  std::uint64_t words[2];
  std::memcpy(words, reinterpret_cast<const void*>(guest_pool), sizeof words);
  if (words[1] != kPoolTag || words[0] == 0) return nullptr;
  auto& l = live_pools();
  std::lock_guard lock(l.mutex);
  auto it = l.pools.find(reinterpret_cast<const ImagePool*>(words[0]));
  return it == l.pools.end() ? nullptr : it->second.lock();
}

PoolShape pool_shape(std::uint64_t guest_pool) {
  PoolShape shape;
  if (auto pool = find_image_pool(guest_pool)) {
    std::lock_guard lock(pool->mutex);
    shape = {pool->width, pool->height, static_cast<unsigned>(pool->images.size())};
  }
  return shape;
}

void add_pool_range(std::uint64_t base, std::uint64_t size) {
  auto& r = pool_registry();
  std::lock_guard lock(r.mutex);
  for (std::size_t i = 0; i < r.count; ++i)
    if (r.ranges[i].base == base) return;
  if (r.count >= kPoolRegistrySize) return;
  r.ranges[r.count++] = {base, size};
}

std::vector<PoolRange> pool_ranges() {
  auto& r = pool_registry();
  std::lock_guard lock(r.mutex);
  return {r.ranges, r.ranges + r.count};
}

bool overlaps_decoder_buffer(std::uint64_t address, std::uint64_t length) {
  if (address == 0 || length == 0) return false;
  auto& r = pool_registry();
  std::lock_guard lock(r.mutex);
  for (std::size_t i = 0; i < r.count; ++i) {
    const PoolRange& e = r.ranges[i];
    // Compared as end - start so ranges near 2^64 do not wrap.
    if (address - e.base < e.size || (address < e.base && e.base - address < length)) return true;
  }
  return false;
}

std::uint64_t make_decode_image_preference_answer(GuestContext* ctx) {
  const auto width = static_cast<std::uint16_t>(ctx->x[0]);
  const auto height = static_cast<std::uint16_t>(ctx->x[1]);
  const auto format = static_cast<std::uint32_t>(ctx->x[2]);
  const auto mode = static_cast<std::uint32_t>(ctx->x[3]);
  const std::uint64_t out = ctx->x[8];
  if (out != 0 && mem::guest_range_writable(out, kPreferenceSize)) {
    std::uint8_t record[kPreferenceSize] = {};
    std::memcpy(record, &width, 2);
    std::memcpy(record + 2, &height, 2);
    std::memcpy(record + 4, &format, 4);
    std::memcpy(record + 8, &mode, 4);
    std::memcpy(record + 16, &kPreferenceTag, 8);
    std::memcpy(reinterpret_cast<void*>(out), record, sizeof record);
  }
  const std::uint32_t n = g_pref_calls.fetch_add(1) + 1;
  if (n <= 16)
    log::message(log::kInfo, kTag, "MakeDecodeImagePreference #%u: %ux%u format %u mode %u", n, width, height, format,
                 mode);
  ctx->x[0] = out;
  return 0;
}

std::uint64_t calculate_image_pool_buffer_answer(GuestContext* ctx) {
  std::uint16_t w = 0, h = 0;
  std::uint32_t format = 0;
  const bool tagged = read_preference(ctx->x[2], &w, &h, &format);
  if (!tagged) w = h = 0;
  const std::uint32_t count = std::max<std::uint32_t>(static_cast<std::uint32_t>(ctx->x[3]), 1);
  const std::uint64_t luma = static_cast<std::uint64_t>(w) * h;
  const std::uint64_t picture = (w != 0 && h != 0) ? luma + luma / 2 : 4096;
  const std::uint64_t size = count * picture;
  write_u64(ctx->x[0], size);
  write_u64(ctx->x[1], 4096);
  const std::uint32_t n = g_calc_calls.fetch_add(1) + 1;
  if (n <= 16)
    log::message(log::kInfo, kTag,
                 "CalculateDecoderImagePoolBuffer #%u: %ux%u count %u -> size %llu align 0x1000 (one NV12 picture %llu)",
                 n, w, h, static_cast<std::uint32_t>(ctx->x[3]), static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(picture));
  ctx->x[0] = 0;
  return 0;
}

std::uint64_t initialize_image_pool_answer(GuestContext* ctx) {
  const std::uint64_t guest_pool = ctx->x[0], memory = ctx->x[1], size = ctx->x[2];
  const std::uint32_t count_arg = static_cast<std::uint32_t>(ctx->x[4]);
  const std::uint32_t mode = static_cast<std::uint32_t>(ctx->x[5]);
  ctx->x[0] = 0;
  if (guest_pool == 0 || !mem::guest_range_writable(guest_pool, 16)) return 0;

  // Re-initialising a live pool frees the old host record.
  if (auto old = find_image_pool(guest_pool)) remove_live_pool(old.get());

  auto pool = std::make_shared<ImagePool>();
  std::uint16_t w = 0, h = 0;
  std::uint32_t format = 0;
  if (read_preference(ctx->x[3], &w, &h, &format)) {
    // Even sizes: 65535 cannot round up within 16 bits.
    pool->width = static_cast<std::uint16_t>(std::min<std::uint32_t>((w + 1u) & ~1u, 65534));
    pool->height = static_cast<std::uint16_t>(std::min<std::uint32_t>((h + 1u) & ~1u, 65534));
    pool->format = format;
  }
  if (memory != 0 && size >= 4096) add_pool_range(memory, size);

  std::uint32_t count = std::min(std::max<std::uint32_t>(count_arg, 1), kMaxPoolImages);
  if (pool->width != 0 && pool->height != 0) {
    const std::size_t luma = static_cast<std::size_t>(pool->width) * pool->height;
    const std::size_t bytes = luma * 3 / 2;
    try {
      pool->images.resize(count);
      for (auto& image : pool->images) {
        image.assign(bytes, 128);
        std::memset(image.data(), 16, luma);
      }
    } catch (const std::bad_alloc&) {
      pool->images.clear();
      report_codec_error("image pool %llx: %ux%u x %u images do not fit in host memory",
                         static_cast<unsigned long long>(guest_pool), pool->width, pool->height, count);
    }
  }
  {
    auto& l = live_pools();
    std::lock_guard lock(l.mutex);
    l.pools[pool.get()] = pool;
    l.owned[pool.get()] = pool;
  }
  const std::uint64_t record[2] = {reinterpret_cast<std::uint64_t>(pool.get()), kPoolTag};
  std::memcpy(reinterpret_cast<void*>(guest_pool), record, sizeof record);

  const std::uint32_t n = g_init_calls.fetch_add(1) + 1;
  if (n <= 64) {
    const std::size_t image_bytes = pool->images.empty() ? 0 : pool->images[0].size();
    const unsigned uv0 = image_bytes ? pool->images[0][static_cast<std::size_t>(pool->width) * pool->height] : 999;
    log::message(log::kInfo, kTag,
                 "pool #%u InitializeDecoderImagePool %llx: %ux%u format %u count %u mode %u | mem %llx size %llu "
                 "(image %zu bytes, uv0 %u)",
                 n, static_cast<unsigned long long>(guest_pool), pool->width, pool->height, pool->format,
                 static_cast<unsigned>(pool->images.size()), mode, static_cast<unsigned long long>(memory),
                 static_cast<unsigned long long>(size), image_bytes, uv0);
  }
  return 0;
}

std::uint64_t finalize_image_pool_answer(GuestContext* ctx) {
  const std::uint64_t guest_pool = ctx->x[0];
  ctx->x[0] = 0;
  if (auto pool = find_image_pool(guest_pool)) remove_live_pool(pool.get());
  if (guest_pool != 0 && mem::guest_range_writable(guest_pool, 16))
    std::memset(reinterpret_cast<void*>(guest_pool), 0, 16);
  return 0;
}

std::uint64_t read_output_image_nv12_answer(GuestContext* ctx) {
  auto& s = codec_state();
  const std::int64_t t0 = codec_now_ns();
  const std::uint64_t reads = s.counters.reads.fetch_add(1) + 1;
  codec_stats_tick();

  const std::uint64_t guest_pool = ctx->x[0];
  const auto index = static_cast<std::uint16_t>(ctx->x[1]);
  const auto x = static_cast<std::uint16_t>(ctx->x[2]);
  const auto y = static_cast<std::uint16_t>(ctx->x[3]);
  const auto width = static_cast<std::uint16_t>(ctx->x[4]);
  const auto height = static_cast<std::uint16_t>(ctx->x[5]);
  const std::uint64_t ydst = ctx->x[6], ystride = ctx->x[7];
  const std::uint64_t ysize = stack_arg(ctx, 0), uvdst = stack_arg(ctx, 1), uvstride = stack_arg(ctx, 2),
                      uvsize = stack_arg(ctx, 3);
  ctx->x[0] = 0;

  auto pool = find_image_pool(guest_pool);
  std::unique_lock<std::mutex> lock;
  std::size_t pw = 0, ph = 0, first_size = 0;
  unsigned first_uv0 = 999;
  if (pool) {
    lock = std::unique_lock(pool->mutex);
    pw = pool->width;
    ph = pool->height;
    if (!pool->images.empty() && pool->images[0].size() > pw * ph) {
      first_size = pool->images[0].size();
      first_uv0 = pool->images[0][pw * ph];
    }
  }
  if (s.settings.log) {
    if (reads % 150 == 0)
      log::message(log::kInfo, kTag,
                   "read tick: %llu reads so far, pool image %zux%zu, y0 %u h %u, ystride %zu ysize %zu, uvsize %zu",
                   static_cast<unsigned long long>(reads), pw, ph, y, height, static_cast<std::size_t>(ystride),
                   static_cast<std::size_t>(ysize), static_cast<std::size_t>(uvsize));
    const std::uint32_t n = g_read_logs.fetch_add(1) + 1;
    if (n <= 6)
      log::message(log::kInfo, kTag, "ReadDecoderOutputImageNv12(index %u, %ux%u at %u,%u) pool %llx", index, width,
                   height, x, y, static_cast<unsigned long long>(guest_pool));
    if (n <= 300) {
      unsigned before = 999;
      if (uvdst != 0 && uvsize >= 3 && mem::guest_range_ok(uvdst, 1)) before = *reinterpret_cast<const std::uint8_t*>(uvdst);
      log::message(log::kInfo, kTag, "read #%u: uvdst=0x%llx uvstride=%zu uvsize=%zu uv0=%u | pool 0x%llx %zux%zu image %zu uv0 %u",
                   n, static_cast<unsigned long long>(uvdst), static_cast<std::size_t>(uvstride),
                   static_cast<std::size_t>(uvsize), before, static_cast<unsigned long long>(guest_pool), pw, ph,
                   first_size, first_uv0);
    }
  }
  if (!pool || index >= pool->images.size() || pool->images[index].empty() || ydst == 0) return 0;
  const auto& image = pool->images[index];
  if (image.size() < pw * ph + (pw * ph) / 2) return 0;  // never read past a short image

  // L saturates: a stride this large never fits a row anyway.
  const std::uint64_t l = ystride > UINT64_MAX / (height ? height : 1) ? UINT64_MAX : height * ystride;
  if (l <= UINT64_MAX / 3 && 3 * l > 8191) add_pool_range(ydst, 3 * l / 2);
  const std::size_t w = x < pw ? std::min<std::size_t>(pw - x, width) : 0;

  for (std::size_t i = 0; i < height && y + i < ph; ++i) {
    std::uint64_t offset;
    if (!row_fits(i, ystride, w, ysize, &offset)) break;
    if (w == 0) continue;
    if (ydst + offset < ydst || !mem::guest_range_writable(ydst + offset, w)) break;
    std::memcpy(reinterpret_cast<void*>(ydst + offset), image.data() + (y + i) * pw + x, w);
  }
  if (uvdst != 0) {
    for (std::size_t i = 0; i < height / 2u && y / 2u + i < ph / 2; ++i) {
      std::uint64_t offset;
      if (!row_fits(i, uvstride, w, uvsize, &offset)) break;
      if (w == 0) continue;
      if (uvdst + offset < uvdst || !mem::guest_range_writable(uvdst + offset, w)) break;
      std::memcpy(reinterpret_cast<void*>(uvdst + offset), image.data() + pw * ph + (y / 2u + i) * pw + (x & ~1u), w);
    }
  }
  nvn::be::tex_cpu_wrote(ydst, l);
  if (uvdst != 0) {
    const std::uint64_t half = height / 2u;
    nvn::be::tex_cpu_wrote(uvdst, uvstride > UINT64_MAX / (half ? half : 1) ? UINT64_MAX : uvstride * half);
  }

  if (s.settings.log) {
    if (g_copies.fetch_add(1) < 4) {
      double ysum = 0, uvsum = 0;
      std::size_t yn = 0, uvn = 0;
      for (std::size_t o = 0; o < pw * ph && yn < 4096; o += 4096, ++yn) ysum += image[o];
      for (std::size_t o = pw * ph; o < image.size() && uvn < 4096; o += 4096, ++uvn) uvsum += image[o];
      log::message(log::kInfo, kTag, "pool image stats: Y avg %.1f (n=%zu), UV avg %.1f (n=%zu)", yn ? ysum / yn : 0.0,
                   yn, uvn ? uvsum / uvn : 0.0, uvn);
    }
    const std::int64_t t1 = codec_now_ns();
    const std::int64_t since_acquire = t0 - s.last_acquire_ns.load();
    if ((since_acquire > 40'000'000 || t1 - t0 > 10'000'000) && g_timing_logs.fetch_add(1) < 30)
      log::message(log::kInfo, kTag, "read timing: %.1f ms after acquire, copy took %.1f ms", since_acquire / 1e6,
                   (t1 - t0) / 1e6);
  }
  return 0;
}

std::uint64_t read_output_image_rgba_answer(GuestContext* ctx) {
  auto& s = codec_state();
  s.counters.reads.fetch_add(1);
  const std::uint64_t guest_pool = ctx->x[0];
  const auto index = static_cast<std::uint32_t>(ctx->x[1]);
  const auto x = static_cast<std::uint16_t>(ctx->x[2]);
  const auto y = static_cast<std::uint16_t>(ctx->x[3]);
  const auto width = static_cast<std::uint16_t>(ctx->x[4]);
  const auto height = static_cast<std::uint16_t>(ctx->x[5]);
  const std::uint64_t dst = ctx->x[6], stride = ctx->x[7], size = stack_arg(ctx, 0);
  ctx->x[0] = 0;

  auto pool = find_image_pool(guest_pool);
  if (!pool || dst == 0) return 0;
  std::lock_guard lock(pool->mutex);
  const std::size_t pw = pool->width, ph = pool->height;
  if (index >= pool->images.size() || pool->images[index].empty()) return 0;
  const auto& image = pool->images[index];
  if (image.size() < pw * ph + (pw * ph) / 2 || width == 0 || height == 0) return 0;
  const std::size_t cols = x < pw ? std::min<std::size_t>(pw - x, width) : 0;
  std::vector<std::uint8_t> row(cols * 4);
  for (std::size_t r = 0; r < height && y + r < ph; ++r) {
    std::uint64_t offset, end;
    // A row ends where the next begins and never past the given size.
    if (!row_fits(r + 1, stride, 0, size, &end) || !row_fits(r, stride, row.size(), size, &offset)) break;
    if (row.empty()) continue;
    const std::uint8_t* luma = image.data() + (y + r) * pw + x;
    const std::uint8_t* chroma = image.data() + pw * ph + ((y + r) / 2) * pw;
    for (std::size_t i = 0; i < cols; ++i) {
      const int yy = 298 * luma[i] - 4640;
      const std::size_t c = (x + i) & ~std::size_t{1};
      const int u = chroma[c] - 128, v = chroma[c + 1] - 128;
      row[4 * i] = clamp8((yy + 459 * v) >> 8);
      row[4 * i + 1] = clamp8((yy - 55 * u - 136 * v) >> 8);
      row[4 * i + 2] = clamp8((yy + 541 * u) >> 8);
      row[4 * i + 3] = 255;
    }
    if (dst + offset < dst || !mem::guest_range_writable(dst + offset, row.size())) break;
    std::memcpy(reinterpret_cast<void*>(dst + offset), row.data(), row.size());
  }
  nvn::be::tex_cpu_wrote(dst, stride > UINT64_MAX / height ? UINT64_MAX : height * stride);
  return 0;
}

std::uint64_t native_image_handle_answer(GuestContext* ctx) {
  const std::uint64_t guest_pool = ctx->x[0];
  const auto index = static_cast<std::uint32_t>(ctx->x[1]);
  const std::uint32_t n = g_handle_calls.fetch_add(1) + 1;
  if (n <= 64) {
    const PoolShape shape = pool_shape(guest_pool);
    log::message(log::kWarn, kTag,
                 "GetDecoderImagePoolNativeImageHandle #%u: pool %llx index %u (%ux%u, %u image(s)) -> 0 (not "
                 "implemented, CPU reads only)",
                 n, static_cast<unsigned long long>(guest_pool), index, shape.width, shape.height, shape.images);
  }
  ctx->x[0] = 0;
  return 0;
}

}  // namespace vexa::media
