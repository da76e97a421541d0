// What the self-update and the upscaler downloads share: the two programs
// (curl and bsdtar) and how they are started, the download loop, SHA-256 of
// a file, moves that survive briefly locked files, and two folder walks.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "process/process.h"

namespace tsr_launcher::update {
struct Shared;
}
namespace tsr_launcher::streamline {
struct Shared;
}
namespace tsr_launcher::fsr {
struct Shared;
}

namespace tsr_launcher::downloads {

namespace fs = std::filesystem;

// Nothing, or the failure text.
using Failure = std::optional<std::string>;

// The program to start: <tool_dir>/<name> when that is an executable file,
// else the first executable of that name on PATH, else the bare name (which
// then fails to start).
std::string system_tool(const fs::path& tool_dir, std::string_view name);

// The arguments every curl run begins with.
std::vector<std::string> curl_args();

// "--proto =<s> --proto-redir =<s> --url <url>": curl refuses any other
// scheme, also after a redirect, and never reads the address as an option.
std::vector<std::string> url_args(std::string_view scheme, std::string_view url);

// The scheme of an address ("https" from "https://host/..."), lower case;
// empty when it has none.
std::string url_scheme(std::string_view url);

enum class Kind { self_update, streamline, fsr };

struct Download {
  Kind kind = Kind::self_update;
  std::string curl;    // the program (system_tool)
  std::string scheme;  // the only scheme curl may use
  std::string url;
  fs::path final_path;
  std::uint64_t expected_size = 0;
  std::string expected_digest;
  const std::atomic<bool>* cancel = nullptr;
  // (done, total, message) of the download phase.
  std::function<void(std::uint64_t, std::uint64_t, const std::string&)> progress;
  // Progress wording: file name / SDK version, and for the FidelityFX files
  // the file's number, the count and the bytes of the earlier files.
  std::string label;
  std::size_t file_number = 1;
  std::size_t file_count = 1;
  std::uint64_t done_before = 0;
  std::uint64_t total = 0;
  // Called (self-update) before hashing.
  std::function<void()> before_verify;
};

fs::path part_path(const fs::path& final_path);

// Downloads, verifies and renames into place; the failure text otherwise.
Failure download_file(const Download& d);

// 64 lowercase hex characters, or "cannot read {}: {}".
std::variant<std::string, std::string> sha256_file(const fs::path& path);
bool is_sha256_text(std::string_view text);

// Renames, replacing a file at the destination; permission errors are
// retried after 100, 200, 400, 800 and 1600 ms. The last error otherwise.
std::optional<std::error_code> rename_with_retry(const fs::path& from, const fs::path& to);
Failure move_aside(const fs::path& from_root, const fs::path& to_root, const fs::path& relative);

// Every non-folder entry below root (links listed, never followed),
// relative and sorted.
std::vector<fs::path> list_files(const fs::path& root);
// Entries of a folder that are folders when followed.
std::vector<fs::path> subfolders(const fs::path& folder);

// bsdtar -xmf <archive> -C <dest> [members...], at lower priority; the
// capture or the system's error text.
std::variant<process::Captured, std::string> run_tar(const std::string& tar, const fs::path& archive,
                                                     const fs::path& dest, const std::vector<std::string>& members);

// Links or special files below a folder: the first one found, relative.
std::optional<fs::path> first_non_regular(const fs::path& root);

Failure update_cancelled(const update::Shared& shared);
Failure download_cancelled(const streamline::Shared& shared);
Failure download_cancelled(const fsr::Shared& shared);

// A status record (update or download) in a running step.
template <class Status>
void set_running(Status& status, const std::string& phase, std::uint64_t done, std::uint64_t total,
                 const std::string& message) {
  status.state = "running";
  status.phase = phase;
  status.done = done;
  status.total = total;
  status.message = message;
}

// Trimmed UTF-8 text of a program's output (invalid bytes replaced).
std::string trimmed_output(const std::string& bytes);

// Whole MiB and one-decimal MiB texts of a byte count.
std::string mib0(std::uint64_t bytes);
std::string mib1(std::uint64_t bytes);

}  // namespace tsr_launcher::downloads
