#include "shell/assets.h"

#include <string>

namespace tsr_launcher::assets {

const Asset* find(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (std::size_t i = 0; i < kAssetCount; ++i)
    if (path == kAssets[i].path) return &kAssets[i];
  return nullptr;
}

std::string content_security_policy(std::string_view connect) {
  std::string csp =
      "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "media-src 'self'; font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
      "connect-src ";
  csp += connect.empty() ? std::string("'none'") : std::string(connect);
  return csp;
}

}  // namespace tsr_launcher::assets
