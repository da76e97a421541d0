#pragma once
// What the guest waits on around the codec decoders: the submission-ready
// event, the output-buffer fences (sync points, native sync) and the pass
// that signals them on guest threads.

#include <cstdint>

#include "plexon/ctx.h"

namespace vexa::media {

struct Decoder;

// After Start, an accepted Submit, Flush and Acquire: owed signals of this
// decoder go out on the calling guest thread.
void after_codec_call(GuestContext* ctx, Decoder& decoder, bool deliver_fences);
// A decoder leaves the registry: every fence armed on it is delivered and its
// submission-ready event is destroyed.
void finalize_decoder_events(GuestContext* ctx, Decoder& decoder);

// Whether the buffer a native sync handle names has been filled under its
// generation; handles that name no live decoder buffer are reached.
bool native_sync_reached(std::uint64_t a, std::uint64_t b);

// Host answers of the guest functions (bound by name).
std::uint64_t submission_ready_event_out_answer(GuestContext* ctx);
std::uint64_t submission_ready_event_answer(GuestContext* ctx);
std::uint64_t create_sync_point_event_answer(GuestContext* ctx);
std::uint64_t destroy_sync_point_event_answer(GuestContext* ctx);
std::uint64_t cancel_sync_point_event_answer(GuestContext* ctx);
std::uint64_t request_sync_point_event_answer(GuestContext* ctx);
std::uint64_t sync_point_multi_wait_holder_answer(GuestContext* ctx);
std::uint64_t try_wait_sync_point_event_answer(GuestContext* ctx);
std::uint64_t try_wait_native_sync_answer(GuestContext* ctx);

}  // namespace vexa::media
