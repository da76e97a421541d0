#pragma once
// The sound-producing host sink.

#include <memory>

#include "audio/sink.h"

namespace vexa::audio {

// A new, closed output sink, or empty when no output library is available.
std::shared_ptr<AudioSink> load_xaudio2();

}  // namespace vexa::audio
