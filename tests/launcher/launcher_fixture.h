// A launcher App whose configuration and install folders live in a fresh
// temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>
#include <string>

#include "app/app.h"
#include "commands/invocation.h"
#include "paths/platform_names.h"

namespace launcher_test {

namespace fs = std::filesystem;

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline constexpr const char* kBuildA = "0123456789ABCDEF0123456789ABCDEF01234567";

inline std::string hex_bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// An NSO header: magic, text offset and size, a 32-byte build id at 0x40.
inline void write_nso(const fs::path& p, const std::string& build_hex, std::uint32_t text_off = 0x100,
               std::uint32_t text_size = 0x2000, std::size_t length = 0x100, const char* magic = "NSO0") {
  std::string b(length, '\0');
  b.replace(0, 4, magic, 4);
  for (int i = 0; i < 4; ++i) {
    b[0x14 + i] = static_cast<char>(text_off >> (8 * i));
    b[0x18 + i] = static_cast<char>(text_size >> (8 * i));
  }
  std::string id = hex_bytes(build_hex);
  id.resize(32, '\x5a');
  b.replace(0x40, 32, id);
  b.resize(length);
  write_text(p, b);
}

// A complete ExeFS and RomFS in `dir`.
inline void make_dump(const fs::path& dir, const std::string& build = kBuildA, bool romfs = true) {
  for (const char* m : {"main", "sdk", "subsdk0", "subsdk1", "rtld"}) write_nso(dir / "exefs" / m, build);
  if (romfs) fs::create_directories(dir / "romfs");
}

struct Events : tsr_launcher::EventSink {
  std::mutex mutex;
  std::vector<std::pair<std::string, tsr_launcher::Json>> got;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex);
    got.emplace_back(std::string(event), payload);
  }
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("tsr-launcher-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "install");
    app.install = root / "install";
    app.config_base = root / "config";
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }

  fs::path json_file() const { return root / "config" / tsr_launcher::kAppIdentifier / "launcher.json"; }

  // A checkout's markers in `dir`.
  static fs::path make_repo(const fs::path& dir) {
    write_text(dir / "zm4/dozuve/zm4ns2/config.py", "");
    write_text(dir / "third_party/quib-dozuve/runtime/CMakeLists.txt", "");
    return dir;
  }

  void make_release_package() { write_text(app.install / tsr_launcher::platform_names::kPackagePython, ""); }

  // Invokes a command as the page would and waits for its one reply.
  tsr_launcher::Outcome call(const std::string& name, tsr_launcher::Json args = tsr_launcher::Json::object()) {
    auto promise = std::make_shared<std::promise<tsr_launcher::Outcome>>();
    auto future = promise->get_future();
    tsr_launcher::Invocation inv;
    inv.name = name;
    inv.args = std::move(args);
    inv.reply = tsr_launcher::ReplySlot([promise](tsr_launcher::Outcome o) { promise->set_value(std::move(o)); });
    tsr_launcher::invoke(app, std::move(inv));
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << name << " never replied";
      return tsr_launcher::Outcome::failure("no reply");
    }
    return future.get();
  }

  fs::path root;
  tsr_launcher::App app;
};

}  // namespace launcher_test
