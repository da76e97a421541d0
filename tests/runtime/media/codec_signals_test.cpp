// Polling an output buffer's native sync handle: reached only once the
// buffer is filled under the handle's generation; handles that name no live
// decoder buffer are reached at once.

#include <gtest/gtest.h>

#include <cstring>

#include "kernel/address_space.h"
#include "media/codec_decoder.h"
#include "media/codec_signals.h"
#include "media/image_pool.h"
#include "media_guest_memory.h"
#include "media_test_support.h"

namespace vexa::media {
namespace {

using testing::guest_block;

std::uint64_t try_wait(std::uint64_t handle_address) {
  GuestContext ctx{};
  ctx.x[0] = handle_address;
  try_wait_native_sync_answer(&ctx);
  return ctx.x[0];
}

std::uint64_t try_wait(std::uint64_t at, std::uint64_t a, std::uint64_t b) {
  const std::uint64_t words[2] = {a, b};
  std::memcpy(reinterpret_cast<void*>(at), words, sizeof words);
  return try_wait(at);
}

TEST(NativeSync, FalseUntilTheBufferIsFilledUnderThatGeneration) {
  const std::uint64_t memory = guest_block(0x10000);
  const std::uint64_t handle = memory, pool_record = memory + 0x100;
  auto pool = std::make_shared<ImagePool>();
  const std::uint64_t record[2] = {reinterpret_cast<std::uint64_t>(pool.get()), kPoolTag};
  std::memcpy(reinterpret_cast<void*>(pool_record), record, 16);
  add_live_pool(pool);

  auto d = open_decoder(9, 64, 48);
  ASSERT_TRUE(d);
  const std::uint64_t a = (kSyncTag << 32) | d->id;
  register_buffer(*d, 0, pool_record, 0);
  GuestContext ctx{};
  start_decoder(&ctx, *d);
  EXPECT_EQ(try_wait(handle, a, (1ULL << 32) | 0), 0u) << "nothing placed yet";

  const auto frames = testing::read_ivf(testing::fixture("vp9_64x48_10.ivf"));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(submit_packet(&ctx, *d, frames[0].bytes.data(), frames[0].bytes.size(), 1, false), 0u);
  ASSERT_TRUE(testing::wait_for([&] {
    std::lock_guard lock(d->state_mutex);
    return d->slots[0].filled;
  }));
  std::uint64_t gen;
  {
    std::lock_guard lock(d->state_mutex);
    gen = d->slots[0].filled_generation;
  }
  EXPECT_EQ(try_wait(handle, a, (gen << 32) | 0), 1u);
  EXPECT_EQ(try_wait(handle, a, ((gen + 1) << 32) | 0), 0u) << "a later generation is not reached";
  EXPECT_EQ(try_wait(handle, a, (1ULL << 32) | 1), 0u) << "another buffer is not filled";

  // Handles that name nothing of ours are reached.
  EXPECT_EQ(try_wait(0), 1u);
  EXPECT_EQ(try_wait(handle, 0, 0), 1u);
  EXPECT_EQ(try_wait(handle, a, (5ULL << 32) | 32), 1u) << "index past the slots";
  EXPECT_EQ(try_wait(handle, (kSyncTag << 32) | 0xFFFF, 1ULL << 32), 1u) << "unknown decoder";
  EXPECT_EQ(try_wait(0x10), 1u) << "an unreadable handle reads as zeros";

  finalize_decoder(&ctx, d);
  EXPECT_EQ(try_wait(handle, a, ((gen + 1) << 32) | 0), 1u) << "a finalized decoder holds nobody";
  remove_live_pool(pool.get());
}

}  // namespace
}  // namespace vexa::media
