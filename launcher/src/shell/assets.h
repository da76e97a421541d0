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

// Where the window serves the page from.
inline constexpr std::string_view kPageOrigin = "tsr://app";

// Whether a (normalised) address is one of the window's own pages: scheme
// tsr, host app, nothing else before the path.
bool is_own_page(std::string_view uri);

// An address as one bounded line for a log message.
std::string loggable(std::string_view text);

}  // namespace tsr_launcher::assets
