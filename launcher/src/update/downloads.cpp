#include "update/downloads.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "app/state.h"
#include "text/text.h"

namespace tsr_launcher::downloads {

namespace {

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string progress_message(const Download& d, std::uint64_t so_far) {
  const std::uint64_t total = d.total ? d.total : d.expected_size;
  switch (d.kind) {
    case Kind::self_update:
      return "Downloading " + d.label + " (" + mib0(so_far) + " of " + mib0(total) + " MiB)";
    case Kind::streamline:
      return "Downloading NVIDIA Streamline " + d.label + " (" + mib0(so_far) + " of " + mib0(total) + " MiB)";
    case Kind::fsr:
      return "Downloading AMD FidelityFX (" + std::to_string(d.file_number) + "/" + std::to_string(d.file_count) + ": " +
             mib1(d.done_before + so_far) + " of " + mib1(total) + " MiB)";
  }
  return {};
}

std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

void drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // A misbehaving curl cannot grow the launcher's memory without end.
      if (into.size() < 65536) into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

std::string system_tool(const fs::path& tool_dir, std::string_view name) {
  const fs::path direct = tool_dir / std::string(name);
  if (is_executable_file(direct)) return direct.string();
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      // Only absolute entries: a relative one would depend on the working folder.
      if (entry.empty() || entry.front() != '/') continue;
      const fs::path candidate = fs::path(std::string(entry)) / std::string(name);
      if (is_executable_file(candidate)) return candidate.string();
    }
  }
  return std::string(name);
}

std::vector<std::string> curl_args() {
  return {"--fail", "--location", "--silent", "--show-error", "--user-agent", "tsr-launcher"};
}

std::vector<std::string> url_args(std::string_view scheme, std::string_view url) {
  const std::string s = "=" + std::string(scheme);
  return {"--proto", s, "--proto-redir", s, "--url", std::string(url)};
}

std::string url_scheme(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

fs::path part_path(const fs::path& final_path) {
  fs::path p = final_path;
  p += ".part";
  return p;
}

Failure download_file(const Download& d) {
  const fs::path part = part_path(d.final_path);
  std::error_code ec;
  fs::remove(part, ec);
  const bool self = d.kind == Kind::self_update;
  auto fail = [&](std::string text) -> Failure {
    if (self) {
      std::error_code e2;
      fs::remove(part, e2);
    }
    return text;
  };

  std::vector<std::string> argv = {d.curl};
  for (auto& a : curl_args()) argv.push_back(a);
  for (const char* a : {"--retry", "3", "--speed-limit", "1024", "--speed-time", "60", "--output"}) argv.emplace_back(a);
  argv.push_back(part.string());
  for (auto& a : url_args(d.scheme, d.url)) argv.push_back(a);

  process::PipedOptions options;
  options.nice_increment = 10;
  auto started = process::spawn_piped(d.curl, argv, options);
  if (auto* e = std::get_if<std::string>(&started))
    return "cannot run curl: " + *e;
  const process::PipedChild child = std::get<process::PipedChild>(started);
  ::close(child.out);
  ::fcntl(child.err, F_SETFL, ::fcntl(child.err, F_GETFL) | O_NONBLOCK);
  std::string err;
  const std::uint64_t total = d.total ? d.total : d.expected_size;
  for (;;) {
    drain(child.err, err);
    int status = 0;
    const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      const std::string e = std::strerror(errno);
      ::close(child.err);
      return fail(e);
    }
    if (r == child.pid) {
      ::fcntl(child.err, F_SETFL, ::fcntl(child.err, F_GETFL) & ~O_NONBLOCK);
      drain(child.err, err);
      ::close(child.err);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
      return fail("The download failed: " + trimmed_output(err));
    }
    if (d.cancel && d.cancel->load()) {
      ::kill(child.pid, SIGKILL);
      while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
      }
      ::close(child.err);
      return fail(self ? "Update cancelled." : "Download cancelled.");
    }
    const std::uint64_t so_far = file_size_or_zero(part);
    if (d.progress) d.progress(d.done_before + so_far, total, progress_message(d, so_far));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }

  if (self) {
    if (d.before_verify) d.before_verify();
  } else {
    const std::uint64_t size = file_size_or_zero(part);
    if (size != d.expected_size)
      return fail("The download has " + std::to_string(size) + " bytes, expected " + std::to_string(d.expected_size) +
                  ". Try again.");
  }
  auto digest = sha256_file(part);
  if (digest.index() == 1) return fail(std::get<1>(digest));
  const std::string& got = std::get<0>(digest);
  if (got != d.expected_digest)
    return fail("The download is damaged (SHA-256 " + got + ", expected " + d.expected_digest + "). Try again.");
  if (auto e = rename_with_retry(part, d.final_path)) return fail(e->message());
  return std::nullopt;
}

std::variant<std::string, std::string> sha256_file(const fs::path& path) {
  auto cannot_read = [&](const std::string& why) {
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  "cannot read " + path.string() + ": " + why);
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cannot_read(std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return cannot_read("no SHA-256 digest available");
  }
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string e = std::strerror(errno);
      ::close(fd);
      return cannot_read(e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, hex);
}

bool is_sha256_text(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::error_code> rename_with_retry(const fs::path& from, const fs::path& to) {
  static constexpr int kSleepsMs[] = {100, 200, 400, 800, 1600};
  for (std::size_t attempt = 0;; ++attempt) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return std::nullopt;
    const bool permission = ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
                            ec == std::errc::device_or_resource_busy;
    if (!permission || attempt >= std::size(kSleepsMs)) return ec;
    std::this_thread::sleep_for(std::chrono::milliseconds(kSleepsMs[attempt]));
  }
}

Failure move_aside(const fs::path& from_root, const fs::path& to_root, const fs::path& relative) {
  const fs::path source = from_root / relative;
  const fs::path target = to_root / relative;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return "cannot create " + target.parent_path().string() + ": " + ec.message();
  if (auto e = rename_with_retry(source, target))
    return "cannot move " + source.string() + " aside (is the game or another program using it?): " + e->message();
  return std::nullopt;
}

std::vector<fs::path> list_files(const fs::path& root) {
  std::vector<fs::path> out;
  std::vector<fs::path> stack = {fs::path()};
  while (!stack.empty()) {
    const fs::path rel = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(root / rel, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      const auto status = it->symlink_status(e2);
      if (e2) continue;
      const fs::path entry = rel / it->path().filename();
      if (fs::is_directory(status))
        stack.push_back(entry);
      else
        out.push_back(entry);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (fs::is_directory(it->path(), e2)) out.push_back(it->path());
  }
  return out;
}

std::variant<process::Captured, std::string> run_tar(const std::string& tar, const fs::path& archive,
                                                     const fs::path& dest, const std::vector<std::string>& members) {
  // No -P: bsdtar then refuses absolute names and ".." in entries.
  std::vector<std::string> argv = {tar, "-xmf", archive.string(), "-C", dest.string()};
  for (const auto& m : members) argv.push_back(m);
  process::PipedOptions options;
  options.nice_increment = 10;
  return process::run_captured(tar, argv, options);
}

std::optional<fs::path> first_non_regular(const fs::path& root) {
  std::vector<fs::path> stack = {fs::path()};
  while (!stack.empty()) {
    const fs::path rel = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(root / rel, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      const auto status = it->symlink_status(e2);
      const fs::path entry = rel / it->path().filename();
      if (e2) return entry;
      if (fs::is_directory(status))
        stack.push_back(entry);
      else if (!fs::is_regular_file(status))
        return entry;
    }
  }
  return std::nullopt;
}

Failure update_cancelled(const update::Shared& shared) {
  if (shared.cancel.load()) return std::string("Update cancelled.");
  return std::nullopt;
}

Failure download_cancelled(const streamline::Shared& shared) {
  if (shared.cancel.load()) return std::string("Download cancelled.");
  return std::nullopt;
}

Failure download_cancelled(const fsr::Shared& shared) {
  if (shared.cancel.load()) return std::string("Download cancelled.");
  return std::nullopt;
}

std::string trimmed_output(const std::string& bytes) { return std::string(text::trim(text::utf8_lossy(bytes))); }

std::string mib0(std::uint64_t bytes) { return fixed(static_cast<double>(bytes) / 1048576.0, 0); }
std::string mib1(std::uint64_t bytes) { return fixed(static_cast<double>(bytes) / 1048576.0, 1); }

}  // namespace tsr_launcher::downloads
