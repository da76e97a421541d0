#include "services/audren/Server/Upsampler/upsampler_manager.h"

namespace vexa::audren {

UpsamplerManager::UpsamplerManager(float* area, std::uint32_t slot_count)
    : area_(area), slots_(slot_count, nullptr), slot_count_(area ? slot_count : 0) {}

UpsamplerManager::~UpsamplerManager() {
  std::lock_guard lock(mutex_);
  for (UpsamplerInfo*& info : slots_) {
    delete info;
    info = nullptr;
  }
}

UpsamplerHandle UpsamplerManager::Allocate() {
  std::lock_guard lock(mutex_);
  for (std::uint32_t i = 0; i < slot_count_; ++i) {
    if (slots_[i] != nullptr) continue;
    auto* info = new UpsamplerInfo;
    info->samples = area_ + std::uint64_t{i} * kUpsamplerSlotFloats;
    info->index = i;
    info->manager = this;
    slots_[i] = info;
    return UpsamplerHandle(info, [this](UpsamplerInfo* p) { Free(p); });
  }
  return UpsamplerHandle(nullptr, [](UpsamplerInfo*) {});
}

void UpsamplerManager::Free(UpsamplerInfo* info) {
  if (info == nullptr) return;
  std::lock_guard lock(mutex_);
  if (info->index < slots_.size() && slots_[info->index] == info) slots_[info->index] = nullptr;
  delete info;
}

}  // namespace vexa::audren
