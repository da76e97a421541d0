// "audout:u", "audin:u" and their streams: the buffer queue, the released
// list, start, stop, flush and close.

#include "services/audio/audio_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "config/log.h"
#include "diag/gauges.h"
#include "diag/immortal.h"
#include "kernel/guest_pointer.h"
#include "platform/host_thread.h"

namespace vexa::services {
namespace {

constexpr std::size_t kNameBlock = 256;
constexpr std::uint64_t kRecordSize = 40;
constexpr std::uint64_t kReleasedBlock = 512;
constexpr const char* kOutName = "DeviceOut";
constexpr const char* kInName = "BuiltInHeadset";

GaugeCounter g_buffers_queued("audout.buffers_queued");
GaugeCounter g_buffers_released("audout.buffers_released");
std::atomic<std::uint64_t> g_unreadable{0};

struct StreamRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<Stream>> streams;
};

StreamRegistry& registry() {
  static diag::Immortal<StreamRegistry> instance;
  return instance.value;
}

// The buffer a command reads from: the first send buffer with an address,
// else the first pointer buffer.
const ipc::Buffer* input_buffer(const ipc::Request& request) {
  for (const auto& b : request.a_buffers)
    if (b.address != 0) return &b;
  if (!request.x_buffers.empty()) return &request.x_buffers[0];
  return nullptr;
}

// The buffer a command writes into: the first receive buffer with an
// address, else the first receive-list buffer.
const ipc::Buffer* output_buffer(const ipc::Request& request) {
  for (const auto& b : request.b_buffers)
    if (b.address != 0) return &b;
  if (!request.c_buffers.empty()) return &request.c_buffers[0];
  return nullptr;
}

std::string read_device_name(const ipc::Request& request) {
  const ipc::Buffer* in = input_buffer(request);
  if (!in || in->address == 0 || in->size == 0) return {};
  const std::uint64_t n = std::min<std::uint64_t>(in->size, kNameBlock);
  if (!mem::guest_range_ok(in->address, n)) return {};
  char block[kNameBlock + 1] = {};
  std::memcpy(block, reinterpret_cast<const void*>(in->address), n);
  return block;
}

// Writes the name block; true when it reached the guest.
bool list_device(const ipc::Request& request, const char* name) {
  const ipc::Buffer* out = output_buffer(request);
  if (!out || out->address == 0 || out->size == 0) return false;
  const std::uint64_t n = std::min<std::uint64_t>(out->size, kNameBlock);
  if (!mem::guest_range_writable(out->address, n)) return false;
  char block[kNameBlock] = {};
  std::strncpy(block, name, kNameBlock - 1);
  std::memcpy(reinterpret_cast<void*>(out->address), block, n);
  return true;
}

void push_u8(ipc::Response& response, std::uint8_t value) { response.push_bytes(&value, 1); }

std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

std::shared_ptr<ipc::Service> make_stream_service(const std::shared_ptr<Stream>& shared) {
  const bool out = shared->kind == Stream::kOut;
  auto service = std::make_shared<StreamService>(out ? "IAudioOut" : "IAudioIn", shared);
  Stream* s = shared.get();  // the object's reference keeps the stream alive
  const char* tag = out ? "audout" : "audin";
  auto state = [s](ipc::Request&, ipc::Response& rs) {
    std::lock_guard lock(s->state_mutex);
    rs.push_u32(s->started ? 0 : 1);
    return 0u;
  };
  auto start = [s, tag](ipc::Request&, ipc::Response&) {
    const std::uint32_t result = s->start();
    if (result == 0) log::message(log::kInfo, tag, "Start");
    return result;
  };
  auto stop = [s](ipc::Request&, ipc::Response&) {
    s->stop();
    return 0u;
  };
  auto append = [s](ipc::Request& rq, ipc::Response&) { return s->append(rq); };
  auto event = [s](ipc::Request&, ipc::Response& rs) {
    rs.copy_handles.push_back(kernel::make_event(s->buffer_event));
    return 0u;
  };
  auto take = [s](ipc::Request& rq, ipc::Response& rs) {
    s->take_released(rq, rs);
    return 0u;
  };
  auto contains = [s](ipc::Request& rq, ipc::Response& rs) {
    push_u8(rs, s->contains(rq.size >= 8 ? rq.u64(0) : 0) ? 1 : 0);
    return 0u;
  };
  auto count = [s](ipc::Request&, ipc::Response& rs) {
    std::lock_guard lock(s->state_mutex);
    rs.push_u32(static_cast<std::uint32_t>(s->queue.size()));
    return 0u;
  };
  auto flush = [s](ipc::Request&, ipc::Response& rs) {
    push_u8(rs, s->flush());
    return 0u;
  };
  auto& svc = *service;
  if (out) {
    svc.add_command(0, "GetAudioOutState", state);
    svc.add_command(1, "Start", start);
    svc.add_command(2, "Stop", stop);
    svc.add_command(3, "AppendAudioOutBuffer", append);
    svc.add_command(4, "RegisterBufferEvent", event);
    svc.add_command(5, "GetReleasedAudioOutBuffers", take);
    svc.add_command(6, "ContainsAudioOutBuffer", contains);
    svc.add_command(7, "AppendAudioOutBufferAuto", append);
    svc.add_command(8, "GetReleasedAudioOutBuffersAuto", take);
    svc.add_command(9, "GetAudioOutBufferCount", count);
    svc.add_command(10, "GetAudioOutPlayedSampleCount", [s](ipc::Request&, ipc::Response& rs) {
      std::lock_guard lock(s->state_mutex);
      rs.push_u64(s->played_frames);
      return 0u;
    });
    svc.add_command(11, "FlushAudioOutBuffers", flush);
    svc.add_command(12, "SetAudioOutVolume", [s](ipc::Request& rq, ipc::Response&) {
      const std::uint32_t bits = rq.size >= 4 ? rq.u32(0) : 0;
      float volume;
      std::memcpy(&volume, &bits, 4);
      std::lock_guard lock(s->state_mutex);
      s->volume = volume;
      return 0u;
    });
    svc.add_command(13, "GetAudioOutVolume", [s](ipc::Request&, ipc::Response& rs) {
      std::lock_guard lock(s->state_mutex);
      rs.push_u32(bits_of(s->volume));
      return 0u;
    });
  } else {
    svc.add_command(0, "GetAudioInState", state);
    svc.add_command(1, "Start", start);
    svc.add_command(2, "Stop", stop);
    svc.add_command(3, "AppendAudioInBuffer", append);
    svc.add_command(4, "RegisterBufferEvent", event);
    svc.add_command(5, "GetReleasedAudioInBuffers", take);
    svc.add_command(6, "ContainsAudioInBuffer", contains);
    svc.add_command(8, "AppendAudioInBufferAuto", append);
    svc.add_command(9, "GetReleasedAudioInBuffersAuto", take);
    svc.add_command(11, "GetAudioInBufferCount", count);
    svc.add_command(14, "FlushAudioInBuffers", flush);
  }
  return service;
}

std::uint32_t open_stream(ipc::Request& request, ipc::Response& response, std::uint32_t kind) {
  const bool out = kind == Stream::kOut;
  const char* device = out ? kOutName : kInName;
  const std::string name = read_device_name(request);
  if (!name.empty() && name != device) return kAudioResultBadName;
  std::uint32_t rate = 48000, channels = 2;
  if (request.size >= 4) {
    const std::uint32_t r = request.u32(0);
    if (r >= 8000 && r <= 192000) rate = r;
  }
  if (request.size >= 6) {
    const std::uint16_t c = static_cast<std::uint16_t>(request.data[4] | request.data[5] << 8);
    if (out ? c == 6 : (c == 1 || c == 4 || c == 6)) channels = c;
  }
  log::message(log::kInfo, out ? "audout" : "audin", out ? "OpenAudioOut: %s, %u Hz, %u channels" : "OpenAudioIn: %s, %u Hz, %u channels",
               device, rate, channels);
  list_device(request, device);
  response.push_u32(rate);
  response.push_u32(channels);
  response.push_u32(2);
  response.push_u32(1);
  response.objects.push_back(make_stream_service(make_stream(kind, rate, channels)));
  return 0;
}

std::uint32_t list_command(ipc::Request& request, ipc::Response& response, const char* name) {
  response.push_u32(list_device(request, name) ? 1 : 0);
  return 0;
}

}  // namespace

Stream::Stream(std::uint32_t k, std::uint32_t rate, std::uint32_t channels)
    : kind(k), sample_rate(rate), channel_count(channels), buffer_event(kernel::make_event_state(false)) {}

Stream::~Stream() {
  close();
  g_buffers_queued.value.fetch_sub(static_cast<std::int64_t>(queue.size()));
  g_buffers_released.value.fetch_sub(static_cast<std::int64_t>(released.size()));
}

std::uint32_t Stream::start() {
  std::lock_guard control(control_mutex);
  std::unique_lock lock(state_mutex);
  if (started) return kAudioResultState;
  if (kind == kOut) {
    std::lock_guard sink(host_sink_mutex());
    open_host_sink(sample_rate, channel_count);  // a failure plays without sound
  }
  started = true;
  try {
    thread = platform::start_thread([this] { stream_thread(*this); });
  } catch (const std::system_error& e) {
    started = false;
    log::message(log::kWarn, kind == kOut ? "audout" : "audin", "stream thread could not start: %s", e.what());
    return kAudioResultState;
  }
  return 0;
}

void Stream::halt() {
  {
    std::lock_guard lock(state_mutex);
    started = false;
    ++generation;
  }
  wake.notify_all();
  if (thread.joinable()) thread.join();
  thread = std::thread();
}

void Stream::release_all() {
  const std::size_t n = queue.size();
  for (const auto& b : queue) released.push_back(b.tag);
  g_buffers_queued.value.fetch_sub(static_cast<std::int64_t>(n));
  g_buffers_released.value.fetch_add(static_cast<std::int64_t>(n));
  std::deque<StreamBuffer>().swap(queue);
  ++generation;
  wake.notify_all();
  if (!released.empty())
    kernel::signal_event(*buffer_event);
  else
    kernel::clear_event(*buffer_event);
}

void Stream::stop() {
  std::lock_guard control(control_mutex);
  bool was_started;
  {
    std::lock_guard lock(state_mutex);
    was_started = started;
  }
  if (!was_started) return;
  halt();
  std::lock_guard lock(state_mutex);
  release_all();
}

std::uint8_t Stream::flush() {
  std::lock_guard lock(state_mutex);
  if (!started) return 0;
  release_all();
  return 1;
}

void Stream::close() {
  std::lock_guard control(control_mutex);
  halt();
  std::lock_guard lock(state_mutex);
  release_all();
}

std::uint32_t Stream::append(ipc::Request& request) {
  const ipc::Buffer* in = input_buffer(request);
  if (!in || in->address == 0) return kAudioResultState;
  std::uint8_t record[kRecordSize] = {};
  const std::uint64_t n = std::min(in->size, kRecordSize);
  if (n != 0) {
    if (!mem::guest_range_ok(in->address, n)) return kAudioResultState;
    std::memcpy(record, reinterpret_cast<const void*>(in->address), n);
  }
  auto field = [&](std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, record + at, 8);
    return v;
  };
  const std::uint64_t sample_buffer = field(8), capacity = field(16), data_size = field(24);
  std::uint64_t offset = field(32);
  if (offset > capacity) offset = 0;
  const std::uint64_t tag = request.size >= 8 ? request.u64(0) : 0;
  const std::uint64_t frames = std::min<std::uint64_t>(data_size / (2ull * channel_count), 0xFFFFFFFFull);
  std::uint64_t address = 0;
  bool unreadable = false;
  if (data_size > capacity - offset) {
    unreadable = true;
  } else if (data_size != 0) {
    address = sample_buffer + offset;
    unreadable = sample_buffer + offset < sample_buffer || address == 0 || !mem::guest_range_ok(address, data_size);
  }
  if (unreadable) {
    const std::uint64_t before = g_unreadable.fetch_add(1);
    if (before < 4 || before % 1000 == 0)
      log::message(log::kWarn, "audout",
                   "sample buffer %#llx (%llu bytes at %llu of %llu) is not readable: played as silence (count %llu)",
                   static_cast<unsigned long long>(sample_buffer), static_cast<unsigned long long>(data_size),
                   static_cast<unsigned long long>(offset), static_cast<unsigned long long>(capacity),
                   static_cast<unsigned long long>(before + 1));
    address = 0;
  }
  {
    std::lock_guard lock(state_mutex);
    if (queue.size() + released.size() > kMaxBuffers - 1) return kAudioResultTooMany;
    StreamBuffer buffer;
    buffer.tag = tag;
    buffer.data_address = address;
    buffer.size = data_size;
    buffer.frames = static_cast<std::uint32_t>(frames);
    queue.push_back(buffer);
    g_buffers_queued.value.fetch_add(1);
  }
  wake.notify_all();
  return 0;
}

void Stream::take_released(ipc::Request& request, ipc::Response& response) {
  const ipc::Buffer* out = output_buffer(request);
  const std::uint64_t a = out ? std::min(out->size, kReleasedBlock) / 8 * 8 : 0;
  if (!out || a == 0 || out->address == 0 || !mem::guest_range_writable(out->address, a)) {
    response.push_u32(0);
    return;
  }
  std::uint64_t block[kReleasedBlock / 8] = {};
  std::uint32_t count = 0;
  {
    std::lock_guard lock(state_mutex);
    while (!released.empty() && count < a / 8) {
      block[count++] = released.front();
      released.pop_front();
      g_buffers_released.value.fetch_sub(1);
    }
    if (!released.empty())
      kernel::signal_event(*buffer_event);
    else
      kernel::clear_event(*buffer_event);
  }
  std::memcpy(reinterpret_cast<void*>(out->address), block, a);
  response.push_u32(count);
}

bool Stream::contains(std::uint64_t tag) {
  std::lock_guard lock(state_mutex);
  for (const auto& b : queue)
    if (b.tag == tag) return true;
  return std::find(released.begin(), released.end(), tag) != released.end();
}

std::shared_ptr<Stream> make_stream(std::uint32_t kind, std::uint32_t rate, std::uint32_t channels) {
  auto stream = std::make_shared<Stream>(kind, rate, channels);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.streams, [](const std::weak_ptr<Stream>& w) { return w.expired(); });
  r.streams.push_back(stream);
  return stream;
}

void note_stream_release() {
  g_buffers_queued.value.fetch_sub(1);
  g_buffers_released.value.fetch_add(1);
}

std::uint64_t unreadable_buffer_count() { return g_unreadable.load(); }

std::shared_ptr<ipc::Service> make_audout() {
  return ipc::make_service("audout:u", [](ipc::Service& s) {
    auto list = [](ipc::Request& rq, ipc::Response& rs) { return list_command(rq, rs, kOutName); };
    auto open = [](ipc::Request& rq, ipc::Response& rs) { return open_stream(rq, rs, Stream::kOut); };
    s.add_command(0, "ListAudioOuts", list);
    s.add_command(1, "OpenAudioOut", open);
    s.add_command(2, "ListAudioOutsAuto", list);
    s.add_command(3, "OpenAudioOutAuto", open);
  });
}

std::shared_ptr<ipc::Service> make_audin() {
  return ipc::make_service("audin:u", [](ipc::Service& s) {
    auto list = [](ipc::Request& rq, ipc::Response& rs) { return list_command(rq, rs, kInName); };
    auto open = [](ipc::Request& rq, ipc::Response& rs) { return open_stream(rq, rs, Stream::kIn); };
    s.add_command(0, "ListAudioIns", list);
    s.add_command(1, "OpenAudioIn", open);
    s.add_command(2, "ListAudioInsAuto", list);
    s.add_command(3, "OpenAudioInAuto", open);
    s.add_command(4, "ListAudioInsAutoFiltered", list);
  });
}

void register_audio_out() {
  ipc::register_service("audout:u", [] { return make_audout(); });
  ipc::register_service("audin:u", [] { return make_audin(); });
}

void reset_audio_out() {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& w : r.streams)
      if (auto s = w.lock()) streams.push_back(std::move(s));
    r.streams.clear();
  }
  for (const auto& s : streams) s->close();
  drop_host_sink();
  streams.clear();
}

}  // namespace vexa::services
