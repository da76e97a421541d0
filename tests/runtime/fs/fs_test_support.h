#pragma once
// Temp folders, host file helpers and one-command calls for the file-system
// tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/config/temp_dir.h"
#include "runtime/kernel/log_capture.h"
#include "runtime/services_sys/services_test_support.h"

namespace vexa::services::fs::test {

namespace stdfs = std::filesystem;

// Writes a file, making its folders first.
inline void write_file(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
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

// Runs the independent RomFS walker over an image file and a host folder;
// its output, and 0 in `status` when the image describes the folder exactly.
inline std::string walk_romfs(const std::string& walker, const std::string& image_path, const std::string& folder,
                              int* status) {
  const std::string command = "python3 " + walker + " " + image_path + " " + folder + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    *status = -1;
    return output;
  }
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) output += line;
  *status = ::pclose(pipe);
  return output;
}

// A command with path buffers and in objects besides the plain call.
struct Call : services::test::Call {
  std::vector<std::string> paths;  // the A and X buffers point into these

  Call() { paths.reserve(4); }
  Call& path(const std::string& p) { return add_path(request.a_buffers, p); }
  Call& x_path(const std::string& p) { return add_path(request.x_buffers, p); }
  Call& object(std::shared_ptr<ipc::Service> s) {
    request.objects.push_back(std::move(s));
    return *this;
  }

 private:
  Call& add_path(std::vector<ipc::Buffer>& list, const std::string& p) {
    paths.push_back(p);
    list.push_back({reinterpret_cast<std::uint64_t>(paths.back().c_str()), paths.back().size() + 1});
    return *this;
  }
};

}  // namespace vexa::services::fs::test
