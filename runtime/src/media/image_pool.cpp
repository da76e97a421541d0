#include "media/image_pool.h"

#include <cstring>
#include <map>

#include "diag/immortal.h"
#include "kernel/guest_pointer.h"

namespace vexa::media {
namespace {

struct LivePools {
  std::mutex mutex;
  std::map<const ImagePool*, std::weak_ptr<ImagePool>> pools;
};

LivePools& live_pools() {
  static diag::Immortal<LivePools> instance;
  return instance.value;
}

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

}  // namespace vexa::media
