#pragma once
// Temp folders, host file helpers and one-command calls for the file-system
// tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "config/log.h"
#include "ipc/service.h"
#include "ipc/session.h"

namespace vexa::services::fs::test {

namespace stdfs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "vexa-fs-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }
  std::string str(const std::string& name) const { return (path_ / name).string(); }

 private:
  stdfs::path path_;
};

inline std::string read_all(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_all(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sorted relative names of everything below `dir` ("a/", "a/b" ...).
inline std::vector<std::string> tree(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().lexically_relative(dir).generic_string() + (it->is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

// Collects the runtime log's lines while alive.
class LogCapture {
 public:
  explicit LogCapture(int level = log::kDebug) {
    log::Options o;
    o.path = "";
    o.level = level;
    o.echo_stderr = false;
    log::init(o);
    log::set_sink(&LogCapture::sink, this);
  }
  ~LogCapture() { log::set_sink(nullptr, nullptr); }
  std::vector<std::string> lines(const std::string& needle) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  static void sink(int, const char* line, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One command with host buffers, as the dispatcher sends it after decoding.
struct Call {
  std::vector<std::uint8_t> input;
  std::vector<std::string> paths;  // kept alive for the A buffers
  ipc::Request request;
  ipc::Response response;
  std::uint32_t result = 0;

  Call() { paths.reserve(4); }
  Call& in_u32(std::uint32_t v) { return in_bytes(&v, 4); }
  Call& in_u64(std::uint64_t v) { return in_bytes(&v, 8); }
  Call& in_bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    input.insert(input.end(), b, b + n);
    return *this;
  }
  Call& path(const std::string& p) {
    paths.push_back(p);
    request.a_buffers.push_back({reinterpret_cast<std::uint64_t>(paths.back().c_str()), paths.back().size() + 1});
    return *this;
  }
  Call& x_path(const std::string& p) {
    paths.push_back(p);
    request.x_buffers.push_back({reinterpret_cast<std::uint64_t>(paths.back().c_str()), paths.back().size() + 1});
    return *this;
  }
  Call& out(std::vector<std::uint8_t>& buffer) {
    request.b_buffers.push_back({reinterpret_cast<std::uint64_t>(buffer.data()), buffer.size()});
    return *this;
  }
  Call& source(const void* data, std::uint64_t size) {
    request.a_buffers.push_back({reinterpret_cast<std::uint64_t>(data), size});
    return *this;
  }
  Call& object(std::shared_ptr<ipc::Service> s) {
    request.objects.push_back(std::move(s));
    return *this;
  }
  Call& run(ipc::Service& service, std::uint32_t command) {
    request.command = command;
    request.data = input.data();
    request.size = input.size();
    result = ipc::dispatch_command(service, request, response);
    return *this;
  }
  std::uint64_t u64(std::size_t at) const {
    std::uint64_t v = 0;
    if (at + 8 <= response.data.size()) std::memcpy(&v, response.data.data() + at, 8);
    return v;
  }
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v = 0;
    if (at + 4 <= response.data.size()) std::memcpy(&v, response.data.data() + at, 4);
    return v;
  }
};

}  // namespace vexa::services::fs::test

