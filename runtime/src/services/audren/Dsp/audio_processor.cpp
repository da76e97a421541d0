#include "services/audren/Dsp/audio_processor.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

#include "audio/audio_clock.h"
#include "audio/host_audio_device.h"
#include "config/log.h"
#include "platform/fault.h"
#include "services/audren/Server/audio_renderer_manager.h"

namespace vexa::audren {
namespace {

constexpr const char* kSource = "runtime/src/services/audren/Dsp/AudioProcessor";
constexpr int kLineStartMessage = 112;
constexpr int kLineStartResponse = 96;
constexpr int kLineStopResponse = 185;
constexpr int kLineWaitResponse = 205;
constexpr std::int64_t kTooSlowNs = 5'760'000;
constexpr std::int64_t kSlowNs = 15'000'000;
constexpr std::int64_t kMaxQueuedNs = 40'000'000;
constexpr int kWarningCap = 40;

std::uint32_t raw(ProcessorMessage m) { return static_cast<std::uint32_t>(m); }

std::int64_t default_now() { return audio::steady_ns(); }
void default_sleep(std::int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

void enter_audio_thread() {
  platform::ensure_alt_stack();
  // The host's nearest to a pro-audio class: a raised nice value, which an
  // unprivileged process is usually refused.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10) != 0) {
    static std::atomic<bool> logged{false};
    const int error = errno;
    if (!logged.exchange(true))
      log::message(log::kInfo, "AudioRenderer", "audio thread priority not raised: %s", std::strerror(error));
  }
}

void ProcessorMailbox::Send(std::uint32_t message) {
  std::unique_lock lock(mutex_);
  not_full_.wait(lock, [&] { return queue_.size() < capacity_; });
  queue_.push_back(message);
  not_empty_.notify_one();
}

std::uint32_t ProcessorMailbox::Receive() {
  std::unique_lock lock(mutex_);
  not_empty_.wait(lock, [&] { return !queue_.empty(); });
  const std::uint32_t message = queue_.front();
  queue_.pop_front();
  not_full_.notify_one();
  return message;
}

AudioProcessor::AudioProcessor() { clock_ = {default_now, default_sleep}; }

AudioProcessor::~AudioProcessor() {
  if (thread_.joinable()) Stop();
  for (auto& d : devices_) d.reset();
  if (thread_.joinable()) std::terminate();
  for (auto& s : slots_) s = Submission{};
}

void AudioProcessor::set_clock(ProcessorClock clock) {
  clock_ = {clock.now ? clock.now : default_now, clock.sleep_ms ? clock.sleep_ms : default_sleep};
}

std::int64_t AudioProcessor::now() const { return clock_.now(); }

void AudioProcessor::sleep_1ms() {
  const std::int64_t start = now();
  const std::int64_t deadline =
      start > std::numeric_limits<std::int64_t>::max() - 1'000'000 ? std::numeric_limits<std::int64_t>::max()
                                                                   : start + 1'000'000;
  for (std::int64_t t = start; t < deadline; t = now()) {
    const std::int64_t ms = std::min<std::int64_t>((deadline - t + 999'999) / 1'000'000, 86'400'000);
    clock_.sleep_ms(ms);
  }
}

void AudioProcessor::Start(IHardwareDeviceDriver* driver) {
  for (auto& d : devices_) d.reset();
  const std::uint32_t channels = driver && driver->IsChannelCountSupported(6) ? 6 : 2;
  if (driver)
    for (auto& d : devices_) d = driver->OpenDevice(48000, channels);
  std::array<Submission, kSlotCount> old;
  {
    std::lock_guard lock(list_mutex_);
    old.swap(slots_);
  }
  old = {};
  pacing_reference_ = now();
  if (thread_.joinable()) std::terminate();
  thread_ = std::thread([this] { audio_processor_thread(); });
  command_.Send(raw(ProcessorMessage::Start));
  if (reply_.Receive() != raw(ProcessorMessage::Start))
    audren_fatal("Audio Processor Start response was invalid!", kSource, kLineStartResponse);
}

void AudioProcessor::audio_processor_thread() {
  enter_audio_thread();
  if (command_.Receive() != raw(ProcessorMessage::Start))
    audren_fatal("Audio Processor Start message was invalid!", kSource, kLineStartMessage);
  int slow_count = 0;
  reply_.Send(raw(ProcessorMessage::Start));
  reply_.Send(raw(ProcessorMessage::RenderResponse));
  log::message(log::kInfo, "AudioRenderer", "Starting audio processor");
  for (;;) {
    const std::uint32_t m = command_.Receive();
    if (m == raw(ProcessorMessage::Stop)) break;
    if (m != raw(ProcessorMessage::Render)) continue;
    const std::int64_t t0 = now();
    std::unique_lock lock(list_mutex_);
    for (int i = 0; i < kSlotCount; ++i) {
      Submission& s = slots_[i];
      if (!s.list) continue;
      CommandList& list = *s.list;
      list.output_device = devices_[i].get();
      list.processing_start_time = static_cast<std::uint64_t>(now());
      for (auto& command : list.commands)
        if (command && command->enabled == 1) command->Process(list);
      list.processing_end_time = static_cast<std::uint64_t>(now());
      s = Submission{};
    }
    const std::int64_t d = now() - t0;
    if (d > kTooSlowNs) {
      if (log::enabled(log::kDebug))
        log::message(log::kDebug, "AudioRenderer", "DSP too slow (exceeded by %lldns)",
                     static_cast<long long>(d - kTooSlowNs));
      if (d > kSlowNs && slow_count < kWarningCap) {
        log::message(log::kWarn, "AudioRenderer", "slow DSP frame: %.1f ms", static_cast<double>(d) / 1e6);
        ++slow_count;
      }
    }
    reply_.Send(raw(ProcessorMessage::RenderResponse));
    lock.unlock();
  }
  log::message(log::kInfo, "AudioRenderer", "Stopping audio processor");
  reply_.Send(raw(ProcessorMessage::Stop));
}

void AudioProcessor::Stop() {
  command_.Send(raw(ProcessorMessage::Stop));
  if (reply_.Receive() != raw(ProcessorMessage::Stop))
    audren_fatal("Audio Processor Stop response was invalid!", kSource, kLineStopResponse);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    thread_.join();
  }
  for (auto& d : devices_) d.reset();
}

void AudioProcessor::SendCommandList(std::int32_t id, std::unique_ptr<CommandList> list, std::uint32_t budget,
                                     std::uint64_t aruid) {
  if (id < 0 || id >= kSlotCount) return;
  Submission old;
  {
    std::lock_guard lock(list_mutex_);
    old = std::move(slots_[id]);
    slots_[id] = Submission{std::move(list), budget, aruid};
  }
}

bool AudioProcessor::IsListPending(std::int32_t id) {
  if (id < 0 || id >= kSlotCount) return false;
  std::lock_guard lock(list_mutex_);
  return slots_[id].list != nullptr;
}

void AudioProcessor::DropCommandList(std::int32_t id) {
  if (id < 0 || id >= kSlotCount) return;
  Submission old;
  std::lock_guard lock(list_mutex_);
  old = std::move(slots_[id]);
}

IHardwareDevice* AudioProcessor::GetDevice(std::int32_t id) const {
  return id >= 0 && id < kSlotCount ? devices_[id].get() : nullptr;
}

std::int64_t AudioProcessor::max_latency() const {
  std::int64_t q = -1;
  for (const auto& d : devices_)
    if (d) q = std::max(q, d->GetQueuedLatency());
  return q;
}

void AudioProcessor::Wait() {
  if (reply_.Receive() != raw(ProcessorMessage::RenderResponse))
    audren_fatal("Audio Processor Wait response was invalid!", kSource, kLineWaitResponse);
  std::int64_t q = max_latency();
  if (q >= 0) {
    if (q > kMaxQueuedNs) {
      const std::int64_t deadline = now() + kMaxQueuedNs;
      for (;;) {
        if (now() >= deadline) break;
        sleep_1ms();
        if (!devices_[0] && !devices_[1]) break;
        q = max_latency();
        if (q <= kMaxQueuedNs) break;
      }
    }
    pacing_reference_ = pacing_mark_ = now();
    return;
  }
  const std::int64_t t = now();
  const std::int64_t mark = std::max(pacing_mark_, t) + kFrameNs;
  pacing_mark_ = mark;
  const std::int64_t k = (t - pacing_reference_) / kFrameNs + (mark - t) / kFrameNs;
  if (k >= 6) pacing_reference_ = pacing_reference_ + k * kFrameNs - 15'000'000;
  const std::int64_t target = pacing_reference_ + kFrameNs;
  while (now() < target) sleep_1ms();
  pacing_reference_ = target;
}

}  // namespace vexa::audren
