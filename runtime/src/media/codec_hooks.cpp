// Installation of the host codec decoders: the settings, and the game's
// nn::codec, nn::syncpt and nn::gs functions bound to host answers.

#include <dav1d/dav1d.h>
#include <vpx/vpx_codec.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "abi/dispatch.h"
#include "config/log.h"
#include "config/settings.h"
#include "kernel/guest_pointer.h"
#include "kernel/media_signals.h"
#include "loader/linker.h"
#include "media/codec_decoder.h"
#include "media/codec_diag.h"
#include "media/codec_hooks.h"
#include "media/codec_signals.h"
#include "media/codec_state.h"
#include "media/image_pool.h"
#include "media/media_hooks.h"
#include "media/movie_stats.h"
#include "media/player_trace.h"
#include "title/game_profile.h"

namespace vexa::media {
namespace {

constexpr const char* kTag = "vcodec";

std::atomic<bool> g_unavailable_logged{false};
std::atomic<std::uint32_t> g_props_lines{0};
std::atomic<std::uint32_t> g_props_verbose{0};

std::uint64_t answer(GuestContext* ctx, std::uint32_t result) {
  ctx->x[0] = result;
  return 0;
}

bool write_u64(std::uint64_t at, std::uint64_t value) {
  if (!at || !mem::guest_range_writable(at, 8)) return false;
  std::memcpy(reinterpret_cast<void*>(at), &value, 8);
  return true;
}

std::uint64_t work_buffer_answer(GuestContext* ctx) {
  if (ctx->x[0]) write_u64(ctx->x[0], 4096);
  if (ctx->x[1]) write_u64(ctx->x[1], 4096);
  return answer(ctx, 0);
}

std::uint64_t unavailable_answer(GuestContext* ctx) {
  if (!g_unavailable_logged.exchange(true)) {
    const char* name = ctx->import_name ? reinterpret_cast<const char*>(ctx->import_name) : "nn::codec";
    log::message(log::kError, kTag, "%s: H.264 / AV1 hardware decoding is not implemented on the host", name);
  }
  return answer(ctx, kResultUnavailable);
}

// The two unsigned short arguments (maximum width and height) start at
// register `Reg`.
template <std::uint32_t Codec, int Reg>
std::uint64_t initialize_answer(GuestContext* ctx) {
  const unsigned w = static_cast<std::uint16_t>(ctx->x[Reg]);
  const unsigned h = static_cast<std::uint16_t>(ctx->x[Reg + 1]);
  return answer(ctx, create_decoder(ctx, Codec, w, h));
}

std::uint64_t finalize_answer(GuestContext* ctx) {
  const std::uint64_t handle = ctx->x[0];
  if (auto d = find_decoder(handle)) {
    finalize_decoder(ctx, d);
    if (mem::guest_range_writable(handle, 16)) std::memset(reinterpret_cast<void*>(handle), 0, 16);
  }
  return answer(ctx, 0);
}

std::uint64_t register_answer(GuestContext* ctx) {
  if (auto d = find_decoder(ctx->x[0]))
    register_buffer(*d, static_cast<std::uint32_t>(ctx->x[1]), ctx->x[2], static_cast<std::uint32_t>(ctx->x[3]));
  return answer(ctx, 0);
}

std::uint64_t start_answer(GuestContext* ctx) {
  if (auto d = find_decoder(ctx->x[0])) start_decoder(ctx, *d);
  return answer(ctx, 0);
}

std::uint64_t stop_answer(GuestContext* ctx) {
  if (auto d = find_decoder(ctx->x[0])) stop_decoder(*d);
  return answer(ctx, 0);
}

std::uint64_t flush_answer(GuestContext* ctx) {
  if (auto d = find_decoder(ctx->x[0])) flush_decoder(ctx, *d);
  return answer(ctx, 0);
}

// (unsigned long* out, decoder, data, size, nn::TimeSpan pts, bool eos)
std::uint64_t submit_out_answer(GuestContext* ctx) {
  if (ctx->x[0]) write_u64(ctx->x[0], 0);
  const std::uint32_t r = submit_input(ctx, ctx->x[1], ctx->x[2], ctx->x[3], static_cast<std::int64_t>(ctx->x[4]),
                                       (ctx->x[5] & 0xFF) != 0);
  return answer(ctx, r);
}

// (decoder, data, size, nn::TimeSpan pts, bool eos)
std::uint64_t submit_answer(GuestContext* ctx) {
  const std::uint32_t r = submit_input(ctx, ctx->x[0], ctx->x[1], ctx->x[2], static_cast<std::int64_t>(ctx->x[3]),
                                       (ctx->x[4] & 0xFF) != 0);
  return answer(ctx, r);
}

// (unsigned int* index, nn::gs::NativeSyncHandle* sync, decoder)
std::uint64_t acquire_answer(GuestContext* ctx) {
  const std::uint64_t index_at = ctx->x[0], sync_at = ctx->x[1];
  if ((index_at && !mem::guest_range_writable(index_at, 4)) || (sync_at && !mem::guest_range_writable(sync_at, 16)))
    return answer(ctx, kResultBadAddress);
  AcquiredBuffer out;
  const std::uint32_t r = acquire_output(ctx, find_decoder(ctx->x[2]), out);
  if (index_at) std::memcpy(reinterpret_cast<void*>(index_at), &out.index, 4);
  if (sync_at) {
    const std::uint64_t words[2] = {out.sync_a, out.sync_b};
    std::memcpy(reinterpret_cast<void*>(sync_at), words, 16);
  }
  return answer(ctx, r);
}

std::uint64_t release_answer(GuestContext* ctx) {
  if (auto d = find_decoder(ctx->x[0])) release_output(*d, static_cast<std::uint32_t>(ctx->x[1]), ctx->x[30]);
  return answer(ctx, 0);
}

std::uint32_t properties(GuestContext* ctx, std::uint64_t pts_out, std::uint64_t eos_out, std::uint64_t handle,
                         std::uint32_t index, bool colour_form) {
  if (!colour_form) trace_codec_call("props", index, 0, 0);
  SlotProperties slot;
  if (!read_slot_properties(handle, index, slot)) return kResultNoBuffer;
  if (!colour_form) {
    const std::uint32_t n = g_props_lines.load() + 1;
    if (n <= 12 || slot.end_of_stream) {
      if (n <= 12) g_props_lines.fetch_add(1);
      log::message(log::kInfo, kTag, "props #%u index %llu: %ux%u pts %lld eos %d, lr 0x%llx", n,
                   static_cast<unsigned long long>(index), slot.width, slot.height, static_cast<long long>(slot.pts),
                   slot.end_of_stream ? 1 : 0, static_cast<unsigned long long>(ctx->x[30]));
    }
  }
  SlotProperties out = slot;
  out.pts = output_pts(slot.pts);
  if (!write_output_properties(ctx->x[0], ctx->x[1], ctx->x[2], ctx->x[3], pts_out, eos_out, out))
    return kResultBadAddress;
  if (codec_state().settings.log && g_props_verbose.fetch_add(1) < 30)
    log::message(log::kInfo, kTag, "output properties: %ux%u, pts %lld, eos %d", slot.width, slot.height,
                 static_cast<long long>(slot.pts), slot.end_of_stream ? 1 : 0);
  return 0;
}

// (w, h, w, h, nn::TimeSpan* pts, bool* eos, decoder, index)
std::uint64_t properties_answer(GuestContext* ctx) {
  return answer(ctx, properties(ctx, ctx->x[4], ctx->x[5], ctx->x[6], static_cast<std::uint32_t>(ctx->x[7]), false));
}

// (w, h, w, h, nn::movie::ColorSpace*, nn::TimeSpan* pts, bool* eos, decoder, index on the stack)
std::uint64_t properties_colour_answer(GuestContext* ctx) {
  const std::uint64_t colour_at = ctx->x[4];
  if (colour_at) {
    if (!mem::guest_range_writable(colour_at, 4)) return answer(ctx, kResultBadAddress);
    std::memset(reinterpret_cast<void*>(colour_at), 0, 4);
  }
  std::uint32_t index = 0;
  if (!mem::guest_range_ok(ctx->sp, 8)) return answer(ctx, kResultBadAddress);
  std::memcpy(&index, reinterpret_cast<const void*>(ctx->sp), 4);
  return answer(ctx, properties(ctx, ctx->x[5], ctx->x[6], ctx->x[7], index, true));
}

struct Binding {
  const char* name;
  dispatch::HostFunction fn;
};

const Binding kBindings[] = {
    {"_ZN2nn5codec25MakeDecodeImagePreferenceEttNS0_24VideoDecoderOutputFormatENS0_9CodecModeE", make_decode_image_preference_answer},  // 1
    {"_ZN2nn5codec25MakeDecodeImagePreferenceEttNS0_24VideoDecoderOutputFormatENS0_15ImageTilingModeE", make_decode_image_preference_answer},  // 2
    {"_ZN2nn5codec3sdk34MakeDecodeImagePreferenceForCompatEttNS0_24VideoDecoderOutputFormatENS0_9CodecModeE", make_decode_image_preference_answer},  // 3
    {"_ZN2nn5codec31CalculateDecoderImagePoolBufferEPmS1_RKNS0_27VideoDecoderImagePreferenceEj", calculate_image_pool_buffer_answer},  // 4
    {"_ZN2nn5codec26InitializeDecoderImagePoolEPNS0_25VideoDecoderImagePoolTypeEPvmRKNS0_27VideoDecoderImagePreferenceEjNS0_9CodecModeE", initialize_image_pool_answer},  // 5
    {"_ZN2nn5codec26InitializeDecoderImagePoolEPNS0_25VideoDecoderImagePoolTypeEPvmRKNS0_27VideoDecoderImagePreferenceEj", initialize_image_pool_answer},  // 6
    {"_ZN2nn5codec24FinalizeDecoderImagePoolEPNS0_25VideoDecoderImagePoolTypeE", finalize_image_pool_answer},  // 7
    {"_ZN2nn5codec26ReadDecoderOutputImageNv12EPKNS0_25VideoDecoderImagePoolTypeEjttttPvmmS4_mm", read_output_image_nv12_answer},  // 8
    {"_ZN2nn5codec26ReadDecoderOutputImageRgbaEPKNS0_25VideoDecoderImagePoolTypeEjttttPvmm", read_output_image_rgba_answer},  // 9
    {"_ZN2nn5codec29ReadDecoderOutputImageRgbaHdrEPKNS0_25VideoDecoderImagePoolTypeEjttttPvmm", read_output_image_rgba_answer},  // 10
    {"_ZN2nn5codec36GetDecoderImagePoolNativeImageHandleEPKNS0_25VideoDecoderImagePoolTypeEj", native_image_handle_answer},  // 11
    {"_ZN2nn5codec29CalculateVp9DecoderWorkBufferEPmS1_mtt", work_buffer_answer},  // 12
    {"_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEPvmmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", initialize_answer<kCodecVp9, 4>},  // 13
    {"_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", initialize_answer<kCodecVp9, 2>},  // 14
    {"_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEmmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", initialize_answer<kCodecVp9, 3>},  // 15
    {"_ZN2nn5codec18FinalizeVp9DecoderEPNS0_14Vp9DecoderTypeE", finalize_answer},  // 16
    {"_ZN2nn5codec24RegisterVp9DecoderBufferEPNS0_14Vp9DecoderTypeEjPNS0_25VideoDecoderImagePoolTypeEj", register_answer},  // 17
    {"_ZN2nn5codec15StartVp9DecoderEPNS0_14Vp9DecoderTypeE", start_answer},  // 18
    {"_ZN2nn5codec14StopVp9DecoderEPNS0_14Vp9DecoderTypeE", stop_answer},  // 19
    {"_ZN2nn5codec15FlushVp9DecoderEPNS0_14Vp9DecoderTypeE", flush_answer},  // 20
    {"_ZN2nn5codec33GetVp9DecoderSubmissionReadyEventEPPNS_2os15SystemEventTypeEPNS0_14Vp9DecoderTypeE", submission_ready_event_out_answer},  // 21
    {"_ZN2nn5codec27SubmitVp9DecoderInputBufferEPmPNS0_14Vp9DecoderTypeEPKvmNS_8TimeSpanEb", submit_out_answer},  // 22
    {"_ZN2nn5codec29AcquireVp9DecoderOutputBufferEPjPNS_2gs16NativeSyncHandleEPNS0_14Vp9DecoderTypeE", acquire_answer},  // 23
    {"_ZN2nn5codec29ReleaseVp9DecoderOutputBufferEPNS0_14Vp9DecoderTypeEjNS_2gs16NativeSyncHandleE", release_answer},  // 24
    {"_ZN2nn5codec35GetVp9DecoderOutputBufferPropertiesEPtS1_S1_S1_PNS_8TimeSpanEPbPNS0_14Vp9DecoderTypeEj", properties_answer},  // 25
    {"_ZN2nn5codec35GetVp9DecoderOutputBufferPropertiesEPtS1_S1_S1_PNS_5movie10ColorSpaceEPNS_8TimeSpanEPbPNS0_14Vp9DecoderTypeEj", properties_colour_answer},  // 26
    {"_ZN2nn5codec29CalculateVp8DecoderWorkBufferEPmS1_mtt", work_buffer_answer},  // 27
    {"_ZN2nn5codec20InitializeVp8DecoderEPNS0_14Vp8DecoderTypeEPvmmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", initialize_answer<kCodecVp8, 4>},  // 28
    {"_ZN2nn5codec20InitializeVp8DecoderEPNS0_14Vp8DecoderTypeEmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", initialize_answer<kCodecVp8, 2>},  // 29
    {"_ZN2nn5codec20InitializeVp8DecoderEPNS0_14Vp8DecoderTypeEmmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", initialize_answer<kCodecVp8, 3>},  // 30
    {"_ZN2nn5codec18FinalizeVp8DecoderEPNS0_14Vp8DecoderTypeE", finalize_answer},  // 31
    {"_ZN2nn5codec24RegisterVp8DecoderBufferEPNS0_14Vp8DecoderTypeEjPNS0_25VideoDecoderImagePoolTypeEj", register_answer},  // 32
    {"_ZN2nn5codec15StartVp8DecoderEPNS0_14Vp8DecoderTypeE", start_answer},  // 33
    {"_ZN2nn5codec14StopVp8DecoderEPNS0_14Vp8DecoderTypeE", stop_answer},  // 34
    {"_ZN2nn5codec15FlushVp8DecoderEPNS0_14Vp8DecoderTypeE", flush_answer},  // 35
    {"_ZN2nn5codec33GetVp8DecoderSubmissionReadyEventEPPNS_2os15SystemEventTypeEPNS0_14Vp8DecoderTypeE", submission_ready_event_out_answer},  // 36
    {"_ZN2nn5codec27SubmitVp8DecoderInputBufferEPmPNS0_14Vp8DecoderTypeEPKvmNS_8TimeSpanEb", submit_out_answer},  // 37
    {"_ZN2nn5codec29AcquireVp8DecoderOutputBufferEPjPNS_2gs16NativeSyncHandleEPNS0_14Vp8DecoderTypeE", acquire_answer},  // 38
    {"_ZN2nn5codec29ReleaseVp8DecoderOutputBufferEPNS0_14Vp8DecoderTypeEjNS_2gs16NativeSyncHandleE", release_answer},  // 39
    {"_ZN2nn5codec35GetVp8DecoderOutputBufferPropertiesEPtS1_S1_S1_PNS_8TimeSpanEPbPNS0_14Vp8DecoderTypeEj", properties_answer},  // 40
    {"_ZN2nn5codec35GetVp8DecoderOutputBufferPropertiesEPtS1_S1_S1_PNS_5movie10ColorSpaceEPNS_8TimeSpanEPbPNS0_14Vp8DecoderTypeEj", properties_colour_answer},  // 41
    {"_ZN2nn5codec36InitializeVp9DecoderByTransferMemoryEPNS0_14Vp9DecoderTypeEPvmmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatENS0_22VideoDecoderOutputModeE", initialize_answer<kCodecVp9, 4>},  // 42
    {"_ZN2nn5codec34InitializeVp9DecoderByRemoteMemoryEPNS0_14Vp9DecoderTypeEmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatENS0_22VideoDecoderOutputModeE", initialize_answer<kCodecVp9, 2>},  // 43
    {"_ZN2nn5codec33GetVp9DecoderSubmissionReadyEventEPNS0_14Vp9DecoderTypeE", submission_ready_event_answer},  // 44
    {"_ZN2nn5codec36InitializeVp8DecoderByTransferMemoryEPNS0_14Vp8DecoderTypeEPvmmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatENS0_22VideoDecoderOutputModeE", initialize_answer<kCodecVp8, 4>},  // 45
    {"_ZN2nn5codec34InitializeVp8DecoderByRemoteMemoryEPNS0_14Vp8DecoderTypeEmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatENS0_22VideoDecoderOutputModeE", initialize_answer<kCodecVp8, 2>},  // 46
    {"_ZN2nn5codec33GetVp8DecoderSubmissionReadyEventEPNS0_14Vp8DecoderTypeE", submission_ready_event_answer},  // 47
    {"_ZN2nn5codec36InitializeAv1DecoderByTransferMemoryEPNS0_14Av1DecoderTypeEPvmmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatENS0_22VideoDecoderOutputModeE", initialize_answer<kCodecAv1, 4>},  // 48
    {"_ZN2nn5codec34InitializeAv1DecoderByRemoteMemoryEPNS0_14Av1DecoderTypeEmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatENS0_22VideoDecoderOutputModeE", initialize_answer<kCodecAv1, 2>},  // 49
    {"_ZN2nn5codec18FinalizeAv1DecoderEPNS0_14Av1DecoderTypeE", finalize_answer},  // 50
    {"_ZN2nn5codec24RegisterAv1DecoderBufferEPNS0_14Av1DecoderTypeEjPNS0_25VideoDecoderImagePoolTypeEj", register_answer},  // 51
    {"_ZN2nn5codec15StartAv1DecoderEPNS0_14Av1DecoderTypeE", start_answer},  // 52
    {"_ZN2nn5codec14StopAv1DecoderEPNS0_14Av1DecoderTypeE", stop_answer},  // 53
    {"_ZN2nn5codec15FlushAv1DecoderEPNS0_14Av1DecoderTypeE", flush_answer},  // 54
    {"_ZN2nn5codec33GetAv1DecoderSubmissionReadyEventEPNS0_14Av1DecoderTypeE", submission_ready_event_answer},  // 55
    {"_ZN2nn5codec27SubmitAv1DecoderInputBufferEPNS0_14Av1DecoderTypeEPKvmNS_8TimeSpanEb", submit_answer},  // 56
    {"_ZN2nn5codec27SubmitAv1DecoderInputBufferEPmPNS0_14Av1DecoderTypeEPKvmNS_8TimeSpanEb", submit_out_answer},  // 57
    {"_ZN2nn5codec29AcquireAv1DecoderOutputBufferEPjPNS_2gs16NativeSyncHandleEPNS0_14Av1DecoderTypeE", acquire_answer},  // 58
    {"_ZN2nn5codec29ReleaseAv1DecoderOutputBufferEPNS0_14Av1DecoderTypeEjNS_2gs16NativeSyncHandleE", release_answer},  // 59
    {"_ZN2nn5codec35GetAv1DecoderOutputBufferPropertiesEPtS1_S1_S1_PNS_8TimeSpanEPbPNS0_14Av1DecoderTypeEj", properties_answer},  // 60
    {"_ZN2nn5codec21InitializeH264DecoderEPNS0_15H264DecoderTypeEPvmmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatEPKvm", unavailable_answer},  // 61
    {"_ZN2nn5codec21InitializeH264DecoderEPNS0_15H264DecoderTypeEmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatEPKvm", unavailable_answer},  // 62
    {"_ZN2nn5codec20InitializeAv1DecoderEPNS0_14Av1DecoderTypeEPvmmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", unavailable_answer},  // 63
    {"_ZN2nn5codec20InitializeAv1DecoderEPNS0_14Av1DecoderTypeEmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", unavailable_answer},  // 64
    {"_ZN2nn6syncpt3sdk20CreateSyncPointEventEPNS1_18SyncPointEventTypeE", create_sync_point_event_answer},  // 65
    {"_ZN2nn6syncpt3sdk21DestroySyncPointEventEPNS1_18SyncPointEventTypeE", destroy_sync_point_event_answer},  // 66
    {"_ZN2nn6syncpt3sdk20CancelSyncPointEventEPNS1_18SyncPointEventTypeE", cancel_sync_point_event_answer},  // 67
    {"_ZN2nn6syncpt3sdk21RequestSyncPointEventEPNS1_18SyncPointEventTypeERKNS1_15SyncPointHandleE", request_sync_point_event_answer},  // 68
    {"_ZN2nn6syncpt3sdk25InitializeMultiWaitHolderEPNS_2os19MultiWaitHolderTypeEPNS1_18SyncPointEventTypeE", sync_point_multi_wait_holder_answer},  // 69
    {"_ZN2nn6syncpt3sdk21TryWaitSyncPointEventEPKNS1_18SyncPointEventTypeE", try_wait_sync_point_event_answer},  // 70
    {"_ZN2nn2gs17TryWaitNativeSyncERKNS0_16NativeSyncHandleE", try_wait_native_sync_answer},  // 71
};
static_assert(std::size(kBindings) == 71);

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool install_once() {
  auto& s = codec_state();
  const GameProfile* profile = active_profile();
  if (!profile || profile->console_model != 1) return false;
  const bool qvr = profile->key && std::strcmp(profile->key, "qvr") == 0;
  const std::string mode = lowered(config::get_string("media", "video_decoder", qvr ? "off" : "library"));
  if (mode == "off") {
    log::message(log::kInfo, kTag,
                 "[media] video_decoder = off: nn::codec video decoders are not on the host (movies are left out)");
    return false;
  }
  s.settings.log = config::get_bool("media", "video_decoder_log", false);
  s.settings.threads = decoder_thread_setting(std::thread::hardware_concurrency());
  s.settings.hwdec = config::get_bool("media", "hwdec", true);
  s.settings.pts_shift_ns = config::get_int("media", "movie_pts_shift_ms", 0) * 1'000'000;
  s.settings.pts_wallclock = config::get_bool("media", "movie_pts_wallclock", false);
  InstallPlayerTrace();
  for (const Binding& b : kBindings) {
    dispatch::register_hle(b.name, b.fn);
    loader::add_override(b.name);
  }
  kernel::MediaSignalHooks hooks;
  hooks.decoder_active = &decoder_active;
  kernel::set_media_signal_hooks(hooks);
  s.installed.store(true);
  log::message(log::kInfo, kTag,
               "nn::codec VP9/VP8 (libvpx %s) and AV1 (dav1d %s) decoders on the host (%d threads): %zu imports routed",
               vpx_codec_version_str(), dav1d_version(), s.settings.threads, std::size(kBindings));
  if (config::get_bool("media", "movie_trace", true)) {
    std::size_t count = 0;
    const TraceBinding* trace = extractor_trace_bindings(&count);
    for (std::size_t i = 0; i < count; ++i) {
      dispatch::register_hle(trace[i].name, trace[i].fn);
      loader::add_override(trace[i].name);
    }
    log::message(log::kInfo, kTag, "[media] movie_trace: %zu nn::movie extractor calls logged (rate-limited)", count);
  }
  return s.installed.load();
}

}  // namespace

std::size_t codec_binding_count() { return std::size(kBindings); }
const char* codec_binding_name(std::size_t i) { return i < std::size(kBindings) ? kBindings[i].name : nullptr; }

bool codec_hooks_installed() { return codec_state().installed.load(); }

}  // namespace vexa::media

bool install_codec_hooks() {
  static std::once_flag once;
  static bool result = false;
  std::call_once(once, [] { result = vexa::media::install_once(); });
  return result;
}
