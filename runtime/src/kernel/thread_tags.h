#pragma once
// A short text a guest thread carries between two parts of the runtime (the
// file system names the asset it just read; the NVN back end stores it with
// the texture that thread creates).

namespace vexa::kernel {

// Sets the calling guest thread's tag; null or empty removes it. Does
// nothing on a host thread that is no guest thread.
void set_thread_tag(const char* tag);

// The calling guest thread's tag, "" when it has none or the caller is no
// guest thread. The text stays valid until this thread reads again.
const char* current_thread_tag();

}  // namespace vexa::kernel
