#include "services/audren/Server/performance_manager.h"

#include <algorithm>
#include <cstring>

namespace vexa::audren {

namespace {

constexpr std::uint32_t kMagic = 0x46524550u;  // "PERF"

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

class PerformanceManagerGeneric final : public PerformanceManager {
 public:
  PerformanceManagerGeneric(PerformanceLayout layout, std::uint32_t max_entries, std::uint32_t frame_size,
                            std::uint8_t* area, std::uint64_t area_size)
      : layout_(layout),
        frame_(area),
        area_size_(area_size),
        history_(area + frame_size),
        history_size_(area_size - frame_size),
        frame_size_(frame_size),
        history_frames_(static_cast<std::uint32_t>(area_size / frame_size - 1)),
        max_entries_(max_entries) {
    store32(frame_ + 4, 0);
    store32(frame_ + 8, 0);
  }

  std::uint32_t CopyHistories(std::uint8_t* out, std::uint64_t size) override {
    if (size == 0 || out == nullptr) return 0;
    const std::uint64_t h = layout_.header_size, r = layout_.record_size;
    std::uint64_t i = 0;
    while (read_ != write_ && i < size) {
      const std::uint8_t* f = history_ + std::uint64_t{read_} * frame_size_;
      // The counts come from the commands' increments: never past the records.
      const std::uint64_t e = std::min<std::uint64_t>(load32(f + 4), max_entries_);
      const std::uint64_t d = std::min<std::uint64_t>(load32(f + 8), kPerformanceDetailCount);
      if (size - i < (e + d) * r + 2 * h) break;
      const std::uint64_t o = i;
      i += h;
      std::uint32_t total = 0, entries = 0, details = 0;
      auto copy = [&](const std::uint8_t* rec) {
        const std::uint32_t start = load32(rec + 4), processing = load32(rec + 8);
        if (start == 0 && processing == 0) return false;
        std::memcpy(out + i, rec, r);
        i += r;
        return true;
      };
      for (std::uint64_t j = 0; j < e; ++j) {
        const std::uint8_t* rec = f + h + j * r;
        if (copy(rec)) {
          total += load32(rec + 8);
          ++entries;
        }
      }
      for (std::uint64_t j = 0; j < d; ++j) {
        if (copy(f + h + (max_entries_ + j) * r)) ++details;
      }
      std::memcpy(out + o, f, h);
      store32(out + o, kMagic);
      store32(out + o + 4, entries);
      store32(out + o + 8, details);
      store32(out + o + 12, static_cast<std::uint32_t>(i));
      store32(out + o + 16, total);
      read_ = (read_ + 1) % history_frames_;
    }
    if (size - i >= h) std::memset(out + i, 0, h);
    return static_cast<std::uint32_t>(i);
  }

  void SetDetailTarget(std::uint32_t node_id) override { detail_target_ = node_id; }
  bool IsDetailTarget(std::uint32_t node_id) const override { return node_id == detail_target_; }

  bool GetNextDetail(PerformanceEntryAddresses& out, std::uint8_t detail_type, std::uint8_t entry_type,
                     std::uint32_t node_id) override {
    out = {};
    if (details_ >= kPerformanceDetailCount) return false;
    const std::uint32_t at = layout_.header_size + (max_entries_ + details_) * layout_.record_size;
    fill(out, at, 8);
    std::uint8_t* rec = frame_ + at;
    std::memset(rec, 0, layout_.record_size);
    store32(rec, node_id);
    rec[0x0C] = detail_type;
    rec[0x0D] = entry_type;
    ++details_;
    return true;
  }

  bool GetNextEntry(PerformanceEntryAddresses& out, std::uint8_t entry_type, std::uint32_t node_id) override {
    out = {};
    if (entries_ >= max_entries_) return false;
    const std::uint32_t at = layout_.header_size + entries_ * layout_.record_size;
    fill(out, at, 4);
    std::uint8_t* rec = frame_ + at;
    std::memset(rec, 0, layout_.record_size);
    store32(rec, node_id);
    rec[0x0C] = entry_type;
    ++entries_;
    return true;
  }

  void TapFrame(bool missed_frame, std::uint32_t dropped_voices, std::uint64_t frame_end_time) override {
    const std::uint32_t s = write_;
    write_ = (write_ + 1) % history_frames_;
    std::uint8_t* slot = history_ + std::uint64_t{s} * frame_size_;
    std::memcpy(slot, frame_, frame_size_);
    store32(slot + 0x14, dropped_voices);
    if (layout_.header_size == 48) {
      slot[0x24] = missed_frame ? 1 : 0;
      std::memcpy(slot + 0x18, &frame_end_time, 8);
      store32(slot + 0x20, frame_index_);
    }
    ++frame_index_;
    entries_ = details_ = 0;
    store32(frame_ + 4, 0);
    store32(frame_ + 8, 0);
  }

 private:
  void fill(PerformanceEntryAddresses& out, std::uint32_t at, std::uint32_t count_offset) const {
    out.base = reinterpret_cast<std::uint32_t*>(frame_);
    out.word_count = frame_size_ / 4;
    out.start_time_offset = at + 4;
    out.count_offset = count_offset;
    out.processing_time_offset = at + 8;
  }

  PerformanceLayout layout_;
  std::uint8_t* frame_;
  [[maybe_unused]] std::uint64_t area_size_;
  std::uint8_t* history_;
  [[maybe_unused]] std::uint64_t history_size_;
  std::uint32_t frame_size_;
  std::uint32_t history_frames_;
  std::uint32_t max_entries_;
  std::uint32_t detail_target_ = 0;
  std::uint32_t entries_ = 0;
  std::uint32_t details_ = 0;
  std::uint32_t write_ = 0;
  std::uint32_t read_ = 0;
  std::uint32_t frame_index_ = 0;
};

std::uint32_t frame_bytes(std::uint32_t revision_number, std::uint32_t max_entries) {
  const PerformanceLayout l = performance_layout(revision_number);
  const std::uint64_t size =
      l.header_size + (std::uint64_t{max_entries} + kPerformanceDetailCount) * l.record_size;
  return size > 0xFFFFFFFFu ? 0 : static_cast<std::uint32_t>(size);
}

}  // namespace

PerformanceLayout performance_layout(std::uint32_t revision_number) {
  return revision_number < 5 ? PerformanceLayout{24, 16} : PerformanceLayout{48, 24};
}

std::unique_ptr<PerformanceManager> make_performance_manager(std::uint32_t revision_number,
                                                             std::uint32_t max_entries, std::uint8_t* area,
                                                             std::uint64_t area_size) {
  const std::uint32_t frame = frame_bytes(revision_number, max_entries);
  if (area == nullptr || frame == 0 || area_size / frame < 2) return nullptr;
  return std::make_unique<PerformanceManagerGeneric>(performance_layout(revision_number), max_entries, frame, area,
                                                     area_size);
}

}  // namespace vexa::audren
