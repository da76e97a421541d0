// The stream thread of a started audio out or audio in stream, and the host
// sink all output streams share.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "audio/audio_clock.h"
#include "audio/sink.h"
#include "audio/xaudio2_sink.h"
#include "config/log.h"
#include "config/settings.h"
#include "diag/immortal.h"
#include "kernel/guest_pointer.h"
#include "services/audio/audio_stream.h"
#include "services/audren/Dsp/audio_processor.h"

namespace vexa::services {
namespace {

constexpr const char* kTag = "audout";
constexpr std::int64_t kStallNs = 200'000'000;
// Frames handed to the sink in one write: a huge buffer (silence of an
// unreadable buffer above all) never sits in host memory at once.
constexpr std::uint32_t kChunkFrames = 8192;

struct HostSinkState {
  std::mutex mutex;
  std::shared_ptr<audio::AudioSink> sink;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  bool open_ok = false;
  std::uint64_t written = 0;
  std::uint64_t open_count = 0;
  std::shared_ptr<audio::AudioSink> test_sink;
};

HostSinkState& host() {
  static diag::Immortal<HostSinkState> instance;
  return instance.value;
}

// Dropped at exit while the heap is still whole: a tee joins its writer and
// closes its file.
struct HostSinkShutdown {
  ~HostSinkShutdown() { drop_host_sink(); }
} g_shutdown;

std::uint32_t latency_ms() {
  static const std::uint32_t value = [] {
    const std::int64_t v = config::get_int("audio", "out_latency_ms", 30);
    return static_cast<std::uint32_t>(v < 1 ? 0 : (v > 200 ? 200 : v));
  }();
  return value;
}

struct Handoff {
  bool self_paced = false;
  std::uint64_t sink_generation = 0;
  std::uint64_t sink_written = 0;
  bool finished = true;  // false: the stream halted before the last chunk
};

bool halted(Stream& s, std::uint64_t generation) {
  std::lock_guard lock(s.state_mutex);
  return !s.started || s.generation != generation;
}

Handoff play(Stream& s, std::uint64_t address, std::uint32_t frames, std::uint64_t generation) {
  Handoff out;
  const std::uint32_t channels = s.channel_count;
  std::vector<std::int16_t> block(std::size_t{std::min(frames, kChunkFrames)} * channels);
  for (std::uint32_t done = 0; done < frames;) {
    if (done != 0 && halted(s, generation)) {
      out.finished = false;
      break;
    }
    const std::uint32_t n = std::min(frames - done, kChunkFrames);
    const std::size_t bytes = std::size_t{n} * channels * 2;
    const std::uint64_t from = address == 0 ? 0 : address + std::uint64_t{done} * channels * 2;
    if (from != 0 && mem::guest_range_ok(from, bytes))
      std::memcpy(block.data(), reinterpret_cast<const void*>(from), bytes);
    else
      std::memset(block.data(), 0, bytes);
    auto& h = host();
    std::lock_guard lock(h.mutex);
    if (open_host_sink(s.sample_rate, channels)) {
      h.written += h.sink->write(block.data(), n);
      out.self_paced = h.sink->self_paced();
      out.sink_generation = h.open_count;
      out.sink_written = h.written;
    } else {
      out = Handoff{};
    }
    done += n;
  }
  return out;
}

void record(Stream& s, std::uint64_t address, std::uint32_t frames) {
  const std::uint64_t bytes = std::uint64_t{frames} * s.channel_count * 2;
  if (address != 0 && mem::guest_range_writable(address, bytes)) std::memset(reinterpret_cast<void*>(address), 0, bytes);
}

// How much of what this stream wrote the shared sink has played; false
// when the sink cannot tell (reopened since, not self-paced, not open).
bool measure(std::uint64_t sink_generation, std::uint64_t* played) {
  auto& h = host();
  std::lock_guard lock(h.mutex);
  if (!h.open_ok || !h.sink || sink_generation != h.open_count || !h.sink->self_paced()) return false;
  const std::uint64_t queued = h.sink->queued();
  *played = h.written > queued ? h.written - queued : 0;
  return true;
}

void release_front(Stream& s) {
  const StreamBuffer& b = s.queue.front();
  s.played_frames += b.frames;
  s.released.push_back(b.tag);
  s.queue.pop_front();
  note_stream_release();
}

}  // namespace

std::mutex& host_sink_mutex() { return host().mutex; }

bool open_host_sink(std::uint32_t rate, std::uint32_t channels) {
  auto& h = host();
  if (!h.sink) {
    std::shared_ptr<audio::AudioSink> sink = h.test_sink ? h.test_sink : audio::load_xaudio2();
    if (!sink) sink = std::make_shared<audio::NullSink>();
    const std::string dump = config::get_string("audio", "wav_dump", "");
    // Its own files beside the process-wide sink's.
    if (!dump.empty()) sink = audio::create_host_audio_sink(std::move(sink), audio::owner_wav_path(dump, "audout"));
    h.sink = std::move(sink);
  }
  if (h.rate == rate && h.channels == channels && h.open_ok) return true;
  h.rate = rate;
  h.channels = channels;
  h.open_ok = h.sink->open(rate, channels);
  h.written = 0;
  ++h.open_count;
  if (h.open_ok)
    log::message(log::kInfo, kTag, "host sink %s open at %u Hz, %u channels", h.sink->name(), rate, channels);
  else
    log::message(log::kWarn, kTag, "host sink %s would not open at %u Hz, %u channels: playing without sound",
                 h.sink->name(), rate, channels);
  return h.open_ok;
}

void drop_host_sink() {
  std::shared_ptr<audio::AudioSink> dropped;
  {
    auto& h = host();
    std::lock_guard lock(h.mutex);
    dropped = std::move(h.sink);
    h.rate = 0;
    h.channels = 0;
    h.open_ok = false;
  }
  if (dropped) dropped->close();
}

void set_stream_sink_for_test(std::shared_ptr<audio::AudioSink> sink) {
  drop_host_sink();
  auto& h = host();
  std::lock_guard lock(h.mutex);
  h.test_sink = std::move(sink);
}

void stream_thread(Stream& s) {
  const bool out = s.kind == Stream::kOut;
  log::set_thread_name(out ? "audout" : "audin");
  audren::enter_audio_thread();
  const std::uint32_t configured_ms = out ? latency_ms() : 0;
  const std::uint64_t margin = out ? std::uint64_t{s.sample_rate} * configured_ms / 1000 : 0;

  std::unique_lock lock(s.state_mutex);
  bool restart = true;
  double position = 0;        // P: frames the listener has heard by the clock
  std::int64_t position_at = 0;  // T
  std::int64_t stall_since = 0;
  std::uint64_t seen_generation = ~0ull, seen_played = ~0ull;
  for (;;) {
    if (!s.started) break;
    if (s.queue.empty()) {
      s.wake.wait(lock, [&] { return !s.started || !s.queue.empty(); });
      if (!s.started) break;
      restart = true;
    }
    const std::uint64_t generation = s.generation;

    // Hand every new buffer on, without waiting for earlier ones to play.
    bool abandoned = false;
    for (std::size_t i = 0; i < s.queue.size(); ++i) {
      if (s.queue[i].submitted) continue;
      if (restart) {
        position = static_cast<double>(s.submitted_frames);
        position_at = stall_since = audio::steady_ns();
      }
      const std::uint64_t address = s.queue[i].data_address;
      const std::uint32_t frames = s.queue[i].frames;
      lock.unlock();
      Handoff handoff;
      if (frames != 0) {
        if (out)
          handoff = play(s, address, frames, generation);
        else
          record(s, address, frames);
      }
      lock.lock();
      if (!s.started || s.generation != generation || !handoff.finished) {
        restart = false;
        abandoned = true;
        break;
      }
      StreamBuffer& b = s.queue[i];  // appends only add behind it; releases bump the generation
      b.submitted = true;
      b.self_paced = handoff.self_paced;
      b.sink_generation = handoff.sink_generation;
      b.sink_written = handoff.sink_written;
      s.submitted_frames += frames;
      b.end_position = s.submitted_frames;
      if (out && !s.first_buffer_logged && frames != 0) {
        s.first_buffer_logged = true;
        log::message(log::kInfo, kTag, "first buffer: %u frames (%.1f ms); release margin %u ms", frames,
                     frames * 1000.0 / s.sample_rate, configured_ms);
      }
      restart = false;
    }
    if (abandoned) continue;

    // Give back what counts as played.
    const std::int64_t now = audio::steady_ns();
    position = std::min(static_cast<double>(s.submitted_frames),
                        position + static_cast<double>(s.sample_rate) * static_cast<double>(now - position_at) / 1e9);
    position_at = now;
    const double release_point = position + 0.5;
    while (!s.queue.empty()) {
      StreamBuffer* head = &s.queue.front();
      if (!head->submitted) break;
      bool by_clock = true;
      if (head->self_paced) {
        const std::uint64_t sink_generation = head->sink_generation, sink_written = head->sink_written;
        lock.unlock();
        std::uint64_t played = 0;
        const bool measurable = measure(sink_generation, &played);
        lock.lock();
        if (!s.started || s.generation != generation) break;
        head = &s.queue.front();
        if (measurable) {
          if (sink_generation != seen_generation || played != seen_played) {
            seen_generation = sink_generation;
            seen_played = played;
            stall_since = now;
          }
          if (margin + played >= sink_written)
            by_clock = false;
          else if (now - stall_since < kStallNs)
            break;
        }
      }
      if (by_clock && static_cast<double>(head->end_position) > release_point) break;
      release_front(s);
      kernel::signal_event(*s.buffer_event);
    }

    // Look again in a millisecond, sooner when a buffer arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    for (;;) {
      if (!s.started || s.generation != generation) break;
      if (std::any_of(s.queue.begin(), s.queue.end(), [](const StreamBuffer& b) { return !b.submitted; })) break;
      if (s.wake.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
  }
}

}  // namespace vexa::services
