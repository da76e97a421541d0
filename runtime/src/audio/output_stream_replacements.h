#pragma once
// The output-stream replacements' own host sink.

#include <memory>

#include "audio/sink.h"

namespace vexa::audio {

// Tests put a sink of their own in place of the one the next open would
// choose; null lets the next open choose again.
void set_output_stream_sink_for_test(std::shared_ptr<AudioSink> sink);

}  // namespace vexa::audio
