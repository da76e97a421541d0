// A launcher App whose configuration and install folders live in a fresh
// temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "app/app.h"
#include "commands/invocation.h"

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

  void make_release_package() { write_text(app.install / "tools/python/python.exe", ""); }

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
