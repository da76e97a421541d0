// Stand-ins of the audio area: the SDK replacements only record that they
// were reached.
#include "audio/guest_replacements.h"
#include "standins/standin_controls.h"

void install_opus_replacements() { vexa::standin::note_call("install_opus_replacements"); }
void install_hwopus_replacements() { vexa::standin::note_call("install_hwopus_replacements"); }
void install_audio_out_replacements() { vexa::standin::note_call("install_audio_out_replacements"); }
