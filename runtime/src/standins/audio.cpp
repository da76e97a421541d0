// Stand-ins of the audio area: no sink yet; the SDK replacements only record
// that they were reached.
#include "audio/guest_replacements.h"
#include "audio/sink.h"
#include "standins/standin_controls.h"

namespace vexa::audio {
std::string sink_summary() { return "no audio sink"; }
}  // namespace vexa::audio

void install_opus_replacements() { vexa::standin::note_call("install_opus_replacements"); }
void install_hwopus_replacements() { vexa::standin::note_call("install_hwopus_replacements"); }
void install_audio_out_replacements() { vexa::standin::note_call("install_audio_out_replacements"); }
