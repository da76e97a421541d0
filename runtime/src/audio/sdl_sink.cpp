// The sound-producing sink: SDL audio in callback mode, on the output device
// `[audio] device` names.

#include "audio/sdl_sink.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "audio/endpoints.h"
#include "audio/sdl_api.h"
#include "audio/xaudio2_sink.h"
#include "config/log.h"
#include "config/settings.h"
#include "platform/fault.h"

namespace vexa::audio {
namespace {

constexpr const char* kTag = "audio";
// Frames SDL asks the callback for at a time: small against one slot, so
// the queue drains smoothly.
constexpr Uint16 kDeviceFrames = 512;

std::int16_t scaled(std::int16_t sample, float gain) {
  const float v = std::nearbyint(static_cast<float>(sample) * gain);
  return static_cast<std::int16_t>(v > 32767.0f ? 32767.0f : (v < -32768.0f ? -32768.0f : v));
}

}  // namespace

std::shared_ptr<AudioSink> load_xaudio2() {
  // SDL audio that cannot even start (no driver) is the missing library.
  const SdlAudioApi* sdl = sdl_audio_api();
  if (!sdl || sdl->InitSubSystem(SDL_INIT_AUDIO) != 0) return nullptr;
  sdl->QuitSubSystem(SDL_INIT_AUDIO);
  return std::make_shared<SdlAudioSink>();
}

SdlAudioSink::~SdlAudioSink() { close(); }

void SdlAudioSink::raise(std::atomic<std::uint32_t>& peak, std::uint32_t value) {
  std::uint32_t seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

std::uint32_t SdlAudioSink::queued_frames() const {
  const std::uint64_t submitted = submitted_.load(), played = played_.load();
  return submitted > played ? static_cast<std::uint32_t>(std::min<std::uint64_t>(submitted - played, 0xFFFFFFFFu)) : 0;
}

void SdlAudioSink::teardown() {
  if (device_) {
    sdl_->CloseAudioDevice(device_);  // waits for a running callback
    device_ = 0;
  }
  if (owns_sdl_) {
    owns_sdl_ = false;
    sdl_->QuitSubSystem(SDL_INIT_AUDIO);
  }
}

bool SdlAudioSink::open(std::uint32_t rate, std::uint32_t channels) {
  close();
  if (channels != 2 && channels != 6) {
    log::message(log::kWarn, kTag, "sdl audio: %u channels not supported (2 or 6)", channels);
    return false;
  }
  if (rate < 1000 || rate > 200000) {
    log::message(log::kWarn, kTag, "sdl audio: sample rate %u out of range", rate);
    return false;
  }
  sdl_ = sdl_audio_api();
  if (!sdl_) {
    log::message(log::kWarn, kTag, "sdl audio: the SDL library is not available");
    return false;
  }
  if (sdl_->InitSubSystem(SDL_INIT_AUDIO) != 0) {
    log::message(log::kWarn, kTag, "sdl audio: SDL_InitSubSystem failed (%s)", sdl_->GetError());
    return false;
  }
  owns_sdl_ = true;

  const std::vector<AudioEndpoint> endpoints = audio_endpoints_list();
  if (endpoints.empty()) log::message(log::kInfo, kTag, "sdl audio: no active output endpoints");
  for (const auto& e : endpoints)
    log::message(log::kInfo, kTag, "sdl audio: output device%s: %s [%s]", e.is_default ? " (default)" : "",
                 e.name.c_str(), e.id.c_str());
  const std::string wanted = config::get_string("audio", "device", "default");
  bool unmatched = false;
  const int chosen = choose_endpoint(endpoints, wanted, &unmatched);
  if (unmatched)
    log::message(log::kWarn, kTag,
                 "sdl audio: [audio] device = %s matches no active output device; using the default device",
                 wanted.c_str());

  SDL_AudioSpec want{};
  want.freq = static_cast<int>(rate);
  want.format = AUDIO_S16SYS;
  want.channels = static_cast<Uint8>(channels);
  want.samples = kDeviceFrames;
  want.callback = &SdlAudioSink::callback;
  want.userdata = this;
  SDL_AudioSpec have{};
  // The device is held before the slots and counters are ready; SDL converts
  // to whatever the device plays.
  if (chosen >= 0) {
    device_ = sdl_->OpenAudioDevice(endpoints[static_cast<std::size_t>(chosen)].id.c_str(), 0, &want, &have, 0);
    if (!device_)
      log::message(log::kWarn, kTag, "sdl audio: the chosen output device failed (%s); using the default device",
                   sdl_->GetError());
  }
  if (!device_) device_ = sdl_->OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (!device_) {
    log::message(log::kWarn, kTag, "sdl audio: no audio output device (%s)", sdl_->GetError());
    teardown();
    return false;
  }
  {
    std::lock_guard lock(slot_mutex_);
    for (auto& slot : slots_) {
      slot.samples.assign(std::size_t{channels} * kSlotFrames, 0);
      slot.frames = 0;
      slot.in_use = false;
    }
    order_.clear();
    read_offset_ = 0;
  }
  started_.store(false);
  underrun_latched_.store(false);
  submitted_.store(0);
  played_.store(0);
  applied_gain_.store(output_gain());
  channels_.store(channels);
  rate_.store(rate);
  sdl_->PauseAudioDevice(device_, 0);
  log::message(log::kInfo, kTag, "sdl audio: opened %u Hz, %u channels, volume %.2f", rate, channels,
               static_cast<double>(applied_gain_.load()));
  return true;
}

void SdlAudioSink::close() {
  if (!device_ && !owns_sdl_) return;
  if (device_) {
    log::message(log::kInfo, kTag, "%s", format_sink_stats(name(), stats()).c_str());
    started_.store(false);
  }
  teardown();
  channels_.store(0);
  submitted_.store(0);
  played_.store(0);
  {
    std::lock_guard lock(slot_mutex_);
    for (auto& slot : slots_) {
      slot.in_use = false;
      slot.frames = 0;
    }
    order_.clear();
    read_offset_ = 0;
  }
  slot_freed_.notify_all();
}

void SdlAudioSink::pause(bool paused) {
  if (device_) sdl_->PauseAudioDevice(device_, paused ? 1 : 0);
}

std::uint32_t SdlAudioSink::buffers_queued() {
  std::lock_guard lock(slot_mutex_);
  return static_cast<std::uint32_t>(order_.size());
}

std::vector<std::uint32_t> SdlAudioSink::queued_slot_frames() {
  std::lock_guard lock(slot_mutex_);
  std::vector<std::uint32_t> out;
  for (std::uint32_t i : order_) out.push_back(slots_[i].frames);
  return out;
}

std::vector<std::uint32_t> SdlAudioSink::queued_slot_indexes() {
  std::lock_guard lock(slot_mutex_);
  return {order_.begin(), order_.end()};
}

std::uint32_t SdlAudioSink::write(const std::int16_t* samples, std::uint32_t frames) {
  std::uint32_t accepted = 0;
  const std::uint32_t channels = channels_.load();
  if (samples && frames != 0 && device_ && channels != 0) {
    const float gain = output_gain();
    if (gain != applied_gain_.load() || std::isnan(gain)) applied_gain_.store(gain);
    std::unique_lock lock(slot_mutex_);
    while (accepted < frames) {
      // Throttled by queue depth, for about 5 ms at most.
      if (order_.size() >= kThrottle &&
          !slot_freed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return order_.size() < kThrottle; }))
        break;
      std::uint32_t index = kSlots;
      for (std::uint32_t i = 0; i < kSlots; ++i)
        if (!slots_[i].in_use) {
          index = i;
          break;
        }
      if (index == kSlots) break;
      const std::uint32_t before = static_cast<std::uint32_t>(order_.size());
      BufferSlot& slot = slots_[index];
      const std::uint32_t n = std::min(frames - accepted, kSlotFrames);
      std::memcpy(slot.samples.data(), samples + std::size_t{accepted} * channels,
                  std::size_t{n} * channels * sizeof(std::int16_t));
      slot.frames = n;
      slot.in_use = true;
      order_.push_back(index);
      started_.store(true);
      underrun_latched_.store(false);
      submitted_.fetch_add(n);
      raise(buffers_peak_, before + 1);
      raise(frames_peak_, queued_frames());
      accepted += n;
    }
  }
  frames_written_.fetch_add(frames);
  frames_accepted_.fetch_add(accepted);
  frames_dropped_.fetch_add(frames - accepted);
  return accepted;
}

void SdlAudioSink::callback(void* user, std::uint8_t* stream, int length) {
  static_cast<SdlAudioSink*>(user)->fill(stream, length);
}

void SdlAudioSink::fill(std::uint8_t* stream, int length) {
  // SDL's device thread runs our code: a fault on it is reported too.
  static thread_local const bool alt_stack = platform::ensure_alt_stack();
  (void)alt_stack;
  const std::uint32_t channels = channels_.load();
  auto* out = reinterpret_cast<std::int16_t*>(stream);
  if (channels == 0 || length <= 0) {
    if (length > 0) std::memset(stream, 0, static_cast<std::size_t>(length));
    return;
  }
  std::uint32_t wanted = static_cast<std::uint32_t>(length) / (channels * 2);
  const float gain = applied_gain_.load();
  std::uint64_t consumed = 0;
  bool freed = false;
  {
    std::lock_guard lock(slot_mutex_);
    const bool had_buffers = !order_.empty();
    if (started_.load()) {
      raise(buffers_peak_, static_cast<std::uint32_t>(order_.size()));
      const std::uint32_t queued = queued_frames();
      raise(frames_peak_, queued);
      // The low watermark counts once half a second has played.
      if (queued != 0 && submitted_.load() > queued + rate_.load() / 2) {
        std::uint32_t low = frames_low_.load();
        while (queued < low && !frames_low_.compare_exchange_weak(low, queued)) {
        }
      }
      if (had_buffers)
        underrun_latched_.store(false);
      else if (!underrun_latched_.exchange(true))
        underruns_.fetch_add(1);
    }
    while (wanted != 0 && !order_.empty()) {
      BufferSlot& slot = slots_[order_.front()];
      const std::uint32_t n = std::min(wanted, slot.frames - read_offset_);
      const std::int16_t* from = slot.samples.data() + std::size_t{read_offset_} * channels;
      const std::size_t count = std::size_t{n} * channels;
      if (gain == 1.0f) {
        std::memcpy(out, from, count * sizeof(std::int16_t));
      } else {
        for (std::size_t i = 0; i < count; ++i) out[i] = std::isnan(gain) ? 0 : scaled(from[i], gain);
      }
      out += count;
      wanted -= n;
      consumed += n;
      read_offset_ += n;
      if (read_offset_ >= slot.frames) {
        slot.in_use = false;
        slot.frames = 0;
        order_.pop_front();
        read_offset_ = 0;
        freed = true;
      }
    }
    played_.fetch_add(consumed);
  }
  if (wanted != 0) std::memset(out, 0, std::size_t{wanted} * channels * sizeof(std::int16_t));
  if (freed) slot_freed_.notify_all();
}

std::uint32_t SdlAudioSink::queued() { return queued_frames(); }

SinkStats SdlAudioSink::stats() {
  SinkStats s;
  s.frames_written = frames_written_.load();
  s.frames_accepted = frames_accepted_.load();
  s.frames_dropped = frames_dropped_.load();
  s.underruns = underruns_.load();
  s.queued_buffers_peak = buffers_peak_.load();
  s.queued_frames_peak = frames_peak_.load();
  const std::uint32_t low = frames_low_.load();
  s.queued_frames_low = low == 0xFFFFFFFFu ? 0 : low;
  s.rate = rate_.load();
  return s;
}

}  // namespace vexa::audio
