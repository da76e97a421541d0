// Stand-ins of the audio area: no output library yet; the SDK replacements
// only record that they were reached.
#include "audio/guest_replacements.h"
#include "audio/xaudio2_sink.h"
#include "standins/standin_controls.h"

namespace vexa::audio {
// No output library: the sink factory falls back to the null sink.
std::shared_ptr<AudioSink> load_xaudio2() { return nullptr; }
}  // namespace vexa::audio

void install_opus_replacements() { vexa::standin::note_call("install_opus_replacements"); }
void install_hwopus_replacements() { vexa::standin::note_call("install_hwopus_replacements"); }
void install_audio_out_replacements() { vexa::standin::note_call("install_audio_out_replacements"); }
