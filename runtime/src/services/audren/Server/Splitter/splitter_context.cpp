#include "services/audren/Server/Splitter/splitter_context.h"

#include <algorithm>
#include <new>
#include <vector>

namespace vexa::audren {
namespace {

constexpr std::uint32_t kMagicHead = 0x48444E53;         // "SNDH"
constexpr std::uint32_t kMagicInfo = 0x49444E53;         // "SNDI"
constexpr std::uint32_t kMagicDestination = 0x44444E53;  // "SNDD"

std::uint64_t stride(const SplitterContext& c) { return c.destination_version == 2 ? 296 : 224; }

std::span<std::uint8_t> destination_bytes(const SplitterContext& c) {
  return c.destination_version == 2 ? c.destinations_v2 : c.destinations_v1;
}

// `linked` has one entry per destination, all clear, and is left so.
void update_info(SplitterContext& c, SplitterInfo& info, std::int32_t record_id, std::uint32_t sample_rate,
                 std::int32_t count, UpdateReader& input, std::vector<std::uint8_t>& linked, bool& ok) {
  for (std::int32_t d = info.first; d >= 0;) {
    SplitterDestination* dest = c.destination(d);
    if (!dest) break;
    d = dest->next;
    dest->next = -1;
  }
  info.first = -1;
  std::int32_t n = count;
  if (!c.unlimited_destinations && c.info_count() != 0)
    n = std::min<std::int64_t>(n, c.destination_count() / c.info_count());
  if (n > 0) {
    if (4ull * static_cast<std::uint64_t>(n) > input.size() - input.position()) {
      ok = false;
      return;
    }
    std::vector<std::int32_t> ids(static_cast<std::size_t>(n));
    if (!input.Read(ids.data(), 4ull * ids.size())) {
      ok = false;
      return;
    }
    // Ids outside the table, and repeats that would close the list on
    // itself, are left off it.
    SplitterDestination* last = nullptr;
    for (std::int32_t id : ids) {
      SplitterDestination* dest = c.destination(id);
      if (!dest || linked[static_cast<std::size_t>(id)]) continue;
      linked[static_cast<std::size_t>(id)] = 1;
      dest->next = -1;
      if (last)
        last->next = id;
      else
        info.first = id;
      last = dest;
    }
    info.destination_count = n;
    for (std::int32_t id : ids)
      if (c.destination(id)) linked[static_cast<std::size_t>(id)] = 0;
  }
  if (count > n && !input.Skip(4ull * static_cast<std::uint64_t>(count - n))) {
    ok = false;
    return;
  }
  if (record_id == info.id) {
    info.sample_rate = sample_rate;
    info.has_new_connection = 1;
  }
}

}  // namespace

std::uint32_t SplitterContext::destination_count() const {
  return static_cast<std::uint32_t>(destination_bytes(*this).size() / stride(*this));
}

SplitterInfo* SplitterContext::info(std::int64_t id) const {
  if (id < 0 || id >= info_count()) return nullptr;
  return std::launder(reinterpret_cast<SplitterInfo*>(infos.data() + 32 * id));
}

SplitterDestination* SplitterContext::destination(std::int64_t id) const {
  if (id < 0 || id >= destination_count()) return nullptr;
  return std::launder(reinterpret_cast<SplitterDestination*>(destination_bytes(*this).data() + stride(*this) * id));
}

BiquadFilterParameter* SplitterContext::destination_filters(std::int64_t id) const {
  if (destination_version != 2) return nullptr;
  SplitterDestination* d = destination(id);
  return d ? static_cast<SplitterDestinationV2*>(d)->biquad : nullptr;
}

SplitterDestination* SplitterContext::GetDestination(const SplitterInfo& info, std::int32_t d) const {
  SplitterDestination* dest = destination(info.first);
  // A list is never longer than the table, whatever its links say.
  for (std::uint32_t steps = 0; dest && d > 0; --d) {
    if (++steps > destination_count()) return nullptr;
    dest = destination(dest->next);
  }
  return dest;
}

void SplitterContext::Construct() {
  for (std::uint32_t i = 0; i < info_count(); ++i) {
    auto* info = new (infos.data() + 32ull * i) SplitterInfo();
    info->id = static_cast<std::int32_t>(i);
  }
  for (std::uint32_t i = 0; i < destination_count(); ++i) {
    std::uint8_t* at = destination_bytes(*this).data() + stride(*this) * i;
    SplitterDestination* d = destination_version == 2 ? new (at) SplitterDestinationV2() : new (at) SplitterDestination();
    d->id = static_cast<std::int32_t>(i);
  }
}

bool update_splitters(SplitterContext& c, UpdateReader& input) {
  if (c.info_count() == 0 || c.destination_count() == 0) return true;
  const std::uint64_t head_at = input.position();
  std::uint8_t head[32];
  if (!input.Read(head, 32)) return false;
  if (field_at<std::uint32_t>(head, 0) != kMagicHead) {
    input.Seek(head_at);
    return false;
  }
  const std::uint32_t info_records = field_at<std::uint32_t>(head, 4);
  const std::uint32_t destination_records = field_at<std::uint32_t>(head, 8);
  for (std::uint32_t i = 0; i < c.info_count(); ++i) c.info(i)->has_new_connection = 0;
  std::vector<std::uint8_t> linked(c.destination_count(), 0);

  for (std::uint32_t i = 0; i < info_records; ++i) {
    const std::uint64_t record_at = input.position();
    std::uint8_t record[16];
    if (!input.Read(record, 16)) return false;
    if (field_at<std::uint32_t>(record, 0) != kMagicInfo) {
      input.Seek(record_at);
      break;
    }
    const auto id = field_at<std::int32_t>(record, 4);
    if (SplitterInfo* info = c.info(id)) {
      bool ok = true;
      update_info(c, *info, id, field_at<std::uint32_t>(record, 8), field_at<std::int32_t>(record, 12), input, linked, ok);
      if (!ok) return false;
    }
    if (!input.Skip(12)) return false;
  }

  const std::uint64_t record_size = c.destination_version == 2 ? (c.float_filters ? 168 : 144) : 112;
  for (std::uint32_t i = 0; i < destination_records; ++i) {
    const std::uint64_t record_at = input.position();
    std::uint8_t record[168];
    if (!input.Read(record, record_size)) return false;
    if (field_at<std::uint32_t>(record, 0) != kMagicDestination) {
      input.Seek(record_at);
      break;
    }
    const auto id = field_at<std::int32_t>(record, 4);
    SplitterDestination* dest = c.destination(id);
    if (!dest || dest->id != id) continue;
    dest->mix_id = field_at<std::int32_t>(record, 0x68);
    std::memcpy(dest->mix_volumes, record + 0x08, sizeof dest->mix_volumes);
    std::uint64_t flags_at = 0x6C;
    if (BiquadFilterParameter* filters = c.destination_filters(id)) {
      if (c.float_filters) {
        std::memcpy(&filters[0], record + 0x6C, 24);
        std::memcpy(&filters[1], record + 0x84, 24);
        flags_at = 0x9C;
      } else {
        filters[0] = fixed_filter(record + 0x6C);
        filters[1] = fixed_filter(record + 0x78);
        flags_at = 0x84;
      }
    }
    const std::uint8_t in_use = record[flags_at];
    const bool reset = c.reset_previous_volumes ? record[flags_at + 1] == 1 : (!dest->in_use && in_use == 1);
    if (reset) {
      std::memcpy(dest->previous_mix_volumes, dest->mix_volumes, sizeof dest->mix_volumes);
      dest->mixed_once = 0;
    }
    dest->in_use = in_use;
  }
  const std::uint64_t aligned = (input.position() + 15) & ~std::uint64_t{15};
  // Alignment past the end leaves the position there for the caller's checks.
  if (!input.Seek(aligned)) input.Seek(input.size());
  return true;
}

}  // namespace vexa::audren
