#include "services/audren/Server/Mix/mix_context.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vexa::audren {

MixRecord read_mix_record(const std::uint8_t* p, std::int32_t revision) {
  MixRecord r;
  r.volume = field_at<float>(p, 0x000);
  r.sample_rate = field_at<std::uint32_t>(p, 0x004);
  r.buffer_count = field_at<std::uint32_t>(p, 0x008);
  r.in_use = p[0x00C];
  r.mix_id = field_at<std::int32_t>(p, 0x010);
  r.node_id = field_at<std::int32_t>(p, 0x018);
  std::memcpy(r.mix_volumes, p + 0x024, sizeof r.mix_volumes);
  r.destination_mix_id = field_at<std::int32_t>(p, 0x924);
  r.destination_splitter_id = revision >= 2 ? field_at<std::int32_t>(p, 0x928) : -1;
  return r;
}

bool ConnectionMatrix::Connected(std::uint32_t from, std::uint32_t to) const {
  if (from >= n_ || to >= n_) return false;
  const std::uint64_t bit = std::uint64_t{from} * n_ + to;
  return (bits_[bit / 8] >> (bit % 8)) & 1;
}

void ConnectionMatrix::Connect(std::uint32_t from, std::uint32_t to) {
  if (from >= n_ || to >= n_) return;
  const std::uint64_t bit = std::uint64_t{from} * n_ + to;
  bits_[bit / 8] = static_cast<std::uint8_t>(bits_[bit / 8] | (1u << (bit % 8)));
}

void ConnectionMatrix::ClearRow(std::uint32_t from) {
  if (from >= n_) return;
  for (std::uint32_t k = 0; k < n_; ++k) {
    const std::uint64_t bit = std::uint64_t{from} * n_ + k;
    bits_[bit / 8] = static_cast<std::uint8_t>(bits_[bit / 8] & ~(1u << (bit % 8)));
  }
}

void ConnectionMatrix::Clear() { std::fill(bits_.begin(), bits_.end(), 0); }

bool TopologicalOrder::Setup(std::span<std::uint8_t> buffer, std::uint32_t n) {
  const std::uint64_t n64 = n;
  const std::uint64_t need = 4 * n64 * n64 + 4 * n64 + 2 * n64;
  if (n == 0 || buffer.size() < need) return false;
  n_ = n;
  std::uint8_t* p = buffer.data();
  stack_ = reinterpret_cast<std::int32_t*>(p);
  stack_capacity_ = n64 * n64;
  result_ = reinterpret_cast<std::int32_t*>(p + 4 * n64 * n64);
  discovered_ = p + 4 * n64 * n64 + 4 * n64;
  finished_ = discovered_ + n64;
  Reset();
  return true;
}

void TopologicalOrder::Reset() {
  std::fill(discovered_, discovered_ + n_, 0);
  std::fill(finished_, finished_ + n_, 0);
  std::fill(result_, result_ + n_, -1);
  count_ = 0;
}

bool TopologicalOrder::Sort(const ConnectionMatrix& matrix) {
  Reset();
  const std::uint32_t n = std::min(n_, matrix.size());
  std::uint64_t top = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!discovered_[i] && !finished_[i]) stack_[top++] = static_cast<std::int32_t>(i);
    while (top != 0) {
      const auto t = static_cast<std::uint32_t>(stack_[top - 1]);
      if (discovered_[t]) {
        finished_[t] = 1;
        discovered_[t] = 0;
        if (count_ < n_) result_[count_++] = static_cast<std::int32_t>(t);
        --top;
      } else if (!finished_[t]) {
        discovered_[t] = 1;
        for (std::uint32_t k = 0; k < n; ++k) {
          if (!matrix.Connected(t, k)) continue;
          // A full stack cannot happen without a cycle; it counts as one.
          if (discovered_[k] || top >= stack_capacity_) {
            Reset();
            return false;
          }
          if (!finished_[k]) stack_[top++] = static_cast<std::int32_t>(k);
        }
      } else {
        --top;
      }
    }
  }
  return true;
}

void MixInfo::ClearEffectProcessingOrder() {
  for (std::int32_t& e : effect_processing_order()) e = -1;
}

void MixContext::Setup(std::span<std::uint8_t> infos, std::uint32_t count, std::span<std::uint8_t> effect_order,
                       std::uint32_t effect_count, bool long_pre_delay, std::span<std::uint8_t> order,
                       std::span<std::uint8_t> topological_order, std::span<std::uint8_t> matrix) {
  count_ = count;
  infos_ = {reinterpret_cast<MixInfo*>(infos.data()), count};
  const bool have_order = effect_count != 0 && effect_order.size() >= 4ull * effect_count * count;
  for (std::uint32_t i = 0; i < count; ++i) {
    MixInfo* mix = new (infos.data() + sizeof(MixInfo) * i) MixInfo();
    mix->effect_count = effect_count;
    mix->long_pre_delay = long_pre_delay;
    if (have_order) mix->effect_order = reinterpret_cast<std::int32_t*>(effect_order.data()) + std::uint64_t{effect_count} * i;
    mix->ClearEffectProcessingOrder();
  }
  if (count != 0) infos_[0].mix_id = 0;
  order_ = {reinterpret_cast<std::int32_t*>(order.data()), std::min<std::uint64_t>(order.size() / 4, count)};
  for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<std::int32_t>(i);
  sort_ready_ = false;
  matrix_ = ConnectionMatrix{};
  if (!matrix.empty() && sort_.Setup(topological_order, count)) {
    matrix_.Setup(matrix, count);
    matrix_.Clear();
    sort_ready_ = true;
  }
}

bool MixContext::UpdateConnection(MixInfo& mix, const MixRecord& r, const SplitterContext& splitters) {
  const SplitterInfo* current = mix.destination_splitter_id != -1 ? splitters.info(mix.destination_splitter_id) : nullptr;
  const bool new_connection = current && current->has_new_connection;
  if (r.destination_mix_id == mix.destination_mix_id && r.destination_splitter_id == mix.destination_splitter_id &&
      !new_connection)
    return false;
  const auto from = static_cast<std::uint32_t>(mix.mix_id);
  matrix_.ClearRow(from);
  if (r.destination_mix_id == kNoMixId && r.destination_splitter_id != -1) {
    if (const SplitterInfo* info = splitters.info(r.destination_splitter_id)) {
      const std::int32_t n = std::min<std::int64_t>(info->destination_count, splitters.destination_count());
      for (std::int32_t d = 0; d < n; ++d) {
        const SplitterDestination* dest = splitters.GetDestination(*info, d);
        if (dest && dest->mix_id != kNoMixId) matrix_.Connect(from, static_cast<std::uint32_t>(dest->mix_id));
      }
    }
  }
  if (r.destination_mix_id != kNoMixId) matrix_.Connect(from, static_cast<std::uint32_t>(r.destination_mix_id));
  mix.destination_mix_id = r.destination_mix_id;
  mix.destination_splitter_id = r.destination_splitter_id;
  return true;
}

bool MixContext::UpdateMix(MixInfo& mix, const MixRecord& r, std::int32_t revision,
                           std::span<const std::unique_ptr<BaseEffect>> effects, const SplitterContext& splitters) {
  mix.volume = r.volume;
  mix.sample_rate = r.sample_rate;
  mix.buffer_count = r.buffer_count;
  mix.in_use = r.in_use;
  mix.mix_id = r.mix_id;
  mix.node_id = r.node_id;
  std::memcpy(mix.mix_volumes, r.mix_volumes, sizeof mix.mix_volumes);
  bool changed;
  if (revision < 2) {
    changed = mix.destination_mix_id != r.destination_mix_id;
    mix.destination_mix_id = r.destination_mix_id;
    mix.destination_splitter_id = -1;
  } else {
    changed = UpdateConnection(mix, r, splitters);
  }
  mix.ClearEffectProcessingOrder();
  const auto order = mix.effect_processing_order();
  for (std::size_t e = 0; e < effects.size(); ++e) {
    if (!effects[e] || effects[e]->mix_id != mix.mix_id) continue;
    const auto p = static_cast<std::uint32_t>(effects[e]->processing_order);
    if (p >= mix.effect_count || p >= order.size()) break;
    order[p] = static_cast<std::int32_t>(e);
  }
  return changed;
}

std::uint32_t MixContext::Update(UpdateReader& input, std::uint32_t header_size, std::int32_t revision,
                                 std::uint32_t mix_buffer_count, std::span<const std::unique_ptr<BaseEffect>> effects,
                                 const SplitterContext& splitters) {
  std::uint64_t n = count_, head = 0;
  if (revision >= 7) {
    std::uint8_t bytes[32];
    if (!input.Read(bytes, 32)) return kResultInvalidUpdate;
    n = field_at<std::uint32_t>(bytes, 4);
    head = 32;
  }
  if (std::uint64_t{header_size} != head + n * kMixRecordSize) return kResultInvalidUpdate;

  // Every record is checked before any is applied.
  std::uint64_t buffers = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint8_t bytes[kMixRecordSize];
    if (!input.Peek(bytes, kMixRecordSize, i * kMixRecordSize)) return kResultInvalidUpdate;
    const MixRecord r = read_mix_record(bytes, revision);
    // Any non-zero in-use byte puts the mix in use below, so it is checked.
    if (r.in_use == 0) continue;
    if (r.destination_mix_id != kNoMixId && !find(r.destination_mix_id) && r.mix_id != 0) return kResultInvalidUpdate;
    // The mix volumes hold 24 buffers, and a mix id names a table entry.
    if (r.buffer_count > kMaxMixBuffersPerMix || !find(r.mix_id)) return kResultInvalidUpdate;
    buffers += r.buffer_count;
  }
  if (buffers > mix_buffer_count) return kResultInvalidUpdate;

  bool changed = false;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint8_t bytes[kMixRecordSize];
    if (!input.Read(bytes, kMixRecordSize)) return kResultInvalidUpdate;
    const MixRecord r = read_mix_record(bytes, revision);
    MixInfo* mix = revision >= 7 ? find(r.mix_id) : (i < count_ ? &infos_[i] : nullptr);
    if (!mix) continue;
    if (r.in_use != mix->in_use) {
      mix->in_use = r.in_use;
      if (r.in_use) mix->ClearEffectProcessingOrder();
      changed = true;
    }
    if (mix->in_use && UpdateMix(*mix, r, revision, effects, splitters)) changed = true;
  }
  if (!changed) return 0;
  if (revision >= 2 && sort_ready_ && splitters.info_count() != 0 && splitters.destination_count() != 0) {
    if (!sort_.Sort(matrix_)) return kResultMixOrder;
    const auto result = sort_.result();
    for (std::size_t k = 0; k < order_.size() && k < result.size(); ++k) order_[k] = result[result.size() - 1 - k];
    UpdateBufferOffsets();
  } else {
    SortByDistance();
  }
  return 0;
}

void MixContext::SortByDistance() {
  for (MixInfo& mix : infos_) mix.distance = kNoDistance;
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (i < order_.size()) order_[i] = static_cast<std::int32_t>(i);
    MixInfo& mix = infos_[i];
    if (!mix.in_use || mix.mix_id == 0) continue;
    std::int32_t id = mix.mix_id;
    std::uint32_t steps = 0;
    std::uint32_t distance;
    while (true) {
      const MixInfo* at_id = find(id);
      if (id == kNoMixId || !at_id) {
        distance = static_cast<std::uint32_t>(kNoDistance);
        break;
      }
      if (at_id->distance != kNoDistance) {
        distance = static_cast<std::uint32_t>(at_id->distance) + 1;
        break;
      }
      id = at_id->destination_mix_id;
      if (id == 0) {
        distance = steps;
        break;
      }
      if (++steps >= count_) {
        distance = count_;
        break;
      }
    }
    mix.distance = static_cast<std::int32_t>(distance > count_ ? static_cast<std::uint32_t>(kNoDistance) : distance);
  }
  std::sort(order_.begin(), order_.end(), [&](std::int32_t a, std::int32_t b) {
    return static_cast<std::uint32_t>(infos_[a].distance) > static_cast<std::uint32_t>(infos_[b].distance);
  });
  UpdateBufferOffsets();
}

void MixContext::UpdateBufferOffsets() {
  std::int64_t offset = 0;
  for (MixInfo& mix : infos_) {
    mix.buffer_offset = static_cast<std::int32_t>(std::min<std::int64_t>(offset, 0x7FFFFFFF));
    offset += mix.buffer_count;
  }
}

}  // namespace vexa::audren
