// Stand-ins of media playback not built yet: no movie plays unless a test
// says so; the player trace, the movie audio decoders and the hardware
// decoders do nothing (no NVDEC, no FFmpeg); the codec signals and the
// extractor trace answer without effect; wrapped extractor calls go to
// the guest's own functions.
#include <atomic>
#include <string>

#include "abi/dispatch.h"
#include "loader/module.h"
#include "media/codec_decoder.h"
#include "media/codec_diag.h"
#include "media/codec_signals.h"
#include "media/media_hooks.h"
#include "media/movie_audio.h"
#include "media/nvdec.h"
#include "media/player_trace.h"
#include "standins/standin_controls.h"

namespace vexa::standin {
namespace {
std::atomic<bool> g_movie{false};
}  // namespace
void set_movie_playing(bool playing) { g_movie = playing; }
}  // namespace vexa::standin

void install_movie_hooks() {}
void install_movie_decoder() {}

namespace vexa::media {
bool movie_playing() { return standin::g_movie.load(); }
bool movie_decoder_installed() { return false; }

void InstallPlayerTrace() {}
void trace_stream_started() {}
void trace_stream_ended() {}

void movie_audio_end_of_film() {}
void movie_audio_pump() {}

NvdecStream* nvdec_open(std::uint32_t, int, int, std::string* reason) {
  if (reason) *reason = "nvcuda.dll did not load";
  return nullptr;
}
bool nvdec_decode(NvdecStream*, const std::uint8_t*, std::uint32_t, std::int64_t, std::vector<NvdecPicture>&) {
  return false;
}
void nvdec_close(NvdecStream*) {}
int ffmpeg_hw_init() { return 0; }
FfmpegHwDecoder* ffmpeg_hw_open(std::uint32_t, std::string* reason) {
  if (reason) *reason = "built without FFmpeg";
  return nullptr;
}
const char* ffmpeg_hw_device_name() { return "none"; }
bool ffmpeg_hw_decode(FfmpegHwDecoder*, const std::uint8_t*, std::size_t, std::int64_t, std::vector<Picture>&) {
  return false;
}
void ffmpeg_hw_close(FfmpegHwDecoder*) {}

void after_codec_call(GuestContext*, Decoder&, bool) {}
void finalize_decoder_events(GuestContext*, Decoder&) {}
namespace {
std::uint64_t zero_answer(GuestContext* ctx) {
  ctx->x[0] = 0;
  return 0;
}
}  // namespace
std::uint64_t submission_ready_event_out_answer(GuestContext* ctx) { return zero_answer(ctx); }
std::uint64_t submission_ready_event_answer(GuestContext* ctx) { return zero_answer(ctx); }
std::uint64_t create_sync_point_event_answer(GuestContext* ctx) { return zero_answer(ctx); }
std::uint64_t destroy_sync_point_event_answer(GuestContext* ctx) { return zero_answer(ctx); }
std::uint64_t cancel_sync_point_event_answer(GuestContext* ctx) { return zero_answer(ctx); }
std::uint64_t request_sync_point_event_answer(GuestContext* ctx) { return zero_answer(ctx); }
std::uint64_t sync_point_multi_wait_holder_answer(GuestContext* ctx) { return zero_answer(ctx); }
std::uint64_t try_wait_sync_point_event_answer(GuestContext* ctx) { return zero_answer(ctx); }


void trace_codec_call(const char*, std::uint64_t, std::uint64_t, std::uint64_t) {}
void dump_decoders(const char*) {}
}  // namespace vexa::media

namespace vexa::standin {
namespace {
constexpr const char* kExtractorNames[] = {
    "_ZN2nn5movie14MediaExtractor10InitializeEPvmm",
    "_ZN2nn5movie14MediaExtractor20SetUpMediaSourceModeEv",
    "_ZN2nn5movie6detail18ExtractorUnwrapper19StreamSourceSetSizeEl",
    "_ZN2nn5movie14MediaExtractor21AppendMediaSourceDataEPKvm",
    "_ZN2nn5movie14MediaExtractor30GetMediaSourceModeSeekPositionEPl",
    "_ZN2nn5movie14MediaExtractor13GetTrackCountEPi",
    "_ZN2nn5movie14MediaExtractor18GetTrackPropertiesEPNS0_13MediaPropertyEi",
    "_ZNK2nn5movie13MediaProperty9GetStringEPciPKc",
};
std::atomic<std::uint64_t> g_extractor_targets[8];

// Calls the guest's own definition of an extractor function; 0 when the
// guest has none.

template <int I>
std::uint64_t extractor_passthrough(GuestContext* ctx) {
  std::uint64_t target = g_extractor_targets[I].load();
  if (!target) {
    target = loader::find_symbol(kExtractorNames[I]);
    g_extractor_targets[I].store(target);
  }
  if (!target) {
    ctx->x[0] = 0;
    return 0;
  }
  const std::uint64_t lr = ctx->x[30], current = ctx->current_function;
  dispatch::call(ctx, target);
  ctx->x[30] = lr;
  ctx->current_function = current;
  ctx->x[0] &= 0xFFFFFFFFu;
  return 0;
}

const media::TraceBinding kExtractorBindings[] = {
    {kExtractorNames[0], extractor_passthrough<0>}, {kExtractorNames[1], extractor_passthrough<1>},
    {kExtractorNames[2], extractor_passthrough<2>}, {kExtractorNames[3], extractor_passthrough<3>},
    {kExtractorNames[4], extractor_passthrough<4>}, {kExtractorNames[5], extractor_passthrough<5>},
    {kExtractorNames[6], extractor_passthrough<6>}, {kExtractorNames[7], extractor_passthrough<7>},
};
}  // namespace
}  // namespace vexa::standin

namespace vexa::media {
const TraceBinding* extractor_trace_bindings(std::size_t* count) {
  if (count) *count = std::size(standin::kExtractorBindings);
  return standin::kExtractorBindings;
}
}  // namespace vexa::media
