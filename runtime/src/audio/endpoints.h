#pragma once
// The host's audio output devices: what the sound-producing sink chooses
// from and what the settings overlay shows.

#include <string>
#include <vector>

namespace vexa::audio {

struct AudioEndpoint {
  std::string id;    // the name the host's audio layer opens the device by
  std::string name;  // friendly name; empty when it cannot be read
  bool is_default = false;
};

// The active output devices in the host's order; empty when the host has no
// audio layer or it fails. Any thread.
std::vector<AudioEndpoint> audio_endpoints_list();

// The endpoint `[audio] device` names: -1 for the default device. An empty
// value or "default" in any case is the default; then an exact id; then the
// first friendly name that contains the value, ignoring ASCII case.
// `unmatched` is set when a value named no endpoint.
int choose_endpoint(const std::vector<AudioEndpoint>& endpoints, const std::string& value, bool* unmatched);

}  // namespace vexa::audio
