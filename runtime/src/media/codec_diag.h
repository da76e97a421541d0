#pragma once
// Diagnostics of the codec decoders: errors, the call trace, the decoder
// dump and the trace wrappers of the game's movie extractor.

#include <cstddef>
#include <cstdint>
#include <string>

#include "abi/dispatch.h"

namespace vexa::media {

// Counts an error; the first one of the process is kept and logged.
void report_codec_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The first error's text, empty while there was none.
std::string first_codec_error();
// The periodic stats line: at most one per 5 s, none while nothing changed.
void codec_stats_tick();

// One traced codec call ("register_buffer", "acquire", ...) and its values.
void trace_codec_call(const char* name, std::uint64_t a, std::uint64_t b, std::uint64_t c);
// Logs every live decoder and armed fence under `label`.
void dump_decoders(const char* label);

struct TraceBinding {
  const char* name;  // mangled guest name
  dispatch::HostFunction fn;
};
// The movie extractor functions wrapped for tracing (bound when
// `[media] movie_trace` is on).
const TraceBinding* extractor_trace_bindings(std::size_t* count);

}  // namespace vexa::media
