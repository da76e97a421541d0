// The game's update: walks the input sections in order, applies them to the
// render system and writes the answers into the output.

#include <chrono>
#include <cstdio>
#include <cstring>

#include "kernel/region_map.h"
#include "services/audren/Server/audio_render_system.h"
#include "services/audren/Server/performance_manager.h"

namespace vexa::audren {

// One update's cursors over the input and the output. A record that does not
// fit the buffer fails the update instead of reading or writing past it.
class StateUpdater {
 public:
  StateUpdater(AudioRenderSystem& system, std::span<std::uint8_t> output, std::span<const std::uint8_t> input)
      : sys_(system), out_(output), reader_(input) {}

  bool Read(void* to, std::uint64_t n) { return reader_.Read(to, n); }
  std::uint8_t* GetWriteRef(std::uint64_t n) {
    if (n > out_.size() || written_ > out_.size() - n) return nullptr;
    std::uint8_t* p = out_.data() + written_;
    written_ += n;
    return p;
  }
  void put32(std::uint64_t offset, std::uint32_t v) { std::memcpy(out_.data() + offset, &v, 4); }
  void add_total(std::uint32_t n) {
    std::uint32_t total;
    std::memcpy(&total, out_.data() + 0x3C, 4);
    put32(0x3C, total + n);
  }
  std::uint32_t field(std::uint64_t offset) const {
    std::uint32_t v;
    std::memcpy(&v, header_ + offset, 4);
    return v;
  }
  // The input position after a section: its start plus the header's size.
  bool SkipTo(std::uint64_t start, std::uint32_t size) { return reader_.Seek(start + size); }

  std::uint32_t Run(std::span<std::uint8_t> performance_output);

 private:
  std::span<std::uint8_t> performance_out_;
  std::uint32_t UpdateBehaviourInfo();
  std::uint32_t UpdateMemoryPools();
  std::uint32_t UpdateVoiceChannelResources();
  std::uint32_t UpdateVoices();
  std::uint32_t UpdateEffects();
  std::uint32_t UpdateSplitter();
  std::uint32_t UpdateMixes();
  std::uint32_t UpdateSinks();
  std::uint32_t UpdatePerformanceBuffer();
  std::uint32_t UpdateErrorInfo();
  std::uint32_t UpdateRendererInfo();
  std::uint32_t CheckConsumedSize();

  AudioRenderSystem& sys_;
  std::span<std::uint8_t> out_;
  UpdateReader reader_;
  std::uint64_t written_ = 0;
  std::uint8_t header_[64] = {};
};

namespace {

constexpr std::uint32_t kFail = kResultInvalidUpdate;

bool aligned_page(std::uint64_t v) { return v != 0 && (v & 0xFFF) == 0; }

}  // namespace

std::uint32_t StateUpdater::UpdateBehaviourInfo() {
  std::uint8_t section[16];
  if (!Read(section, 16)) return kFail;
  std::uint32_t word;
  std::uint64_t flags;
  std::memcpy(&word, section, 4);
  std::memcpy(&flags, section + 8, 8);
  if (!revision_supported(word) || revision_number(word) != sys_.behaviour_.revision_number()) return kFail;
  sys_.behaviour_.error_count = 0;
  sys_.behaviour_.flags = flags;
  if (field(0x04) != 16) return kFail;
  return 0;
}

std::uint32_t StateUpdater::UpdateMemoryPools() {
  auto pools = sys_.memory_pools();
  const std::uint32_t size = field(0x08);
  if (std::uint64_t{size} != std::uint64_t{pools.size()} * 32) return kFail;
  const std::uint64_t start = reader_.position();
  for (MemoryPoolInfo& pool : pools) {
    std::uint8_t record[32];
    if (!Read(record, 32)) return kFail;
    std::uint8_t* status = GetWriteRef(16);
    if (!status) return kFail;
    add_total(16);
    std::uint64_t address, length;
    std::uint32_t state;
    std::memcpy(&address, record, 8);
    std::memcpy(&length, record + 8, 8);
    std::memcpy(&state, record + 16, 4);
    if (state != kPoolRequestAttach && state != kPoolRequestDetach) continue;
    if (!aligned_page(address) || !aligned_page(length)) return kFail;
    std::uint32_t result = 0;
    if (state == kPoolRequestAttach) {
      // The processor reads the pool directly: memory that is not there is
      // refused here rather than faulting on the audio thread.
      if (!mem::range_mapped(address, length)) return kFail;
      pool.address = pool.dsp_address = address;
      pool.size = length;
      result = kPoolAttached;
    } else {
      if (pool.address != address || pool.size != length) return kFail;
      if (pool.used) {
        std::fprintf(stderr, "Unmap of memory pool (address: 0x%llx, size 0x%llx) failed!\n",
                     static_cast<unsigned long long>(address), static_cast<unsigned long long>(length));
        continue;
      }
      pool.address = pool.dsp_address = pool.size = 0;
      result = kPoolDetached;
    }
    std::memcpy(status, &result, 4);
  }
  put32(0x08, static_cast<std::uint32_t>(pools.size() * 16));
  return SkipTo(start, size) ? 0 : kFail;
}

std::uint32_t StateUpdater::UpdateVoiceChannelResources() {
  const std::uint32_t count = sys_.voice_count();
  const std::uint32_t size = field(0x10);
  if (std::uint64_t{size} != std::uint64_t{count} * 112) return kFail;
  const std::uint64_t start = reader_.position();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t record[112];
    if (!Read(record, 112)) return kFail;
    VoiceChannelResource& r = sys_.channel_resource(i);
    std::memcpy(&r.id, record, 4);
    std::memcpy(r.mix_volumes, record + 4, sizeof r.mix_volumes);
    r.in_use = record[0x64];
  }
  return SkipTo(start, size) ? 0 : kFail;
}

std::uint32_t StateUpdater::UpdateVoices() {
  const std::uint32_t count = sys_.voice_count();
  const std::int32_t rev = sys_.behaviour_.revision_number();
  const std::uint64_t record_size = voice_record_size(rev);
  const std::uint32_t size = field(0x0C);
  if (std::uint64_t{size} != count * record_size) return kFail;
  const std::uint64_t start = reader_.position();
  for (std::uint32_t i = 0; i < count; ++i) sys_.voice_info(i).in_use = 0;
  const PoolMapper mapper(sys_.process_handle_, sys_.memory_pools(), sys_.behaviour_.force_mapping());
  std::uint8_t bytes[392];
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!Read(bytes, record_size)) return kFail;
    std::uint8_t* status = GetWriteRef(16);
    if (!status) return kFail;
    const VoiceRecord r = read_voice_record(bytes, rev);
    if (r.in_use != 1) continue;
    // A record whose channels the tables cannot hold is ignored whole.
    if (r.channel_count == 0 || r.channel_count > 6) continue;
    VoiceUpdateState* states[6] = {};
    bool ids_ok = true;
    for (std::uint32_t c = 0; c < r.channel_count; ++c) {
      const std::int32_t id = r.channel_resource_ids[c];
      if (id < 0 || static_cast<std::uint32_t>(id) >= count) {
        ids_ok = false;
        break;
      }
      states[c] = &sys_.voice_state_copy(static_cast<std::uint32_t>(id));
    }
    if (!ids_ok) continue;
    VoiceInfo& info = sys_.voice_info(i);
    if (r.is_new) info.Reset();
    sys_.behaviour_.AppendError(info.UpdateParameters(r, mapper, sys_.behaviour_));
    info.UpdateWaveBuffers(r, r.is_new != 0, std::span<VoiceUpdateState* const>(states, r.channel_count), mapper,
                           sys_.behaviour_, sys_.wave_buffer_errors_);
    for (const ErrorInfo& e : sys_.wave_buffer_errors_) sys_.behaviour_.AppendError(e);
    if (r.is_new || info.is_new) {
      info.is_new = 1;
      continue;
    }
    std::memcpy(status, &states[0]->played_sample_count, 8);
    std::memcpy(status + 8, &states[0]->wave_buffers_consumed, 4);
    status[12] = info.voice_dropped;
  }
  put32(0x0C, count * 16);
  add_total(count * 16);
  return SkipTo(start, size) ? 0 : kFail;
}

std::uint32_t StateUpdater::UpdateEffects() {
  EffectContext& context = sys_.effects_;
  const std::int32_t rev = sys_.behaviour_.revision_number();
  const bool version2 = rev >= 9;
  const std::uint64_t status_size = version2 ? 144 : 16;
  const auto count = static_cast<std::uint32_t>(context.effects.size());
  const std::uint32_t size = field(0x14);
  if (std::uint64_t{size} != std::uint64_t{count} * 192) return kFail;
  const std::uint64_t start = reader_.position();
  const PoolMapper mapper(sys_.process_handle_, sys_.memory_pools(), sys_.behaviour_.force_mapping());
  const bool active = sys_.active();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t bytes[192];
    if (!Read(bytes, 192)) return kFail;
    std::uint8_t* status = GetWriteRef(status_size);
    if (!status) return kFail;
    const EffectRecord r = read_effect_record(bytes);
    auto& effect = context.effects[i];
    if (!effect) effect = std::make_unique<BaseEffect>();
    // A record naming mix buffers the renderer does not have is ignored.
    if (effect_buffers_in_range(r, rev, sys_.mix_buffer_count_)) {
      if (r.type != static_cast<std::uint8_t>(effect->GetType())) effect = make_effect(r.type, rev);
      sys_.behaviour_.AppendError(version2 ? effect->Update(r, mapper) : effect->UpdateVersion1(r, mapper));
    }
    if (active)
      status[0] = effect->usage_state == kUsageDisabled ? 4 : 3;
    else
      status[0] = effect->usage_state == kUsageNew ? 3 : 4;
    if (version2 && i < context.result_states.size() && i < context.dsp_result_states.size()) {
      if (r.is_new == 1) {
        effect->InitializeResultState(context.dsp_result_states[i]);
        effect->InitializeResultState(context.result_states[i]);
      }
      EffectResultState reported{};
      effect->UpdateResultState(reported, context.result_states[i]);
      std::memcpy(status + 16, reported.data(), reported.size());
    }
  }
  put32(0x14, static_cast<std::uint32_t>(count * status_size));
  add_total(static_cast<std::uint32_t>(count * status_size));
  return SkipTo(start, size) ? 0 : kFail;
}

std::uint32_t StateUpdater::UpdateSplitter() {
  const std::uint64_t start = reader_.position();
  if (!update_splitters(sys_.splitter_, reader_)) return kFail;
  return SkipTo(start, field(0x24)) ? 0 : kFail;
}

std::uint32_t StateUpdater::UpdateMixes() {
  const std::uint64_t start = reader_.position();
  const std::uint32_t result =
      sys_.mix_.Update(reader_, field(0x18), sys_.behaviour_.revision_number(), sys_.mix_buffer_count_,
                       sys_.effects_.effects, sys_.splitter_);
  if (result) return result;
  return SkipTo(start, field(0x18)) ? 0 : kFail;
}

std::uint32_t StateUpdater::UpdateSinks() {
  SinkContext& context = sys_.sinks_;
  const auto count = static_cast<std::uint32_t>(context.sinks.size());
  const std::uint32_t size = field(0x1C);
  if (std::uint64_t{size} != std::uint64_t{count} * kSinkRecordSize) return kFail;
  const std::uint64_t start = reader_.position();
  const PoolMapper mapper(sys_.process_handle_, sys_.memory_pools(), sys_.behaviour_.force_mapping());
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t bytes[kSinkRecordSize];
    if (!Read(bytes, kSinkRecordSize)) return kFail;
    std::uint8_t* status = GetWriteRef(32);
    if (!status) return kFail;
    const SinkRecord r = read_sink_record(bytes);
    if (!context.sinks[i] || r.type != static_cast<std::uint8_t>(context.sinks[i]->GetType())) context.Reset(i, r.type);
    sys_.behaviour_.AppendError(context.sinks[i]->Update(r, status, mapper));
  }
  put32(0x1C, count * 32);
  add_total(count * 32);
  return SkipTo(start, size) ? 0 : kFail;
}

std::uint32_t StateUpdater::UpdatePerformanceBuffer() {
  if (field(0x20) != 16) return kFail;
  std::uint8_t section[16];
  if (!Read(section, 16)) return kFail;
  std::uint8_t* answer = GetWriteRef(16);
  if (!answer) return kFail;
  // Without a manager the answer is 0 bytes and the node id is ignored.
  if (PerformanceManager* perf = sys_.performance_.get()) {
    // The game names this buffer: write only where it may be written.
    const bool writable = !performance_out_.empty() &&
                          mem::range_mapped_writable(reinterpret_cast<std::uint64_t>(performance_out_.data()),
                                                     performance_out_.size());
    const std::uint32_t written = writable ? perf->CopyHistories(performance_out_.data(), performance_out_.size()) : 0;
    std::memcpy(answer, &written, 4);
    std::uint32_t node;
    std::memcpy(&node, section, 4);
    perf->SetDetailTarget(node);
  }
  put32(0x20, 16);
  add_total(16);
  return 0;
}

std::uint32_t StateUpdater::UpdateErrorInfo() {
  std::uint8_t* record = GetWriteRef(176);
  if (!record) return kFail;
  const BehaviourInfo& b = sys_.behaviour_;
  std::memcpy(record, b.errors.data(), 160);
  std::memcpy(record + 0xA0, &b.error_count, 4);
  put32(0x04, 176);
  add_total(176);
  return 0;
}

std::uint32_t StateUpdater::UpdateRendererInfo() {
  std::uint8_t* record = GetWriteRef(16);
  if (!record) return kFail;
  const std::uint64_t frames = sys_.elapsed_frames_;
  std::memcpy(record, &frames, 8);
  put32(0x28, 16);
  add_total(16);
  return 0;
}

std::uint32_t StateUpdater::CheckConsumedSize() {
  const std::uint32_t total = field(0x3C);
  if (reader_.position() != total) {
    std::fprintf(stderr, "Consumed input size mismatch (got %lld expected %u)\n",
                 static_cast<long long>(reader_.position()), total);
    return kFail;
  }
  std::uint32_t out_total;
  std::memcpy(&out_total, out_.data() + 0x3C, 4);
  if (written_ != out_total) {
    std::fprintf(stderr, "Consumed output size mismatch (got %lld expected %u)\n", static_cast<long long>(written_),
                 out_total);
    return kFail;
  }
  return 0;
}

std::uint32_t StateUpdater::Run(std::span<std::uint8_t> performance_output) {
  performance_out_ = performance_output;
  if (!Read(header_, 64)) return kFail;
  if (!GetWriteRef(64)) return kFail;
  put32(0x00, sys_.revision_);
  put32(0x3C, 64);
  const std::int32_t rev = sys_.behaviour_.revision_number();
  if (std::uint32_t r = UpdateBehaviourInfo()) return r;
  if (std::uint32_t r = UpdateMemoryPools()) return r;
  if (std::uint32_t r = UpdateVoiceChannelResources()) return r;
  if (std::uint32_t r = UpdateVoices()) return r;
  if (std::uint32_t r = UpdateEffects()) return r;
  if (rev >= 2)
    if (std::uint32_t r = UpdateSplitter()) return r;
  if (std::uint32_t r = UpdateMixes()) return r;
  if (std::uint32_t r = UpdateSinks()) return r;
  if (std::uint32_t r = UpdatePerformanceBuffer()) return r;
  if (std::uint32_t r = UpdateErrorInfo()) return r;
  if (rev >= 5)
    if (std::uint32_t r = UpdateRendererInfo()) return r;
  return CheckConsumedSize();
}

std::uint32_t AudioRenderSystem::update(std::span<std::uint8_t> output, std::span<std::uint8_t> performance_output,
                                        std::span<const std::uint8_t> input) {
  std::lock_guard lock(mutex_);
  return update_locked(output, performance_output, input);
}

std::uint32_t AudioRenderSystem::update_locked(std::span<std::uint8_t> output,
                                               std::span<std::uint8_t> performance_output,
                                               std::span<const std::uint8_t> input) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!output.empty()) std::memset(output.data(), 0, output.size());
  if (!work_buffer_) return kResultInvalidUpdate;
  StateUpdater updater(*this, output, input);
  if (const std::uint32_t r = updater.Run(performance_output)) return r;
  if (event_) event_->Clear();
  record_usage();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  update_time_ += static_cast<std::uint64_t>(ns) * 192 / 10000;
  return 0;
}

void AudioRenderSystem::record_usage() {
  ++usage_.updates;
  std::uint32_t active_voices = 0;
  for (std::uint32_t i = 0; i < voice_count_; ++i) {
    const VoiceInfo& v = voice_info(i);
    if (!v.in_use || v.play_state != kPlayStarted || v.wave_buffer_count == 0) continue;
    ++active_voices;
    if (v.sample_format < 8) ++usage_.by_format[v.sample_format];
    static constexpr std::uint32_t kRates[8] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000};
    int slot = 8;
    for (int r = 0; r < 8; ++r)
      if (v.sample_rate == kRates[r]) slot = r;
    ++usage_.by_rate[slot];
    if (v.channel_count < 32) usage_.channel_mask |= 1u << v.channel_count;
    if (v.voice_dropped) ++usage_.dropped_voices;
  }
  if (active_voices > usage_.max_active_voices) usage_.max_active_voices = active_voices;
  std::uint32_t enabled_effects = 0;
  for (const auto& effect : effects_.effects) {
    if (!effect || !effect->enabled) continue;
    ++enabled_effects;
    const auto type = static_cast<std::uint32_t>(effect->GetType());
    if (type < 32) usage_.effect_type_mask |= 1u << type;
  }
  if (enabled_effects > usage_.max_enabled_effects) usage_.max_enabled_effects = enabled_effects;
  if (usage_.updates % 2000 == 0) print_usage();
}

}  // namespace vexa::audren
