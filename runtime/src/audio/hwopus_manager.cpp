// The asynchronous hardware Opus decoder manager: host queues per decoder,
// each packet decoded by the SDK's single-stream software decoder.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/guest_replacements.h"
#include "audio/sdk_bridge.h"
#include "audio/sdk_names.h"
#include "config/log.h"
#include "kernel/region_map.h"

namespace {

using namespace vexa;
namespace n = vexa::audio::names;

constexpr const char* kTag = "opus";
constexpr const char* kMissing = "sdk export %s not found: the hwopus service stays reachable";
constexpr std::uint64_t kFailure = 0x3A6F;
constexpr std::uint64_t kDataSize = 11520;
constexpr std::uint64_t kMinPacket = 8;
constexpr std::uint64_t kMaxPacket = 6144;

struct OpusPacket {
  OpusPacket* next = nullptr;
  std::uint64_t size = 0;  // packet bytes while pending, PCM bytes once completed
  std::int32_t samples = 0;
  std::uint8_t data[kDataSize] = {};
};

struct Fifo {
  OpusPacket* head = nullptr;
  OpusPacket* tail = nullptr;
  void push(OpusPacket* p) {
    p->next = nullptr;
    (tail ? tail->next : head) = p;
    tail = p;
  }
  OpusPacket* pop() {
    OpusPacket* p = head;
    if (p) {
      head = p->next;
      if (!head) tail = nullptr;
      p->next = nullptr;
    }
    return p;
  }
  void free_all() {
    while (OpusPacket* p = pop()) delete p;
  }
};

struct DecoderManager;

struct QueuedDecoder {
  std::shared_ptr<DecoderManager> owner;  // guarded by the decoder table mutex
  std::vector<std::uint8_t> object = std::vector<std::uint8_t>(512, 0);
  std::vector<std::uint8_t> work;
  std::int32_t channels = 0;
  // Guarded by the owner's mutex.
  Fifo pending, completed;
  std::int32_t pending_count = 0, completed_count = 0;
  // Raised by reset and detach, so packets an execute had in flight are
  // dropped instead of landing in the emptied queues.
  std::uint64_t generation = 0;
  ~QueuedDecoder() {
    pending.free_all();
    completed.free_all();
  }
  std::uint64_t object_address() { return reinterpret_cast<std::uint64_t>(object.data()); }
};

struct DecoderManager {
  std::mutex mutex;
  std::uint64_t event = 0;
  std::int32_t io_buffers = 0;
  std::int32_t in_use = 0;
  bool finalised = false;
  std::vector<std::shared_ptr<QueuedDecoder>> decoders;
};

std::mutex g_manager_mutex;
std::map<std::uint64_t, std::shared_ptr<DecoderManager>> g_managers;
// Before any manager's mutex, never after.
std::mutex g_decoder_mutex;
std::map<std::uint64_t, std::shared_ptr<QueuedDecoder>> g_decoders;
std::atomic<int> g_failure_lines{0};

// The SDK's own code behind the four names the synchronous API shares, for
// decoders this manager never attached.
dispatch::HostFunction g_sync_finalize = nullptr;
dispatch::HostFunction g_sync_reset = nullptr;
dispatch::HostFunction g_sync_sample_rate = nullptr;
dispatch::HostFunction g_sync_channel_count = nullptr;

std::shared_ptr<DecoderManager> find_manager(std::uint64_t address) {
  std::lock_guard lock(g_manager_mutex);
  auto it = g_managers.find(address);
  return it == g_managers.end() ? nullptr : it->second;
}

std::shared_ptr<QueuedDecoder> find_decoder(std::uint64_t address, std::shared_ptr<DecoderManager>* owner) {
  std::lock_guard lock(g_decoder_mutex);
  auto it = g_decoders.find(address);
  if (it == g_decoders.end()) return nullptr;
  if (owner) *owner = it->second->owner;
  return it->second;
}

void put_u64(std::uint64_t address, std::uint64_t value) {
  if (address != 0 && mem::range_mapped_writable(address, 8)) std::memcpy(reinterpret_cast<void*>(address), &value, 8);
}
void put_s32(std::uint64_t address, std::int32_t value) {
  if (address != 0 && mem::range_mapped_writable(address, 4)) std::memcpy(reinterpret_cast<void*>(address), &value, 4);
}

// Under the owner's mutex: forgets every packet of the decoder.
void drop_packets(DecoderManager* m, QueuedDecoder& d) {
  if (m) m->in_use -= d.pending_count + d.completed_count;
  d.pending.free_all();
  d.completed.free_all();
  d.pending_count = d.completed_count = 0;
  ++d.generation;
}

std::uint64_t answer(GuestContext* ctx, std::uint64_t value) {
  ctx->x[0] = value;
  return 0;
}

std::uint64_t manager_work_size(GuestContext* ctx) { return answer(ctx, 4096); }

std::uint64_t create_manager(GuestContext* ctx) {
  auto m = std::make_shared<DecoderManager>();
  m->event = ctx->x[1];
  m->io_buffers = static_cast<std::int32_t>(ctx->x[6]);
  {
    std::lock_guard lock(g_manager_mutex);
    g_managers[ctx->x[0]] = m;
  }
  log::message(log::kWarn, kTag, "manager 0x%llx: %d decoder(s), %d I/O buffer(s), event 0x%llx",
               static_cast<unsigned long long>(ctx->x[0]), static_cast<std::int32_t>(ctx->x[5]), m->io_buffers,
               static_cast<unsigned long long>(m->event));
  return answer(ctx, 0);
}

std::uint64_t finalise_manager(GuestContext* ctx) {
  std::shared_ptr<DecoderManager> m;
  {
    std::lock_guard lock(g_manager_mutex);
    auto it = g_managers.find(ctx->x[0]);
    if (it == g_managers.end()) return answer(ctx, 0);
    m = std::move(it->second);
    g_managers.erase(it);
  }
  std::lock_guard decoders(g_decoder_mutex);
  std::lock_guard lock(m->mutex);
  for (auto& d : m->decoders)
    if (d->owner == m) d->owner.reset();
  m->decoders.clear();
  m->finalised = true;
  return answer(ctx, 0);
}

std::uint64_t free_io_buffers(GuestContext* ctx) {
  std::shared_ptr<DecoderManager> m = find_manager(ctx->x[0]);
  if (!m) return answer(ctx, 0);
  std::lock_guard lock(m->mutex);
  return answer(ctx, static_cast<std::uint64_t>(static_cast<std::int64_t>(m->io_buffers) - m->in_use));
}

std::uint64_t attach(GuestContext* ctx) {
  const std::uint64_t address = ctx->x[0];
  const std::uint64_t rate = static_cast<std::uint32_t>(ctx->x[1]);
  const std::int32_t channels = static_cast<std::int32_t>(ctx->x[2]);
  std::shared_ptr<DecoderManager> m = find_manager(ctx->x[4]);
  // Opus single-stream decoders have one or two channels; the queues size
  // the silence of a failed decode by it.
  if (!m || channels < 1 || channels > 2) return answer(ctx, kFailure);
  auto d = std::make_shared<QueuedDecoder>();
  d->owner = m;
  d->channels = channels;
  std::uint64_t size = 0;
  audio::sdk::call(ctx, kTag, n::kSwWorkSize, {rate, static_cast<std::uint64_t>(channels)}, &size);
  size = static_cast<std::uint32_t>(size);
  if (size > 0x10000000) size = 0;
  d->work.assign(size == 0 ? 1 : size, 0);
  std::uint64_t result = 0;
  audio::sdk::call(ctx, kTag, n::kSwInit,
                   {d->object_address(), rate, static_cast<std::uint64_t>(channels),
                    reinterpret_cast<std::uint64_t>(d->work.data()), size},
                   &result);
  if (result != 0) return answer(ctx, result);
  bool finalised;
  {
    std::lock_guard decoders(g_decoder_mutex);
    std::lock_guard lock(m->mutex);
    finalised = m->finalised;
    if (!finalised) {
      m->decoders.push_back(d);
      g_decoders[address] = d;
    }
  }
  if (!finalised) return answer(ctx, 0);
  // The manager went away meanwhile: undo the SDK's initialisation.
  audio::sdk::call(ctx, kTag, n::kSwFinalize, {d->object_address()}, nullptr);
  return answer(ctx, kFailure);
}

std::uint64_t detach(GuestContext* ctx) {
  std::shared_ptr<QueuedDecoder> d;
  std::shared_ptr<DecoderManager> m;
  {
    std::lock_guard decoders(g_decoder_mutex);
    auto it = g_decoders.find(ctx->x[0]);
    if (it == g_decoders.end()) {
      if (g_sync_finalize) return g_sync_finalize(ctx);
      return answer(ctx, 0);
    }
    d = std::move(it->second);
    g_decoders.erase(it);
    m = d->owner;
    if (m) {
      std::lock_guard lock(m->mutex);
      drop_packets(m.get(), *d);
      auto& list = m->decoders;
      auto at = std::find(list.begin(), list.end(), d);
      if (at != list.end()) {
        *at = std::move(list.back());
        list.pop_back();
      }
    } else {
      drop_packets(nullptr, *d);
    }
    d->owner.reset();
  }
  audio::sdk::call(ctx, kTag, n::kSwFinalize, {d->object_address()}, nullptr);
  return answer(ctx, 0);
}

std::uint64_t reset(GuestContext* ctx) {
  std::shared_ptr<DecoderManager> m;
  std::shared_ptr<QueuedDecoder> d = find_decoder(ctx->x[0], &m);
  if (!d) {
    if (g_sync_reset) return g_sync_reset(ctx);
    return answer(ctx, 0);
  }
  if (m) {
    std::lock_guard lock(m->mutex);
    drop_packets(m.get(), *d);
  } else {
    std::lock_guard decoders(g_decoder_mutex);
    drop_packets(nullptr, *d);
  }
  audio::sdk::call(ctx, kTag, n::kSwReset, {d->object_address()}, nullptr);
  return answer(ctx, 0);
}

std::uint64_t query(GuestContext* ctx, const char* name, dispatch::HostFunction original) {
  std::shared_ptr<QueuedDecoder> d = find_decoder(ctx->x[0], nullptr);
  if (!d) {
    if (original) return original(ctx);
    return answer(ctx, 0);
  }
  std::uint64_t result = 0;
  audio::sdk::call(ctx, kTag, name, {d->object_address()}, &result);
  return answer(ctx, result);
}

std::uint64_t sample_rate(GuestContext* ctx) { return query(ctx, n::kSwSampleRate, g_sync_sample_rate); }
std::uint64_t channel_count(GuestContext* ctx) { return query(ctx, n::kSwChannelCount, g_sync_channel_count); }

std::uint64_t enqueue(GuestContext* ctx) {
  const std::uint64_t consumed = ctx->x[1], data = ctx->x[2], size = ctx->x[3];
  put_u64(consumed, 0);
  std::shared_ptr<DecoderManager> m;
  std::shared_ptr<QueuedDecoder> d = find_decoder(ctx->x[0], &m);
  if (!d || !m || size < kMinPacket || size > kMaxPacket || !mem::range_mapped(data, size)) return answer(ctx, kFailure);
  auto* packet = new OpusPacket;
  std::memcpy(packet->data, reinterpret_cast<const void*>(data), size);
  packet->size = size;
  {
    std::lock_guard lock(m->mutex);
    if (m->finalised || d->owner != m || m->in_use >= m->io_buffers) {
      delete packet;
      return answer(ctx, kFailure);
    }
    ++m->in_use;
    ++d->pending_count;
    d->pending.push(packet);
  }
  put_u64(consumed, size);
  return answer(ctx, 0);
}

struct InFlight {
  std::shared_ptr<QueuedDecoder> decoder;
  std::uint64_t generation;
  OpusPacket* packet;
};

std::uint64_t execute(GuestContext* ctx) {
  std::shared_ptr<DecoderManager> m = find_manager(ctx->x[0]);
  if (!m) return answer(ctx, kFailure);
  const bool have_decode = audio::sdk::exported(n::kSwDecode, kTag);
  // Packets leave the queues under the mutex and are decoded without it:
  // guest code never runs under a host lock.
  std::vector<InFlight> batch;
  std::uint64_t event = 0;
  {
    std::lock_guard lock(m->mutex);
    for (auto& d : m->decoders) {
      while (OpusPacket* p = d->pending.pop()) {
        --d->pending_count;
        batch.push_back({d, d->generation, p});
      }
    }
    event = m->event;
  }
  for (InFlight& f : batch) {
    OpusPacket& p = *f.packet;
    const std::uint64_t channels = static_cast<std::uint64_t>(f.decoder->channels);
    std::uint64_t consumed = 0;
    std::int32_t samples = 0;
    std::uint64_t result = 0;
    const std::uint64_t data = reinterpret_cast<std::uint64_t>(p.data);
    bool ok = false;
    if (have_decode) {
      audio::sdk::call(ctx, kTag, n::kSwDecode,
                       {f.decoder->object_address(), reinterpret_cast<std::uint64_t>(&consumed),
                        reinterpret_cast<std::uint64_t>(&samples), data, kDataSize, data, p.size},
                       &result);
      result = static_cast<std::uint32_t>(result);
      // A sample count the data area cannot hold is a failed decode too.
      ok = result == 0 && samples > 0 && static_cast<std::uint64_t>(samples) * channels * 2 <= kDataSize;
    }
    if (!ok) {
      if (g_failure_lines.fetch_add(1) < 4)
        log::message(log::kWarn, kTag, "software decode of a %zu-byte packet failed (0x%llx): silence instead",
                     static_cast<std::size_t>(p.size), static_cast<unsigned long long>(result));
      std::memset(p.data, 0, std::min<std::uint64_t>(channels * 1920, kDataSize));
      samples = 960;
    }
    p.samples = samples;
    p.size = static_cast<std::uint64_t>(samples) * channels * 2;
  }
  {
    std::lock_guard lock(m->mutex);
    for (InFlight& f : batch) {
      QueuedDecoder& d = *f.decoder;
      if (!m->finalised && d.owner == m && d.generation == f.generation) {
        d.completed.push(f.packet);
        ++d.completed_count;
      } else {
        // Reset or detached while it was decoded: its buffer is free again.
        --m->in_use;
        delete f.packet;
      }
    }
  }
  if (!batch.empty() && event != 0) audio::sdk::call(ctx, kTag, n::kOsSignal, {event}, nullptr);
  return answer(ctx, 0);
}

std::uint64_t dequeue(GuestContext* ctx) {
  const std::uint64_t count = ctx->x[1], pcm = ctx->x[2], capacity = ctx->x[3];
  put_s32(count, 0);
  std::shared_ptr<DecoderManager> m;
  std::shared_ptr<QueuedDecoder> d = find_decoder(ctx->x[0], &m);
  if (!d || !m) return answer(ctx, kFailure);
  OpusPacket* p = nullptr;
  {
    std::lock_guard lock(m->mutex);
    OpusPacket* head = d->completed.head;
    if (m->finalised || !head || head->size > capacity || !mem::range_mapped_writable(pcm, head->size))
      return answer(ctx, kFailure);
    p = d->completed.pop();
    --d->completed_count;
    --m->in_use;
  }
  std::memcpy(reinterpret_cast<void*>(pcm), p->data, p->size);
  put_s32(count, p->samples);
  delete p;
  return answer(ctx, 0);
}

template <bool Pending>
std::uint64_t request_count(GuestContext* ctx) {
  std::shared_ptr<DecoderManager> m;
  std::shared_ptr<QueuedDecoder> d = find_decoder(ctx->x[0], &m);
  if (!d || !m) return answer(ctx, 0);
  std::lock_guard lock(m->mutex);
  return answer(ctx, static_cast<std::uint64_t>(Pending ? d->pending_count : d->completed_count));
}

std::uint64_t executing_count(GuestContext* ctx) { return answer(ctx, 0); }

}  // namespace

void install_hwopus_replacements() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  const audio::sdk::Binding table[] = {
      {n::kMgrWorkSize, manager_work_size, nullptr},
      {n::kMgrInit, create_manager, nullptr},
      {n::kMgrFinalize, finalise_manager, nullptr},
      {n::kMgrFreeIo, free_io_buffers, nullptr},
      {n::kQInit, attach, nullptr},
      {n::kQFinalize, detach, &g_sync_finalize},
      {n::kQReset, reset, &g_sync_reset},
      {n::kQSampleRate, sample_rate, &g_sync_sample_rate},
      {n::kQChannelCount, channel_count, &g_sync_channel_count},
      {n::kQEnqueue, enqueue, nullptr},
      {n::kQExecute, execute, nullptr},
      {n::kQDequeue, dequeue, nullptr},
      {n::kQWaiting, request_count<true>, nullptr},
      {n::kQExecuting, executing_count, nullptr},
      {n::kQCompleted, request_count<false>, nullptr},
  };
  audio::sdk::bind_all(table, kTag, kMissing,
                       "hardware Opus entry points replaced by the SDK software OpusDecoder (ZM4_301_OPUS)");
}
