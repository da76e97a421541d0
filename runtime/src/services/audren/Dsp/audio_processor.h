#pragma once
// The audio processor: runs the renderers' command lists on its own thread,
// talking to the render thread through two one-slot mailboxes, and paces the
// render loop by the output devices' queue or a 5 ms clock.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/host_audio_device.h"
#include "services/audren/Dsp/command_list.h"

namespace vexa::audren {

enum class ProcessorMessage : std::uint32_t { Start = 0, Stop = 1, Render = 2, RenderResponse = 3 };

class ProcessorMailbox {
 public:
  explicit ProcessorMailbox(std::uint64_t capacity) : capacity_(capacity) {}
  void Send(std::uint32_t message);
  std::uint32_t Receive();

 private:
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<std::uint32_t> queue_;
  std::uint64_t capacity_;
};

// The clock and sleep of the pacing; tests put their own in place.
struct ProcessorClock {
  std::int64_t (*now)() = nullptr;
  void (*sleep_ms)(std::int64_t ms) = nullptr;
};

class AudioProcessor {
 public:
  static constexpr int kSlotCount = 2;
  static constexpr std::int64_t kFrameNs = 5'000'000;

  AudioProcessor();
  ~AudioProcessor();
  AudioProcessor(const AudioProcessor&) = delete;
  AudioProcessor& operator=(const AudioProcessor&) = delete;

  // A null driver opens no devices.
  void Start(IHardwareDeviceDriver* driver);
  void Stop();
  // Ids outside 0..1 are refused (the list is destroyed).
  void SendCommandList(std::int32_t id, std::unique_ptr<CommandList> list, std::uint32_t budget, std::uint64_t aruid);
  bool IsListPending(std::int32_t id);
  void DropCommandList(std::int32_t id);
  void Wait();
  IHardwareDevice* GetDevice(std::int32_t id) const;

  // The render side's half of a frame: ask for the waiting lists to run.
  void SendRender() { command_.Send(static_cast<std::uint32_t>(ProcessorMessage::Render)); }

  void set_clock(ProcessorClock clock);
  // For tests of the protocol checks: a raw message into either mailbox.
  void post_reply_for_test(std::uint32_t message) { reply_.Send(message); }
  void post_command_for_test(std::uint32_t message) { command_.Send(message); }

 private:
  struct Submission {
    std::unique_ptr<CommandList> list;
    std::uint32_t budget = 0;
    std::uint64_t aruid = 0;
  };

  void audio_processor_thread();
  std::int64_t now() const;
  void sleep_1ms();
  std::int64_t max_latency() const;

  ProcessorMailbox command_{1};
  ProcessorMailbox reply_{1};
  std::mutex list_mutex_;
  std::array<Submission, kSlotCount> slots_{};
  std::thread thread_;
  std::array<std::unique_ptr<IHardwareDevice>, kSlotCount> devices_{};
  std::int64_t pacing_reference_ = 0;
  std::int64_t pacing_mark_ = 0;
  ProcessorClock clock_{};
};

// Raises the calling audio thread's priority when the host allows it (one
// log line per process when it does not) and gives it the alternate signal
// stack.
void enter_audio_thread();

}  // namespace vexa::audren
