// The page's files, packed into the program at build time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tsr_launcher::assets {

struct Asset {
  const char* path;  // "/index.html", "/assets/channel.js" ...
  const char* mime;
  const unsigned char* data;
  std::size_t size;
};

extern const Asset kAssets[];
extern const std::size_t kAssetCount;

// "/" means "/index.html"; nothing for an unknown path.
const Asset* find(std::string_view path);

// The content policy of the page; `connect` lists where the page may open
// connections (the channel of the test shell), empty for none.
std::string content_security_policy(std::string_view connect);

}  // namespace tsr_launcher::assets
