// Stand-ins of the audio area: no output library yet.
#include "audio/xaudio2_sink.h"

namespace vexa::audio {
// No output library: the sink factory falls back to the null sink.
std::shared_ptr<AudioSink> load_xaudio2() { return nullptr; }
}  // namespace vexa::audio
