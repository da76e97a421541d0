#pragma once
// SDL's audio entry points, looked up at run time: the runtime links no
// audio library, and a host without SDL simply has no sound-producing sink.

#include <SDL.h>

namespace vexa::audio {

struct SdlAudioApi {
  decltype(&SDL_InitSubSystem) InitSubSystem;
  decltype(&SDL_QuitSubSystem) QuitSubSystem;
  decltype(&SDL_GetError) GetError;
  decltype(&SDL_OpenAudioDevice) OpenAudioDevice;
  decltype(&SDL_CloseAudioDevice) CloseAudioDevice;
  decltype(&SDL_PauseAudioDevice) PauseAudioDevice;
  decltype(&SDL_GetNumAudioDevices) GetNumAudioDevices;
  decltype(&SDL_GetAudioDeviceName) GetAudioDeviceName;
  decltype(&SDL_GetDefaultAudioInfo) GetDefaultAudioInfo;
  decltype(&SDL_free) free;
};

// Loaded once per process and kept; null when the library or one of the
// entry points is missing.
const SdlAudioApi* sdl_audio_api();

}  // namespace vexa::audio
