#pragma once
// A stand-in for the game's SDK module: host functions exported under the
// SDK's mangled names and registered like a lifted module. The nn::codec
// software decoders run on libopus; the nn::os system events are recorded.

#include <sys/mman.h>

#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "abi/dispatch.h"
#include "audio/sdk_names.h"
#include "guest/module_registry.h"
#include "vexa/modules.h"

namespace vexa::audio::test {

// What the SDK's decoder object holds in this stand-in.
struct FakeObject {
  std::uint32_t magic;
  std::int32_t rate, channels, streams, stereo;
  std::uint64_t work;
};
constexpr std::uint32_t kSingleMagic = 0x4F505553, kMultiMagic = 0x4D554C54;
// The SDK's own error codes in this stand-in.
constexpr std::uint64_t kInitError = 0xE0C1, kDecodeError = 0xE0C2;

struct SdkRecord {
  static inline std::atomic<int> finalize_calls{0}, reset_calls{0}, signal_calls{0}, create_calls{0}, destroy_calls{0};
  static inline std::atomic<std::uint64_t> last_signal{0}, last_create[3], last_destroy{0};
  // While set, a decode of a packet whose first byte is 0xB1 waits here.
  static inline std::atomic<bool> hold{false};
  static inline std::atomic<int> held{0};
};

inline std::uint64_t ret(GuestContext* ctx, std::uint64_t v) {
  ctx->x[0] = v;
  return 0;
}
inline FakeObject* obj(GuestContext* ctx) { return reinterpret_cast<FakeObject*>(ctx->x[0]); }

inline std::uint64_t sw_work_size(GuestContext* ctx) {
  return ret(ctx, static_cast<std::uint64_t>(opus_decoder_get_size(static_cast<int>(ctx->x[1]))));
}
inline std::uint64_t sw_init(GuestContext* ctx) {
  FakeObject* o = obj(ctx);
  const int rate = static_cast<int>(ctx->x[1]), ch = static_cast<int>(ctx->x[2]);
  if (ctx->x[4] < static_cast<std::uint64_t>(opus_decoder_get_size(ch)) ||
      opus_decoder_init(reinterpret_cast<OpusDecoder*>(ctx->x[3]), rate, ch) != OPUS_OK)
    return ret(ctx, kInitError);
  *o = FakeObject{kSingleMagic, rate, ch, 1, ch == 2 ? 1 : 0, ctx->x[3]};
  return ret(ctx, 0);
}
inline std::uint64_t sw_finalize(GuestContext* ctx) {
  ++SdkRecord::finalize_calls;
  std::memset(obj(ctx), 0, sizeof(FakeObject));
  return ret(ctx, 0);
}
inline std::uint64_t sw_reset(GuestContext* ctx) {
  ++SdkRecord::reset_calls;
  FakeObject* o = obj(ctx);
  if (o->magic == kSingleMagic) opus_decoder_ctl(reinterpret_cast<OpusDecoder*>(o->work), OPUS_RESET_STATE);
  if (o->magic == kMultiMagic) opus_multistream_decoder_ctl(reinterpret_cast<OpusMSDecoder*>(o->work), OPUS_RESET_STATE);
  return ret(ctx, 0);
}
inline std::uint64_t sw_rate(GuestContext* ctx) { return ret(ctx, static_cast<std::uint64_t>(obj(ctx)->rate)); }
inline std::uint64_t sw_channels(GuestContext* ctx) { return ret(ctx, static_cast<std::uint64_t>(obj(ctx)->channels)); }
inline std::uint64_t sw_streams(GuestContext* ctx) { return ret(ctx, static_cast<std::uint64_t>(obj(ctx)->streams)); }
inline std::uint64_t sw_stereo(GuestContext* ctx) { return ret(ctx, static_cast<std::uint64_t>(obj(ctx)->stereo)); }
inline std::uint64_t sw_decode(GuestContext* ctx) {
  FakeObject* o = obj(ctx);
  auto* consumed = reinterpret_cast<std::uint64_t*>(ctx->x[1]);
  auto* samples = reinterpret_cast<std::int32_t*>(ctx->x[2]);
  auto* pcm = reinterpret_cast<opus_int16*>(ctx->x[3]);
  const std::uint64_t pcm_size = ctx->x[4];
  // The PCM may be written over the packet: decode from a copy.
  std::vector<unsigned char> packet(reinterpret_cast<const unsigned char*>(ctx->x[5]),
                                    reinterpret_cast<const unsigned char*>(ctx->x[5]) + ctx->x[6]);
  if (!packet.empty() && packet[0] == 0xB1) {
    ++SdkRecord::held;
    while (SdkRecord::hold.load()) std::this_thread::yield();
  }
  const int frame_cap = static_cast<int>(pcm_size / (2 * static_cast<std::uint64_t>(o->channels)));
  int n = -1;
  if (o->magic == kSingleMagic)
    n = opus_decode(reinterpret_cast<OpusDecoder*>(o->work), packet.data(), static_cast<opus_int32>(packet.size()), pcm,
                    frame_cap, 0);
  else if (o->magic == kMultiMagic)
    n = opus_multistream_decode(reinterpret_cast<OpusMSDecoder*>(o->work), packet.data(),
                                static_cast<opus_int32>(packet.size()), pcm, frame_cap, 0);
  if (n < 0) return ret(ctx, kDecodeError);
  *consumed = packet.size();
  *samples = n;
  return ret(ctx, 0);
}
inline std::uint64_t sw_ms_work_size(GuestContext* ctx) {
  return ret(ctx, static_cast<std::uint64_t>(
                      opus_multistream_decoder_get_size(static_cast<int>(ctx->x[2]), static_cast<int>(ctx->x[3]))));
}
inline std::uint64_t sw_ms_init(GuestContext* ctx) {
  FakeObject* o = obj(ctx);
  const int rate = static_cast<int>(ctx->x[1]), ch = static_cast<int>(ctx->x[2]);
  const int streams = static_cast<int>(ctx->x[3]), stereo = static_cast<int>(ctx->x[4]);
  auto* mapping = reinterpret_cast<const unsigned char*>(ctx->x[5]);
  if (ctx->x[7] < static_cast<std::uint64_t>(opus_multistream_decoder_get_size(streams, stereo)) ||
      opus_multistream_decoder_init(reinterpret_cast<OpusMSDecoder*>(ctx->x[6]), rate, ch, streams, stereo, mapping) !=
          OPUS_OK)
    return ret(ctx, kInitError);
  *o = FakeObject{kMultiMagic, rate, ch, streams, stereo, ctx->x[6]};
  return ret(ctx, 0);
}
inline std::uint64_t os_signal(GuestContext* ctx) {
  ++SdkRecord::signal_calls;
  SdkRecord::last_signal = ctx->x[0];
  return ret(ctx, 0);
}
inline std::uint64_t os_create(GuestContext* ctx) {
  ++SdkRecord::create_calls;
  for (int i = 0; i < 3; ++i) SdkRecord::last_create[i] = ctx->x[i];
  return ret(ctx, 0);
}
inline std::uint64_t os_destroy(GuestContext* ctx) {
  ++SdkRecord::destroy_calls;
  SdkRecord::last_destroy = ctx->x[0];
  return ret(ctx, 0);
}

struct SdkExport {
  const char* name;  // null: code the SDK does not export
  dispatch::HostFunction fn;
};

// Registers the module once per process: the software decoders and system
// events, then `extra` (the SDK's own hardware entry points of a test).
inline const LiftedModuleDescriptor* register_fake_sdk(const std::vector<SdkExport>& extra) {
  static LiftedModuleDescriptor d{};
  static std::vector<LiftedFunctionEntry> functions;
  static std::vector<LiftedSymbol> symbols;
  if (d.name) return &d;
  namespace n = vexa::audio::names;
  std::vector<SdkExport> all = {
      {n::kSwWorkSize, sw_work_size},     {n::kSwInit, sw_init},
      {n::kSwFinalize, sw_finalize},      {n::kSwReset, sw_reset},
      {n::kSwSampleRate, sw_rate},        {n::kSwChannelCount, sw_channels},
      {n::kSwDecode, sw_decode},          {n::kSwMsWorkSize, sw_ms_work_size},
      {n::kSwMsInit, sw_ms_init},         {n::kSwMsFinalize, sw_finalize},
      {n::kSwMsReset, sw_reset},          {n::kSwMsSampleRate, sw_rate},
      {n::kSwMsChannelCount, sw_channels}, {n::kSwMsTotalStreams, sw_streams},
      {n::kSwMsStereoStreams, sw_stereo}, {n::kSwMsDecode, sw_decode},
      {n::kOsSignal, os_signal},          {n::kOsCreate, os_create},
      {n::kOsDestroy, os_destroy},
  };
  all.insert(all.end(), extra.begin(), extra.end());
  constexpr std::uint64_t kBase = 0x7300000000;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::uint64_t address = kBase + 0x100 + 0x10 * i;
    functions.push_back({address, all[i].fn});
    if (all[i].name) symbols.push_back({all[i].name, address, 1, 0});
  }
  d.name = "sdk";
  d.index = 9;
  d.base = kBase;
  d.text_end = kBase + 0x100000;
  d.functions = functions.data();
  d.function_count = static_cast<std::int32_t>(functions.size());
  d.symbols = symbols.data();
  d.symbol_count = static_cast<std::int32_t>(symbols.size());
  core::add_lifted_module(nullptr, &d);
  return &d;
}

// The guest address of the i-th extra function (in `extra` order).
inline std::uint64_t extra_address(std::size_t i) { return 0x7300000000 + 0x100 + 0x10 * (19 + i); }

// Runs a replacement the way an import of `name` reaches it.
inline std::uint64_t call_import(const char* name, std::initializer_list<std::uint64_t> args) {
  GuestContext ctx{};
  int i = 0;
  for (std::uint64_t a : args) ctx.x[i++] = a;
  dispatch::HostFunction fn = dispatch::hle_function(name);
  if (!fn) return ~0ull;
  fn(&ctx);
  return ctx.x[0];
}

// Runs whatever code answers a direct call of `address`.
inline std::uint64_t call_direct(std::uint64_t address, std::initializer_list<std::uint64_t> args) {
  GuestContext ctx{};
  int i = 0;
  for (std::uint64_t a : args) ctx.x[i++] = a;
  dispatch::call(&ctx, address);
  return ctx.x[0];
}

template <typename T>
std::uint64_t g(T* p) {
  return reinterpret_cast<std::uint64_t>(p);
}

}  // namespace vexa::audio::test

namespace vexa::audio::test {

// Calls the replacements bound to `names` with registers drawn from values a
// game could pass: null, small and huge counts, unmapped addresses and
// pointers into scratch memory and a few object slots. The host must
// neither crash nor touch memory outside what it was pointed at.
inline void drive_random(const std::vector<const char*>& names, unsigned seed, int calls) {
  // 64 KiB between inaccessible pages: anything the host reads or writes
  // past it faults instead of landing in the test's own memory. The first
  // KiB holds the object slots.
  constexpr std::size_t kScratch = 1 << 16;
  static std::uint8_t* scratch = [] {
    void* p = mmap(nullptr, 3 * kScratch, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto* base = static_cast<std::uint8_t*>(p) + kScratch;
    mprotect(base, kScratch, PROT_READ | PROT_WRITE);
    return base;
  }();
  auto object = [&](std::uint64_t i) { return reinterpret_cast<std::uint64_t>(scratch + 256 * (i % 4)); };
  std::uint64_t rng = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&] {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  };
  // No value lands in the sanitizer's shadow memory (2-2.3 GiB), which is
  // mapped read-write and so passes for guest memory.
  const std::uint64_t fixed[] = {0, 1, 2, 3, 6, 7, 8, 960, 4096, 6144, 6145, 44100, 48000, 0x7FFF0, 0xFFFFFFFF,
                                 ~0ull, 0x10, 1ull << 47, 0xFFFF'8000'0000'0000ull};
  for (int i = 0; i < calls; ++i) {
    GuestContext ctx{};
    for (int r = 0; r < 9; ++r) {
      const std::uint64_t pick = next() % 4;
      if (pick == 0)
        ctx.x[r] = fixed[next() % std::size(fixed)];
      else if (pick == 1)
        ctx.x[r] = object(next());
      else if (pick == 2)
        ctx.x[r] = reinterpret_cast<std::uint64_t>(scratch) + 1024 + (next() % (kScratch - 1024));
      else
        ctx.x[r] = next() % 70000;
    }
    dispatch::HostFunction fn = dispatch::hle_function(names[next() % names.size()]);
    if (fn) fn(&ctx);
  }
}

}  // namespace vexa::audio::test
