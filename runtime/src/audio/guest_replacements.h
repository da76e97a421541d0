#pragma once
// Host replacements of the guest SDK's audio functions, bound by symbol name.

void install_opus_replacements();
void install_hwopus_replacements();
void install_audio_out_replacements();
