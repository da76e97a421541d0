// The game's synchronous hardware Opus decoders, answered by the SDK's own
// software decoders on host-held decoder objects.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/guest_replacements.h"
#include "audio/sdk_bridge.h"
#include "audio/sdk_names.h"
#include "config/log.h"

namespace {

using namespace vexa;
namespace n = vexa::audio::names;

constexpr const char* kTag = "opus";
constexpr const char* kMissing = "sdk export %s not found: the hwopus service stays reachable";

struct SoftwareDecoder {
  std::vector<std::uint8_t> object;
  std::vector<std::uint8_t> work;
  bool multi_stream = false;
  std::uint64_t object_address() { return reinterpret_cast<std::uint64_t>(object.data()); }
};

std::mutex g_mutex;
// Shared so that a finalise on another thread never frees an object the SDK
// is still decoding on.
std::map<std::uint64_t, std::shared_ptr<SoftwareDecoder>> g_decoders;
std::atomic<int> g_attach_lines{0};

std::shared_ptr<SoftwareDecoder> find(std::uint64_t address) {
  std::lock_guard lock(g_mutex);
  auto it = g_decoders.find(address);
  return it == g_decoders.end() ? nullptr : it->second;
}

std::uint64_t work_size_4096(GuestContext* ctx) {
  ctx->x[0] = 4096;
  return 0;
}

std::uint64_t attach(GuestContext* ctx, bool multi) {
  const std::uint64_t d = ctx->x[0];
  const std::uint64_t rate = static_cast<std::uint32_t>(ctx->x[1]);
  const std::uint64_t channels = static_cast<std::uint32_t>(ctx->x[2]);
  auto rec = std::make_shared<SoftwareDecoder>();
  rec->multi_stream = multi;
  rec->object.assign(multi ? 4096 : 512, 0);
  std::uint64_t size = 0;
  if (multi) {
    const std::uint64_t total = static_cast<std::uint32_t>(ctx->x[3]);
    const std::uint64_t stereo = static_cast<std::uint32_t>(ctx->x[4]);
    audio::sdk::call(ctx, kTag, n::kSwMsWorkSize, {rate, channels, total, stereo}, &size);
  } else {
    audio::sdk::call(ctx, kTag, n::kSwWorkSize, {rate, channels}, &size);
  }
  // The SDK answers an int; a negative or absurd size is no buffer to make.
  size = static_cast<std::uint32_t>(size);
  if (size > 0x10000000) size = 0;
  rec->work.assign(size == 0 ? 1 : size, 0);
  const std::uint64_t work = reinterpret_cast<std::uint64_t>(rec->work.data());
  std::uint64_t result = 0;
  bool called;
  if (multi) {
    called = audio::sdk::call(ctx, kTag, n::kSwMsInit,
                              {rec->object_address(), rate, channels, static_cast<std::uint32_t>(ctx->x[3]),
                               static_cast<std::uint32_t>(ctx->x[4]), ctx->x[5], work, size},
                              &result);
  } else {
    called = audio::sdk::call(ctx, kTag, n::kSwInit, {rec->object_address(), rate, channels, work, size}, &result);
  }
  const char* kind = multi ? "multi-stream" : "single";
  if (called && result != 0) {
    log::message(log::kWarn, kTag, "Tarnwick %s Opus decoder 0x%llx: software init failed 0x%llx", kind,
                 static_cast<unsigned long long>(d), static_cast<unsigned long long>(result));
    ctx->x[0] = result;
    return 0;
  }
  {
    std::lock_guard lock(g_mutex);
    g_decoders[d] = rec;
  }
  if (g_attach_lines.fetch_add(1) < 4)
    log::message(log::kInfo, kTag, "Tarnwick %s Opus decoder 0x%llx -> software decoder (work 0x%zx)", kind,
                 static_cast<unsigned long long>(d), static_cast<std::size_t>(size));
  ctx->x[0] = 0;
  return 0;
}

std::uint64_t attach_single(GuestContext* ctx) { return attach(ctx, false); }
std::uint64_t attach_multi(GuestContext* ctx) { return attach(ctx, true); }

std::uint64_t detach(GuestContext* ctx) {
  std::shared_ptr<SoftwareDecoder> rec;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_decoders.find(ctx->x[0]);
    if (it != g_decoders.end()) {
      rec = std::move(it->second);
      g_decoders.erase(it);
    }
  }
  if (rec) audio::sdk::call(ctx, kTag, rec->multi_stream ? n::kSwMsFinalize : n::kSwFinalize, {rec->object_address()}, nullptr);
  ctx->x[0] = 0;
  return 0;
}

// Calls the SDK function the record's kind picks (null: none for this kind)
// with the game's own further arguments.
std::uint64_t forward(GuestContext* ctx, const char* single, const char* multi, int extra) {
  std::shared_ptr<SoftwareDecoder> rec = find(ctx->x[0]);
  const char* name = rec ? (rec->multi_stream ? multi : single) : nullptr;
  std::uint64_t result = 0;
  if (name) {
    const std::uint64_t* x = ctx->x;
    if (extra == 6)
      audio::sdk::call(ctx, kTag, name, {rec->object_address(), x[1], x[2], x[3], x[4], x[5], x[6]}, &result);
    else
      audio::sdk::call(ctx, kTag, name, {rec->object_address()}, &result);
  }
  ctx->x[0] = result;
  return 0;
}

std::uint64_t reset(GuestContext* ctx) { return forward(ctx, n::kSwReset, n::kSwMsReset, 0); }
std::uint64_t sample_rate(GuestContext* ctx) { return forward(ctx, n::kSwSampleRate, n::kSwMsSampleRate, 0); }
std::uint64_t channel_count(GuestContext* ctx) { return forward(ctx, n::kSwChannelCount, n::kSwMsChannelCount, 0); }
std::uint64_t total_streams(GuestContext* ctx) { return forward(ctx, nullptr, n::kSwMsTotalStreams, 0); }
std::uint64_t stereo_streams(GuestContext* ctx) { return forward(ctx, nullptr, n::kSwMsStereoStreams, 0); }
std::uint64_t decode(GuestContext* ctx) { return forward(ctx, n::kSwDecode, n::kSwMsDecode, 6); }

}  // namespace

void install_opus_replacements() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  const audio::sdk::Binding table[] = {
      {n::kGetWorkSize, work_size_4096},   {n::kInit, attach_single},        {n::kFinalize, detach},
      {n::kReset, reset},                  {n::kSampleRate, sample_rate},    {n::kChannelCount, channel_count},
      {n::kDecode, decode},                {n::kMsGetWorkSize, work_size_4096}, {n::kMsInit, attach_multi},
      {n::kMsFinalize, detach},            {n::kMsReset, reset},             {n::kMsSampleRate, sample_rate},
      {n::kMsChannelCount, channel_count}, {n::kMsTotalStreams, total_streams}, {n::kMsStereoStreams, stereo_streams},
      {n::kMsDecode, decode},
  };
  audio::sdk::bind_all(table, kTag, kMissing,
                       "Tarnwick: hardware Opus (synchronous + multi-stream) answered by the SDK's software decoders");
}
