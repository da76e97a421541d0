#include "fs/guest_path.h"

#include <cstring>
#include <string_view>

#include "fs/fs_results.h"

namespace vexa::services::fs {

namespace {

bool forbidden(unsigned char c) {
  if (c < 0x20) return true;
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool NormalizeGuestPath(const std::uint8_t* bytes, std::size_t length, std::string& out, std::uint32_t& result) {
  out.clear();
  if (!bytes) {
    result = kResultInvalidPath;
    return false;
  }
  const void* zero = length ? std::memchr(bytes, 0, length) : nullptr;
  if (!zero) {
    result = kResultPathTooLong;
    return false;
  }
  const std::size_t n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - bytes);
  if (n > kMaxGuestPath) {
    result = kResultPathTooLong;
    return false;
  }
  const std::string_view path(reinterpret_cast<const char*>(bytes), n);
  if (path.empty() || path[0] != '/') {
    result = kResultInvalidPath;
    return false;
  }
  std::string normal;
  normal.reserve(n);
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    bool bad = name == "." || name == "..";
    for (char c : name) bad = bad || forbidden(static_cast<unsigned char>(c));
    if (bad) {
      result = kResultInvalidPath;
      return false;
    }
    normal += '/';
    normal += name;
  }
  out = normal.empty() ? std::string("/") : std::move(normal);
  return true;
}

}  // namespace vexa::services::fs
