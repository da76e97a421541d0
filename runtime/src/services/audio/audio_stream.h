#pragma once
// Audio out and audio in: "audout:u" and "audin:u", their stream objects
// "IAudioOut" and "IAudioIn", and the stream every one of them owns. Each
// started stream has a host thread that hands its buffers on (output: to one
// host sink shared by all output streams; input: zero-filled) and gives them
// back to the game when they count as played.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "ipc/service.h"
#include "kernel/handle_table.h"

namespace vexa::audio {
class AudioSink;
}

namespace vexa::services {

inline constexpr std::uint32_t kAudioResultBadName = 0x299;
inline constexpr std::uint32_t kAudioResultState = 0x499;
inline constexpr std::uint32_t kAudioResultTooMany = 0x1099;

struct StreamBuffer {
  std::uint64_t tag = 0;
  std::uint64_t data_address = 0;  // 0: played (or recorded) as silence
  std::uint64_t size = 0;
  std::uint32_t frames = 0;
  bool submitted = false;
  bool self_paced = false;
  std::uint64_t sink_generation = 0;
  std::uint64_t sink_written = 0;
  std::uint64_t end_position = 0;
};

class Stream {
 public:
  static constexpr std::uint32_t kOut = 0;
  static constexpr std::uint32_t kIn = 1;
  static constexpr std::size_t kMaxBuffers = 64;

  Stream(std::uint32_t kind, std::uint32_t rate, std::uint32_t channels);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::uint32_t start();
  void stop();
  void close();
  void halt();
  void release_all();  // state_mutex held
  // Reply byte of the Flush commands.
  std::uint8_t flush();
  std::uint32_t append(ipc::Request& request);
  void take_released(ipc::Request& request, ipc::Response& response);
  bool contains(std::uint64_t tag);

  const std::uint32_t kind;
  const std::uint32_t sample_rate;
  const std::uint32_t channel_count;

  std::mutex control_mutex;
  std::mutex state_mutex;
  std::condition_variable wake;
  std::deque<StreamBuffer> queue;
  std::deque<std::uint64_t> released;
  bool started = false;
  std::uint64_t generation = 0;
  std::uint64_t played_frames = 0;
  std::uint64_t submitted_frames = 0;
  bool first_buffer_logged = false;
  float volume = 1.0f;
  std::thread thread;
  std::shared_ptr<kernel::EventState> buffer_event;
};

class StreamService final : public ipc::Service {
 public:
  StreamService(const char* name, std::shared_ptr<Stream> stream)
      : ipc::Service(name), stream_(std::move(stream)) {}
  void on_close() override { stream_->close(); }
  Stream& stream() { return *stream_; }

 private:
  std::shared_ptr<Stream> stream_;
};

std::shared_ptr<Stream> make_stream(std::uint32_t kind, std::uint32_t rate, std::uint32_t channels);
std::shared_ptr<ipc::Service> make_audout();
std::shared_ptr<ipc::Service> make_audin();
void register_audio_out();
// Closes every stream and lets go of the shared host sink.
void reset_audio_out();

// The shared host sink (stream_thread.cpp). open_host_sink is called with
// host_sink_mutex held.
std::mutex& host_sink_mutex();
bool open_host_sink(std::uint32_t rate, std::uint32_t channels);
void stream_thread(Stream& stream);
void drop_host_sink();

// One buffer moved from a queue to its released list, in the gauges.
void note_stream_release();

// Buffers whose samples were not readable, process-wide.
std::uint64_t unreadable_buffer_count();

// Tests put a sink of their own in place of the one the next open would
// create (null: back to the host's).
void set_stream_sink_for_test(std::shared_ptr<audio::AudioSink> sink);

}  // namespace vexa::services
