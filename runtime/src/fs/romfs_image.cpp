// The image object: one published snapshot at a time.

#include <unistd.h>

#include <utility>

#include "fs/romfs_image.h"

namespace vexa::services::fs {

HandleBox::~HandleBox() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<const RomfsContent> RomfsImage::Snapshot() const {
  std::lock_guard hold(image_lock_);
  return content_;
}

void RomfsImage::Publish(std::shared_ptr<const RomfsContent> content) {
  std::shared_ptr<const RomfsContent> old;
  {
    std::lock_guard hold(image_lock_);
    old = std::exchange(content_, std::move(content));
  }
  if (!old) return;
  // Readers still inside the old content keep their own handle references.
  std::vector<HandleCacheEntry> dropped;
  {
    std::lock_guard hold(old->lock);
    dropped.swap(old->handle_cache);
  }
}

std::uint64_t RomfsImage::Size() const {
  auto c = Snapshot();
  return c ? c->image_size : 0;
}

RomfsStats RomfsImage::Stats() const {
  auto c = Snapshot();
  if (!c) return {};
  return {c->file_count, c->dir_count, c->data_bytes};
}

}  // namespace vexa::services::fs
