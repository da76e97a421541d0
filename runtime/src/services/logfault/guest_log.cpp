// The game's log packets, reassembled into one runtime log line per message.
#include <cstring>
#include <limits>

#include "config/log.h"
#include "services/logfault/logfault.h"

namespace vexa::services {

namespace {

constexpr const char* kTag = "guestlog";
constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kMaxText = 5000;

enum ChunkKey : std::uint64_t {
  kText = 2,
  kLine = 3,
  kFile = 4,
  kFunction = 5,
  kModule = 6,
  kThreadName = 7,
  kDropped = 8,
};

bool read_leb128(const std::uint8_t* p, std::size_t size, std::size_t& at, std::uint64_t& value) {
  value = 0;
  for (unsigned shift = 0; at < size; shift += 7) {
    const std::uint8_t b = p[at++];
    if (shift >= 64 || (shift == 63 && (b & 0x7F) > 1)) return false;
    value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

std::uint64_t little_endian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n && i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

void start_message(LoggerState& s, std::uint8_t severity) {
  s.in_progress = true;
  s.severity = severity;
  s.text.clear();
  s.file.clear();
  s.function.clear();
  s.module.clear();
  s.thread.clear();
  s.has_line = false;
  s.line = 0;
  s.dropped = 0;
}

std::string clean(const std::string& value) {
  std::string out = printable_text(value);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

void write_message(LoggerState& s) {
  const std::string module = clean(s.module), file = clean(s.file), function = clean(s.function),
                    text = clean(s.text), thread = clean(s.thread);
  std::string line;
  if (!module.empty()) line += "[" + module + "] ";
  std::string location = file;
  if (s.has_line) location = file.empty() ? "line " + std::to_string(s.line) : location + ":" + std::to_string(s.line);
  if (!location.empty()) {
    line += location;
    if (!function.empty()) line += " " + function;
    line += ": ";
  } else if (!function.empty()) {
    line += function + ": ";
  }
  line += text;
  std::string extra;
  if (!thread.empty()) extra = "thread " + thread;
  if (s.dropped != 0) {
    if (!extra.empty()) extra += ", ";
    extra += std::to_string(s.dropped) + " packets dropped";
  }
  if (!extra.empty()) line += " (" + extra + ")";
  if (line.empty()) {
    log::message(log::kDebug, kTag, "empty message from the guest, nothing written");
    return;
  }
  const int level = s.severity == 0 ? log::kTrace : s.severity == 1 ? log::kInfo : s.severity == 2 ? log::kWarn : log::kError;
  log::message(level, kTag, "%s", line.c_str());
}

}  // namespace

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b == '\r')
      out += "\\r";
    else if (b == '\n')
      out += "\\n";
    else if (b == '\t' || b >= 0x20)
      out.push_back(c);
    else
      out.push_back('.');
  }
  return out;
}

void handle_log_packet(LoggerState& s, const std::uint8_t* p, std::size_t size) {
  std::lock_guard lock(s.mutex);
  if (size < kHeaderSize) {
    log::message(log::kWarn, kTag, "log packet of %zu bytes is shorter than its 0x18-byte header, dropped", size);
    return;
  }
  const std::uint8_t flags = p[16];
  const std::uint8_t severity = p[18];
  const std::size_t expected = kHeaderSize + static_cast<std::size_t>(little_endian(p + 20, 4));
  if (size != expected) {
    log::message(log::kWarn, kTag, "log packet size mismatch (buffer 0x%zx, header says 0x%zx), dropped", size, expected);
    return;
  }
  const bool head = (flags & 1) != 0, tail = (flags & 2) != 0;
  if (head) {
    if (s.in_progress)
      log::message(log::kWarn, kTag, "a new message started before the previous one was completed; %zu bytes dropped",
                   s.text.size());
    start_message(s, severity);
  } else if (!s.in_progress) {
    log::message(log::kWarn, kTag, "continuation packet without a head packet; it starts a message");
    start_message(s, severity);
  }
  std::size_t at = kHeaderSize;
  while (at < size) {
    std::uint64_t key = 0, length = 0;
    const std::size_t chunk_start = at;
    if (!read_leb128(p, size, at, key) || !read_leb128(p, size, at, length) || length > size - at) {
      log::message(log::kWarn, kTag, "malformed log chunk (%zu bytes left in the packet), rest of the packet ignored",
                   size - chunk_start);
      break;
    }
    const auto* data = p + at;
    const auto n = static_cast<std::size_t>(length);
    at += n;
    switch (key) {
      case kText:
        // Only what can still be written is kept; the cut below happens anyway.
        s.text.append(reinterpret_cast<const char*>(data), std::min(n, kMaxText + 1));
        break;
      case kLine:
        s.line = little_endian(data, n);
        s.has_line = true;
        break;
      case kFile: s.file.assign(reinterpret_cast<const char*>(data), n); break;
      case kFunction: s.function.assign(reinterpret_cast<const char*>(data), n); break;
      case kModule: s.module.assign(reinterpret_cast<const char*>(data), n); break;
      case kThreadName: s.thread.assign(reinterpret_cast<const char*>(data), n); break;
      case kDropped: s.dropped = little_endian(data, n); break;
      default: break;
    }
    if (s.text.size() > kMaxText) s.text.resize(kMaxText);
  }
  if (s.text.size() >= kMaxText) {
    s.text.resize(kMaxText);
  } else if (!tail) {
    return;
  }
  write_message(s);
  s.in_progress = false;
}

}  // namespace vexa::services
