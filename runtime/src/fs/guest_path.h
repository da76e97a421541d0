#pragma once
// Guest paths as the file-system commands receive them: zero-terminated
// bytes in an IPC buffer. Every path is checked and brought to one form
// ("/" or "/a/b") before the host sees it.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexa::services::fs {

// Longest path the console accepts, without its zero byte.
inline constexpr std::size_t kMaxGuestPath = 768;

// `length` is how many bytes may be read (callers pass min(buffer size,
// 769)). On failure `out` is empty, `result` holds 0x2EE202 or 0x2EE602 and
// false is returned; on success `result` is left untouched.
bool NormalizeGuestPath(const std::uint8_t* bytes, std::size_t length, std::string& out, std::uint32_t& result);

}  // namespace vexa::services::fs
