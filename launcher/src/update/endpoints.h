// Where the launcher downloads from: build-time defaults, each overridden by
// an environment variable, and the one scheme each may use.
#pragma once

#include <string>

namespace tsr_launcher::update {

struct Endpoints {
  std::string release_api;   // TSR_LAUNCHER_RELEASE_API
  std::string release_repo;  // TSR_LAUNCHER_RELEASE_REPO, owner/name
  std::string sdk_site;      // TSR_LAUNCHER_SDK_SITE
  std::string sdk_raw;       // TSR_LAUNCHER_SDK_RAW
};

Endpoints endpoints();

// "https" for an https address; "http" only for an address on the loopback
// interface (the test fixtures); empty for anything else, which is refused.
std::string allowed_scheme(const std::string& base);

}  // namespace tsr_launcher::update
