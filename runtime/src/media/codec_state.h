#pragma once
// Process-wide state of the codec decoders: the registry, the settings read
// at installation, the counters and the clock.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vexa::media {

struct Decoder;

struct CodecSettings {
  bool log = false;
  int threads = 4;
  bool hwdec = true;
  std::int64_t pts_shift_ns = 0;
  bool pts_wallclock = false;
};

struct CodecCounters {
  std::atomic<std::uint64_t> created{0};
  std::atomic<std::uint64_t> finalized{0};
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> decoded{0};
  std::atomic<std::uint64_t> placed{0};
  std::atomic<std::uint64_t> reads{0};
  std::atomic<std::uint64_t> errors{0};
};

struct CodecState {
  std::mutex registry_mutex;
  std::map<std::uint32_t, std::shared_ptr<Decoder>> registry;
  std::uint32_t next_id = 1;
  CodecSettings settings;
  CodecCounters counters;
  std::atomic<std::uint32_t> owed_signals{0};
  std::atomic<bool> decoder_active{false};
  std::atomic<std::int64_t> largest_pts{0};
  std::atomic<std::int64_t> last_acquire_ns{0};
  std::atomic<std::int64_t> wallclock_origin_ns{0};
  std::atomic<bool> installed{false};
};

CodecState& codec_state();

// Nanoseconds of the decoders' clock (the process clock unless a test put
// its own in place).
std::int64_t codec_now_ns();
void set_codec_clock(std::int64_t (*clock)());

// `[media] video_decoder_threads` for a machine with this many logical
// processors: min(max(n / 2, 4), 8) when unset; a set value below 2 gives 1,
// above 16 gives 16.
int decoder_thread_setting(unsigned processors);

// The live decoders, in id order.
std::vector<std::shared_ptr<Decoder>> live_decoders();

}  // namespace vexa::media
