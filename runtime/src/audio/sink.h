#pragma once
// The process-wide host audio sink.

#include <string>

namespace vexa::audio {
// One line on the sink for the end-of-run summary ("no audio sink" before one exists).
std::string sink_summary();
}  // namespace vexa::audio
