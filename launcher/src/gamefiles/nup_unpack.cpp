#include "gamefiles/nup_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gamefiles/unique_fd.h"

namespace tsr_launcher::nup {
namespace {


std::string hex_upper(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(v));
  return buf;
}

std::string escaped(std::string_view name) {
  std::string out = "\"";
  for (unsigned char c : name) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::optional<std::string> check_name(std::string_view name) {
  if (is_unsafe_name(name)) return "The .nup contains an unsafe file name: " + escaped(name);
  return std::nullopt;
}

// A target file written through its own 1 MiB buffer.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }
  bool write(const char* p, std::size_t n) {
    while (n > 0) {
      const std::size_t take = std::min(n, kBufferSize - buffer_.size());
      buffer_.insert(buffer_.end(), p, p + take);
      p += take;
      n -= take;
      if (buffer_.size() == kBufferSize && !flush()) return false;
    }
    return true;
  }
  bool flush() {
    std::size_t at = 0;
    while (at < buffer_.size()) {
      ssize_t w = ::write(fd_, buffer_.data() + at, buffer_.size() - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      at += static_cast<std::size_t>(w);
    }
    buffer_.clear();
    return true;
  }

 private:
  int fd_;
  std::vector<char> buffer_;
};

// The next buffered bytes of the package, at most `want`; refills the buffer
// from the file when it is empty. Empty with an error text on failure.
std::optional<std::string> next_chunk(UnpackContext& ctx, std::uint64_t want, const char*& p, std::size_t& n) {
  if (ctx.buffer_pos == ctx.buffer_fill) {
    ctx.buffer.resize(kBufferSize);
    ssize_t got;
    do {
      got = ::pread(ctx.fd, ctx.buffer.data(), kBufferSize, static_cast<off_t>(ctx.file_pos));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return sys_error(errno);
    if (got == 0) return std::string("unexpected end of file");
    ctx.buffer_pos = 0;
    ctx.buffer_fill = static_cast<std::size_t>(got);
    ctx.file_pos += static_cast<std::uint64_t>(got);
  }
  n = static_cast<std::size_t>(std::min<std::uint64_t>(want, ctx.buffer_fill - ctx.buffer_pos));
  p = ctx.buffer.data() + ctx.buffer_pos;
  ctx.buffer_pos += n;
  return std::nullopt;
}

struct ZstdStream {
  ZSTD_DStream* s = ZSTD_createDStream();
  ~ZstdStream() { ZSTD_freeDStream(s); }
};

// Writes one file's bytes; the count of bytes written, which stops just past
// `size` so a stream that inflates without end writes at most size + 1.
std::variant<std::uint64_t, std::string> unpack_data(UnpackContext& ctx, const File& f, Writer& out,
                                                     const std::string& target) {
  const auto write_error = [&] { return "cannot write " + target + ": " + sys_error(errno); };
  std::uint64_t remaining = f.stored_size, written = 0;
  if (f.compression == 0) {
    while (remaining > 0 && written <= f.size) {
      const char* p;
      std::size_t n;
      if (auto err = next_chunk(ctx, remaining, p, n)) return *err;
      remaining -= n;
      const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(n, f.size + 1 - written));
      if (!out.write(p, keep)) return write_error();
      written += keep;
    }
    return written;
  }
  ZstdStream z;
  if (!z.s) return std::string("zstd: cannot allocate the decoder");
  const std::size_t init = ZSTD_initDStream(z.s);
  if (ZSTD_isError(init)) return std::string(ZSTD_getErrorName(init));
  std::vector<char> decoded(kBufferSize);
  ZSTD_inBuffer in{nullptr, 0, 0};
  for (;;) {
    if (in.pos == in.size && remaining > 0) {
      const char* p;
      std::size_t n;
      if (auto err = next_chunk(ctx, remaining, p, n)) return f.name + " could not be decompressed: " + *err;
      remaining -= n;
      in = {p, n, 0};
    }
    const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, f.size + 1 - written));
    ZSTD_outBuffer o{decoded.data(), cap, 0};
    const std::size_t r = ZSTD_decompressStream(z.s, &o, &in);
    if (ZSTD_isError(r)) return f.name + " could not be decompressed: " + ZSTD_getErrorName(r);
    if (!out.write(decoded.data(), o.pos)) return f.name + " could not be decompressed: " + sys_error(errno);
    written += o.pos;
    if (written > f.size) return written;
    if (in.pos == in.size && remaining == 0 && o.pos < cap) {
      if (r != 0) return f.name + " could not be decompressed: the stream ends early";
      return written;
    }
  }
}

std::optional<std::string> extract_file(UnpackContext& ctx, const File& f, const fs::path& target_path) {
  if (ctx.cancel && ctx.cancel()) return std::string("cancelled");
  if (ctx.progress) ctx.progress(ctx.done, ctx.total, f.name);
  const std::string target = target_path.string();
  // Never through a link: the folder was made fresh, so a link here was
  // planted.
  UniqueFd fd(::open(target_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.fd < 0) return "cannot write " + target + ": " + sys_error(errno);
  Writer out(fd.fd);
  if (f.size != 0) {
    if (f.data_offset > ctx.index->file_length || f.stored_size > ctx.index->file_length - f.data_offset)
      return f.name + " points outside the .nup file.";
    ctx.file_pos = f.data_offset;
    ctx.buffer_pos = ctx.buffer_fill = 0;
    if (f.compression > 1)
      return f.name + " uses an unknown compression (" + std::to_string(f.compression) + ").";
    auto written = unpack_data(ctx, f, out, target);
    if (auto* err = std::get_if<std::string>(&written)) return *err;
    if (std::get<std::uint64_t>(written) != f.size) return f.name + " has the wrong size after unpacking.";
  }
  if (!out.flush()) return "cannot write " + target + ": " + sys_error(errno);
  ctx.done += f.size;
  return std::nullopt;
}

}  // namespace

std::string fingerprint(const Index& index) {
  std::string s;
  for (std::uint8_t b : index.package_id) {
    s += "0123456789abcdef"[b >> 4];
    s += "0123456789abcdef"[b & 15];
  }
  s += ":" + std::to_string(index.file_length);
  if (std::any_of(index.titles.begin(), index.titles.end(), [](const Title& t) { return t.kind == 2; }))
    s += ":dlc";
  return s;
}

std::variant<Content, std::string> list_nup_content(const Index& index, const fs::path& root) {
  Content c;
  c.fingerprint = fingerprint(index);
  if (std::none_of(index.titles.begin(), index.titles.end(), [](const Title& t) { return t.kind <= 1; }))
    return std::string("This .nup has no base game or update in it.");
  const Title* exefs_base = nullptr;
  const Title* romfs_base = nullptr;
  for (const Title& t : index.titles) {
    if (t.kind != 0) continue;
    if (!exefs_base || (t.title_id & 0xF) >= (exefs_base->title_id & 0xF)) exefs_base = &t;
    if (!romfs_base || (t.title_id & 0xF) < (romfs_base->title_id & 0xF)) romfs_base = &t;
  }
  if (std::any_of(index.titles.begin(), index.titles.end(),
                  [](const Title& t) { return t.kind == 1 && t.romfs_folder != kNoFolder; }))
    romfs_base = nullptr;
  const std::uint64_t folders = index.folders.size();
  for (const Title& t : index.titles) {
    fs::path dest;
    if (t.kind == 0)
      dest = root / "base";
    else if (t.kind == 1)
      dest = root / "updates" / std::to_string(t.version);
    else if (t.kind == 2)
      dest = root / "dlc" / hex_upper(t.title_id);
    else
      continue;
    if (t.root_folder >= folders) return std::string(kTreeInvalid);
    const bool want_exefs = t.kind != 0 || &t == exefs_base;
    const bool want_romfs = t.kind != 0 || &t == romfs_base;
    for (auto [folder, wanted, sub] : {std::tuple{t.exefs_folder, want_exefs, "exefs"},
                                       std::tuple{t.romfs_folder, want_romfs, "romfs"}}) {
      if (folder == kNoFolder || !wanted) continue;
      if (folder >= folders) return std::string(kTreeInvalid);
      c.entries.push_back({dest / sub, folder});
    }
  }
  return c;
}

std::optional<std::string> extract_nup_files(UnpackContext& ctx, std::uint32_t folder, const fs::path& destination,
                                             std::uint32_t depth) {
  const Index& index = *ctx.index;
  if (depth > kMaxDepth) return std::string("The .nup folder tree is too deep.");
  if (folder >= index.folders.size()) return std::string("The .nup refers to a folder that does not exist.");
  if (ctx.extracted.size() != index.folders.size()) ctx.extracted.assign(index.folders.size(), false);
  if (ctx.extracted[folder]) return std::string(kTreeInvalid);
  ctx.extracted[folder] = true;
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return "cannot create " + destination.string() + ": " + ec.message();
  if (fs::is_symlink(destination, ec)) return "cannot create " + destination.string() + ": it is a link";

  const Folder& f = index.folders[folder];
  const std::uint64_t folders = index.folders.size();
  for (std::uint32_t i = f.first, end = listing_end(f); i < end; ++i) {
    if (i >= index.listing.size()) return std::string("The .nup folder listing is out of bounds.");
    const std::uint64_t e = index.listing[i];
    if (e < folders) {
      const std::string& name = index.folders[e].name;
      if (auto bad = check_name(name)) return bad;
      if (auto err = extract_nup_files(ctx, static_cast<std::uint32_t>(e), destination / name, depth + 1))
        return err;
      continue;
    }
    if (e - folders >= index.files.size()) return std::string("The .nup refers to a file that does not exist.");
    const File& file = index.files[e - folders];
    if (auto bad = check_name(file.name)) return bad;
    if (auto err = extract_file(ctx, file, destination / file.name)) return err;
  }
  return std::nullopt;
}

bool should_emit_progress(ProgressThrottle& throttle, std::uint64_t done, std::uint64_t total) {
  if (total != 0 && done != total && done - throttle.last < total / 100) return false;
  throttle.last = done;
  return true;
}

}  // namespace tsr_launcher::nup
