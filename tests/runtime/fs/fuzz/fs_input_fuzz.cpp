// libFuzzer target for the parsers of outside input in the file-system
// service: guest paths, commit markers and save meta files. A marker may only change the save
// folder and its write area; a file beside them must survive every input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/log.h"
#include "fs/guest_path.h"
#include "fs/save_data.h"
#include "fs/volume.h"

namespace {

namespace stdfs = std::filesystem;

stdfs::path g_base;

void write(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void check_path(const std::uint8_t* data, std::size_t size) {
  std::string out;
  std::uint32_t result = 0;
  const std::size_t length = size < 769 ? size : 769;
  if (!vexa::services::fs::NormalizeGuestPath(data, length, out, result)) {
    if (!out.empty() || (result != 0x2EE202 && result != 0x2EE602)) std::abort();
    return;
  }
  if (out.empty() || out[0] != '/' || out.size() > 768) std::abort();
  if (out != "/" && (out.back() == '/' || out.find("//") != std::string::npos)) std::abort();
  if (out.find("/./") != std::string::npos || out.find("/../") != std::string::npos) std::abort();
  if (out.size() >= 2 && (out.compare(out.size() - 2, 2, "/.") == 0)) std::abort();
}

void check_marker(const std::uint8_t* data, std::size_t size, bool header) {
  const stdfs::path save = g_base / "save";
  const stdfs::path work = g_base / "save.work.1";
  std::error_code ec;
  stdfs::remove_all(save, ec);
  stdfs::remove_all(work, ec);
  write(save / "a" / "b", "b");
  write(work / "f", "f");
  write(work / "n" / "x", "x");
  std::string text;
  if (header) text = "W " + work.string() + "\nR " + save.string() + "\n";
  text.append(reinterpret_cast<const char*>(data), size);
  write(g_base / "save.commit", text);
  vexa::services::fs::ReplayCommit((g_base / "save.commit").string(), save.string());
  std::ifstream in(g_base / "outside" / "keep", std::ios::binary);
  std::string keep;
  std::getline(in, keep);
  if (keep != "keep" || !stdfs::exists(g_base / "sibling")) std::abort();
}

void check_meta(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const vexa::services::fs::SaveMeta meta = vexa::services::fs::parse_save_meta(text);
  if (meta.loaded != (text.find('=') != std::string::npos)) std::abort();
  if (meta.attr.size() > size) std::abort();
  const auto attr = vexa::services::fs::decode_save_attribute(meta.attr);
  if (meta.attr.size() < 2 * attr.size())
    for (std::size_t i = (meta.attr.size() + 1) / 2; i < attr.size(); ++i)
      if (attr[i] != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::log::Options o;
  o.path = "";
  o.echo_stderr = false;
  o.level = vexa::log::kError;
  vexa::log::init(o);
  std::string tmpl = (stdfs::temp_directory_path() / "vexa-fs-fuzz-XXXXXX").string();
  g_base = ::mkdtemp(tmpl.data());
  write(g_base / "outside" / "keep", "keep");
  stdfs::create_directories(g_base / "sibling");
  std::atexit([] {
    std::error_code ec;
    stdfs::remove_all(g_base, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 4)
    check_meta(data + 1, size - 1);
  else if (data[0] & 1)
    check_path(data + 1, size - 1);
  else
    check_marker(data + 1, size - 1, (data[0] & 2) != 0);
  return 0;
}
