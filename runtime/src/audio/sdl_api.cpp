#include "audio/sdl_api.h"

#include <dlfcn.h>

namespace vexa::audio {
namespace {

template <class F>
bool find(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

const SdlAudioApi* load() {
  // The same library the window layer runs on, when it is already loaded.
  void* library = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  static SdlAudioApi api;
  const bool ok = find(library, "SDL_InitSubSystem", api.InitSubSystem) &&
                  find(library, "SDL_QuitSubSystem", api.QuitSubSystem) && find(library, "SDL_GetError", api.GetError) &&
                  find(library, "SDL_OpenAudioDevice", api.OpenAudioDevice) &&
                  find(library, "SDL_CloseAudioDevice", api.CloseAudioDevice) &&
                  find(library, "SDL_PauseAudioDevice", api.PauseAudioDevice) &&
                  find(library, "SDL_GetNumAudioDevices", api.GetNumAudioDevices) &&
                  find(library, "SDL_GetAudioDeviceName", api.GetAudioDeviceName) &&
                  find(library, "SDL_GetDefaultAudioInfo", api.GetDefaultAudioInfo) &&
                  find(library, "SDL_free", api.free);
  return ok ? &api : nullptr;  // the library stays loaded either way
}

}  // namespace

const SdlAudioApi* sdl_audio_api() {
  static const SdlAudioApi* api = load();
  return api;
}

}  // namespace vexa::audio
