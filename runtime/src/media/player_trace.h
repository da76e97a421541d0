#pragma once
// Tracing of the game's movie player and its stall watchdog.

namespace vexa::media {
// Installs the player trace once; later calls do nothing.
void InstallPlayerTrace();
// A host video decoder was created / reached the end of its stream.
void trace_stream_started();
void trace_stream_ended();
}  // namespace vexa::media
