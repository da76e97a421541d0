#pragma once
// Start-up's driver of the NVN back end's shader preparation: the options,
// the worker thread, the progress in the window title and the log, and
// cancellation by closing the window.

#include <string>

// Interactive: runs on a worker while this thread keeps the window alive and
// shows the progress in its title; otherwise runs on this thread and also
// reports on standard error. True on success or when there was nothing to do.
// `cancelled` (may be null) tells whether the window was closed meanwhile.
bool run_shader_prepare(bool interactive, bool force, const std::string& programs, bool* cancelled);
