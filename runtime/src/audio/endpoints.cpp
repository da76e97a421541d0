// The output device list from SDL's audio device queries.

#include "audio/endpoints.h"

#include "audio/sdl_api.h"

#include <algorithm>
#include <cctype>

namespace vexa::audio {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::vector<AudioEndpoint> audio_endpoints_list() {
  std::vector<AudioEndpoint> out;
  // Reference-counted by SDL: the window's and the sink's initialisations
  // are left as they are.
  const SdlAudioApi* sdl = sdl_audio_api();
  if (!sdl || sdl->InitSubSystem(SDL_INIT_AUDIO) != 0) return out;
  std::string default_name;
  char* name = nullptr;
  SDL_AudioSpec spec{};
  if (sdl->GetDefaultAudioInfo(&name, &spec, 0) == 0 && name) default_name = name;
  sdl->free(name);
  const int count = sdl->GetNumAudioDevices(0);
  for (int i = 0; i < count; ++i) {
    const char* device = sdl->GetAudioDeviceName(i, 0);
    if (!device) continue;
    AudioEndpoint endpoint;
    endpoint.id = device;
    endpoint.name = device;
    endpoint.is_default = !default_name.empty() && endpoint.id == default_name;
    out.push_back(std::move(endpoint));
  }
  sdl->QuitSubSystem(SDL_INIT_AUDIO);
  return out;
}

int choose_endpoint(const std::vector<AudioEndpoint>& endpoints, const std::string& value, bool* unmatched) {
  if (unmatched) *unmatched = false;
  if (value.empty() || lower(value) == "default") return -1;
  for (std::size_t i = 0; i < endpoints.size(); ++i)
    if (endpoints[i].id == value) return static_cast<int>(i);
  const std::string wanted = lower(value);
  for (std::size_t i = 0; i < endpoints.size(); ++i)
    if (lower(endpoints[i].name).find(wanted) != std::string::npos) return static_cast<int>(i);
  if (unmatched) *unmatched = true;
  return -1;
}

}  // namespace vexa::audio
