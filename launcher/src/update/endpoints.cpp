#include "update/endpoints.h"

#include <cstdlib>

#include "text/text.h"
#include "update/downloads.h"

namespace tsr_launcher::update {

namespace {

std::string setting(const char* variable, const char* fallback) {
  const char* v = std::getenv(variable);
  if (v && *v && text::is_valid_utf8(v)) return v;
  return fallback;
}

}  // namespace

Endpoints endpoints() {
  return {setting("TSR_LAUNCHER_RELEASE_API", "https://api.github.com"),
          setting("TSR_LAUNCHER_RELEASE_REPO", "tarnwick/tsr-ns2-recomp"),
          setting("TSR_LAUNCHER_SDK_SITE", "https://github.com"),
          setting("TSR_LAUNCHER_SDK_RAW", "https://raw.githubusercontent.com")};
}

std::string allowed_scheme(const std::string& base) {
  const std::string scheme = downloads::url_scheme(base);
  if (scheme == "https") return scheme;
  if (scheme != "http") return {};
  const std::string rest = base.substr(base.find("://") + 3);
  for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
    const std::string h(host);
    if (rest.compare(0, h.size(), h) == 0 && (rest.size() == h.size() || rest[h.size()] == ':' || rest[h.size()] == '/'))
      return scheme;
  }
  return {};
}

}  // namespace tsr_launcher::update
