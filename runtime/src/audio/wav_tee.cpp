// The WAV tee: forwards to an inner sink and copies every offered frame into
// WAV files, written on a thread of its own so the audio path never waits
// for the disk.

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "audio/sink_internal.h"
#include "config/log.h"
#include "platform/fault.h"
#include "platform/host_thread.h"

namespace vexa::audio {
namespace {

constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFBFull;

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

WavWriter::~WavWriter() { close(); }

bool WavWriter::open(const std::string& path, std::uint32_t rate, std::uint32_t channels) {
  close();
  if (rate == 0 || channels == 0 || channels > 0xFFFF) return false;
  const std::uint64_t block = std::uint64_t{channels} * 2;
  if (std::uint64_t{rate} * block > 0xFFFFFFFFull) return false;
  file_ = std::fopen(path.c_str(), "wb+");
  if (!file_) return false;
  rate_ = rate;
  channels_ = channels;
  frames_ = 0;
  data_bytes_ = 0;
  patched_bytes_ = 0;
  patch_interval_ = std::uint64_t{rate} * block;
  const bool extensible = channels == 6;
  header_size_ = extensible ? 68 : 44;
  std::uint8_t h[68] = {};
  std::memcpy(h, "RIFF", 4);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put32(h + 16, extensible ? 40 : 16);
  put16(h + 20, extensible ? 0xFFFE : 1);
  put16(h + 22, static_cast<std::uint16_t>(channels));
  put32(h + 24, rate);
  put32(h + 28, static_cast<std::uint32_t>(std::uint64_t{rate} * block));
  put16(h + 32, static_cast<std::uint16_t>(block));
  put16(h + 34, 16);
  std::size_t data_at = 36;
  if (extensible) {
    static const std::uint8_t kPcmSubtype[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    put16(h + 36, 22);
    put16(h + 38, 16);
    put32(h + 40, 0x3F);
    std::memcpy(h + 44, kPcmSubtype, 16);
    data_at = 60;
  }
  std::memcpy(h + data_at, "data", 4);
  if (std::fwrite(h, 1, header_size_, file_) < header_size_) {
    patch_header();
    std::fclose(file_);
    file_ = nullptr;
    return false;
  }
  return true;
}

bool WavWriter::write(const std::int16_t* samples, std::uint64_t frames) {
  if (!file_ || frames == 0) return false;
  const std::uint64_t block = std::uint64_t{channels_} * 2;
  const std::uint64_t room = kMaxDataBytes - std::min(kMaxDataBytes, data_bytes_);
  const std::uint64_t n = std::min(frames, room / block);
  if (n == 0) return false;
  const std::uint64_t bytes = n * block;
  if (std::fwrite(samples, 1, bytes, file_) != bytes) return false;
  data_bytes_ += bytes;
  frames_ += n;
  if (data_bytes_ - patched_bytes_ >= patch_interval_) patch_header();
  return true;
}

void WavWriter::patch_header() {
  if (!file_) return;
  patched_bytes_ = data_bytes_;
  std::uint8_t word[4];
  // A stream that cannot seek (a pipe) keeps its header as written.
  put32(word, static_cast<std::uint32_t>(data_bytes_ + header_size_ - 8));
  if (std::fseek(file_, 4, SEEK_SET) != 0) return;
  std::fwrite(word, 1, 4, file_);
  put32(word, static_cast<std::uint32_t>(data_bytes_));
  std::fseek(file_, static_cast<long>(header_size_ - 4), SEEK_SET);
  std::fwrite(word, 1, 4, file_);
  std::fflush(file_);
  std::fseek(file_, 0, SEEK_END);
}

void WavWriter::close() {
  if (!file_) return;
  patch_header();
  std::fclose(file_);
  file_ = nullptr;
}

WavTeeSink::WavTeeSink(std::shared_ptr<AudioSink> inner, std::string path)
    : inner_(inner ? std::move(inner) : std::make_shared<NullSink>()),
      path_(std::move(path)),
      name_(std::string(inner_->name()) + "+wav") {
  thread_ = platform::start_thread([this] { writer_main(); });
}

WavTeeSink::~WavTeeSink() {
  close();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
  queue_.clear();
  writer_.close();
}

std::string owner_wav_path(const std::string& path, const char* owner) {
  const std::filesystem::path p(path);
  std::filesystem::path name = p.stem();
  name += std::string(".") + owner;
  name += p.extension();
  return (p.parent_path() / name).string();
}

std::string WavTeeSink::file_path(std::uint32_t number) const {
  if (number == 0) return path_;
  const std::filesystem::path p(path_);
  std::filesystem::path name = p.stem();
  name += "." + std::to_string(number);
  name += p.extension();
  return (p.parent_path() / name).string();
}

bool WavTeeSink::open(std::uint32_t rate, std::uint32_t channels) {
  const bool result = inner_->open(rate, channels);
  if (opened_ && rate_ == rate && channels_ == channels) return result;
  WavTeeCommand close_file;
  close_file.kind = WavTeeCommand::kClose;
  post(std::move(close_file));
  WavTeeCommand open_file;
  open_file.kind = WavTeeCommand::kOpen;
  open_file.path = file_path(file_counter_++);
  open_file.rate = rate;
  open_file.channels = channels;
  post(std::move(open_file));
  opened_ = true;
  rate_ = rate;
  channels_ = channels;
  return result;
}

std::uint32_t WavTeeSink::write(const std::int16_t* samples, std::uint32_t frames) {
  offered_.fetch_add(frames, std::memory_order_relaxed);
  if (opened_ && channels_ != 0 && frames != 0 && samples) {
    const std::size_t count = std::size_t{frames} * channels_;
    bool fits;
    {
      std::lock_guard lock(mutex_);
      fits = queued_samples_ + count <= kQueueSampleLimit;
      if (!fits) {
        if (frames_not_written_ == 0)
          log::message(log::kWarn, "audio", "wav_dump: the file writer fell behind: audio is left out of %s",
                       path_.c_str());
        frames_not_written_ += frames;
      }
    }
    if (fits) {
      WavTeeCommand block;
      block.kind = WavTeeCommand::kSamples;
      block.samples.assign(samples, samples + count);
      post(std::move(block));
    }
  }
  return inner_->write(samples, frames);
}

void WavTeeSink::close() {
  inner_->close();
  WavTeeCommand close_file;
  close_file.kind = WavTeeCommand::kClose;
  post(std::move(close_file));
  opened_ = false;
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }
  log::message(log::kInfo, "audio", "%s", format_sink_stats(name_.c_str(), stats()).c_str());
}

SinkStats WavTeeSink::stats() {
  SinkStats s = inner_->stats();
  s.frames_written = offered_.load(std::memory_order_relaxed);
  return s;
}

std::uint64_t WavTeeSink::frames_not_written() const {
  std::lock_guard lock(mutex_);
  return frames_not_written_;
}

void WavTeeSink::post(WavTeeCommand command) {
  {
    std::lock_guard lock(mutex_);
    queued_samples_ += command.samples.size();
    queue_.push_back(std::move(command));
  }
  work_.notify_one();
}

void WavTeeSink::writer_main() {
  platform::ensure_alt_stack();
  log::set_thread_name("wav-writer");
  for (;;) {
    WavTeeCommand command;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return !queue_.empty() || stop_; });
      if (queue_.empty()) return;
      command = std::move(queue_.front());
      queue_.pop_front();
      queued_samples_ -= command.samples.size();
      busy_ = true;
    }
    switch (command.kind) {
      case WavTeeCommand::kClose:
        writer_.close();
        break;
      case WavTeeCommand::kSamples: {
        const std::uint64_t frames = command.samples.size() / std::max<std::uint32_t>(writer_.channels(), 1);
        if (frames != 0 && writer_.is_open()) writer_.write(command.samples.data(), frames);
        break;
      }
      case WavTeeCommand::kOpen:
        if (writer_.open(command.path, command.rate, command.channels))
          log::message(log::kInfo, "audio", "wav_dump: writing %s (%u Hz, %u channels)", command.path.c_str(),
                       command.rate, command.channels);
        else
          log::message(log::kWarn, "audio", "wav_dump: cannot create %s", command.path.c_str());
        break;
      default:
        break;
    }
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    idle_.notify_all();
  }
}

std::shared_ptr<AudioSink> create_host_audio_sink(std::shared_ptr<AudioSink> inner, const std::string& path) {
  if (!inner) inner = std::make_shared<NullSink>();
  try {
    return std::make_shared<WavTeeSink>(inner, path);
  } catch (const std::exception& e) {
    // Without its writer thread the tee cannot work: play on without a file.
    log::message(log::kWarn, "audio", "wav_dump: cannot start the file writer for %s: %s", path.c_str(), e.what());
    return inner;
  }
}

}  // namespace vexa::audio
