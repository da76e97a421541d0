// Self-update and upscaler downloads against a loopback server with real
// curl and bsdtar; zips come from Python's zipfile.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "commands/update_commands.h"
#include "launcher_fixture.h"
#include "process/process.h"
#include "update/downloads.h"
#include "update/install.h"
#include "update/self_update.h"
#include "update/upscaler_manifest.h"

// The tests' own table of vendor files, filled per test with the fixtures'
// sizes and digests.
namespace tsr_launcher::update {
SdkManifest g_test_dlss;
SdkManifest g_test_fsr;
const SdkManifest& dlss_manifest() { return g_test_dlss; }
const SdkManifest& fsr_manifest() { return g_test_fsr; }
}  // namespace tsr_launcher::update

namespace launcher_test {
namespace {

using tsr_launcher::Json;
namespace dl = tsr_launcher::downloads;
namespace up = tsr_launcher::update;
using namespace std::chrono_literals;

std::string sha_of(const fs::path& p) { return std::get<0>(dl::sha256_file(p)); }

void make_zip(const fs::path& out, const std::vector<std::string>& entries) {
  std::vector<std::string> argv = {"/usr/bin/python3", MAKE_ZIP, out.string()};
  argv.insert(argv.end(), entries.begin(), entries.end());
  auto r = tsr_launcher::process::run_captured(argv[0], argv);
  ASSERT_TRUE(std::holds_alternative<tsr_launcher::process::Captured>(r));
  ASSERT_EQ(std::get<tsr_launcher::process::Captured>(r).status, 0) << std::get<tsr_launcher::process::Captured>(r).err;
}

// The loopback server of tests/launcher/download_server.py.
struct Server {
  fs::path root, log;
  pid_t pid = 0;
  int port = 0;
  explicit Server(const fs::path& dir) : root(dir / "served"), log(dir / "requests.log") {
    fs::create_directories(root);
    write_text(log, "");
    auto started = tsr_launcher::process::spawn_piped(
        "/usr/bin/python3", {"python3", DOWNLOAD_SERVER, root.string(), log.string()}, {});
    auto& child = std::get<tsr_launcher::process::PipedChild>(started);
    pid = child.pid;
    std::string line;
    char c;
    while (::read(child.out, &c, 1) == 1 && c != '\n') line += c;
    ::close(child.out);
    ::close(child.err);
    port = std::atoi(line.c_str());
  }
  ~Server() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(log));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

struct Answers : tsr_launcher::Dialogs {
  bool yes = true;
  std::vector<std::string> asked;
  std::optional<std::string> pick_folder(const std::string&, const std::optional<std::string>&) override { return {}; }
  std::optional<std::string> pick_file(const std::string&, const std::string&, const std::string&,
                                       const std::optional<std::string>&) override {
    return {};
  }
  void message(const std::string&) override {}
  bool confirm(const std::string& text) override {
    asked.push_back(text);
    return yes;
  }
};

class UpdateTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    server = std::make_unique<Server>(root);
    tools = root / "tools";
    // A recording curl: its process id and arguments, then the real one.
    write_text(tools / "curl", "#!/bin/sh\necho \"$$ $*\" >> '" + (root / "curl.log").string() +
                                   "'\nexec /usr/bin/curl \"$@\"\n");
    fs::permissions(tools / "curl", fs::perms::owner_all);
    app.tool_dir = tools;
    for (const char* v : {"TSR_LAUNCHER_RELEASE_API", "TSR_LAUNCHER_SDK_SITE", "TSR_LAUNCHER_SDK_RAW"})
      ::setenv(v, server->base().c_str(), 1);
    ::setenv("TSR_LAUNCHER_RELEASE_REPO", "tarnwick/tsr-ns2-recomp", 1);
    dialogs = std::make_shared<Answers>();
    app.attach_shell(&events, dialogs, [](int) {});
  }
  void TearDown() override {
    app.detach_shell();
    for (const char* v : {"TSR_LAUNCHER_RELEASE_API", "TSR_LAUNCHER_SDK_SITE", "TSR_LAUNCHER_SDK_RAW",
                          "TSR_LAUNCHER_RELEASE_REPO", "QUIB_LAUNCHER_PRETEND_VERSION"})
      ::unsetenv(v);
    server.reset();
    LauncherTest::TearDown();
  }
  std::vector<std::string> curl_calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(root / "curl.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Polls a status command until its state is no longer "running".
  Json wait_done(const std::string& status_command) {
    for (int i = 0; i < 400; ++i) {
      const Json s = call(status_command).value;
      if (s["state"] != "running") return s;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << status_command << " never finished";
    return call(status_command).value;
  }
  dl::Download download_of(const std::string& path, const fs::path& target, std::uint64_t size, const std::string& sha) {
    dl::Download d;
    d.kind = dl::Kind::streamline;
    d.curl = dl::system_tool(tools, "curl");
    d.scheme = "http";
    d.url = server->base() + path;
    d.final_path = target;
    d.expected_size = size;
    d.expected_digest = sha;
    d.cancel = &cancel;
    d.label = "2.14.16";
    return d;
  }

  std::unique_ptr<Server> server;
  fs::path tools;
  Events events;
  std::shared_ptr<Answers> dialogs;
  std::atomic<bool> cancel{false};
};

// --- downloads --------------------------------------------------------------

TEST_F(UpdateTest, DownloadRunsCurlWithFixedArgumentsAndReportsItsFailures) {
  write_text(server->root / "file.bin", std::string(1000, 'a'));
  const fs::path target = root / "out" / "file.bin";
  fs::create_directories(target.parent_path());
  ASSERT_FALSE(dl::download_file(download_of("/file.bin", target, 1000, sha_of(server->root / "file.bin"))));
  EXPECT_EQ(read_text(target), std::string(1000, 'a'));
  EXPECT_FALSE(fs::exists(dl::part_path(target)));
  const auto calls = curl_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find(" --fail --location --silent --show-error --user-agent tsr-launcher --retry 3 --speed-limit "
                          "1024 --speed-time 60 --output " +
                          dl::part_path(target).string() + " --proto =http --proto-redir =http --url " +
                          server->base() + "/file.bin"),
            std::string::npos)
      << calls[0];

  auto missing = dl::download_file(download_of("/missing.bin", target, 1000, std::string(64, '0')));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->rfind("The download failed: curl: (22)", 0), 0u) << *missing;
  EXPECT_NE(missing->find("404"), std::string::npos);

  auto wrong = dl::download_file(download_of("/file.bin", target, 1000, std::string(64, '0')));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(*wrong, "The download is damaged (SHA-256 " + sha_of(server->root / "file.bin") + ", expected " +
                        std::string(64, '0') + "). Try again.");
  auto short_file = dl::download_file(download_of("/file.bin", target, 1001, sha_of(server->root / "file.bin")));
  ASSERT_TRUE(short_file);
  EXPECT_EQ(*short_file, "The download has 1000 bytes, expected 1001. Try again.");

  // A stalled transfer ends at the next poll after the cancel, curl with it.
  std::optional<std::string> stalled;
  std::thread worker([&] { stalled = dl::download_file(download_of("/stall/x", target, 1000, std::string(64, '0'))); });
  std::this_thread::sleep_for(600ms);
  const auto started = std::chrono::steady_clock::now();
  cancel.store(true);
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  ASSERT_TRUE(stalled);
  EXPECT_EQ(*stalled, "Download cancelled.");
  const std::string last = curl_calls().back();
  const pid_t curl_pid = std::atoi(last.c_str());
  EXPECT_NE(::kill(curl_pid, 0), 0) << "curl is gone";
}

TEST(UpdateFiles, DigestMovesAndWalks) {
  const fs::path dir = fs::temp_directory_path() / ("tsr-update-files-" + std::to_string(getpid()));
  fs::remove_all(dir);
  write_text(dir / "empty", "");
  EXPECT_EQ(sha_of(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(std::get<1>(dl::sha256_file(dir / "nope")), "cannot read " + (dir / "nope").string() + ": No such file or directory");
  write_text(dir / "tree/a/b.txt", "b");
  write_text(dir / "tree/c.txt", "c");
  write_text(dir / "elsewhere/d.txt", "d");
  fs::create_directory_symlink(dir / "elsewhere", dir / "tree/link");
  EXPECT_EQ(dl::list_files(dir / "tree"), (std::vector<fs::path>{"a/b.txt", "c.txt", "link"})) << "links listed, not followed";
  const auto folders = dl::subfolders(dir / "tree");
  EXPECT_EQ(folders.size(), 2u) << "a link to a folder counts as a folder";
  EXPECT_FALSE(dl::move_aside(dir / "tree", dir / "aside", "a/b.txt"));
  EXPECT_EQ(read_text(dir / "aside/a/b.txt"), "b");
  EXPECT_EQ(dl::first_non_regular(dir / "tree"), fs::path("link"));
  fs::remove_all(dir);
}

// --- release list -----------------------------------------------------------

std::string release(const std::string& tag, const std::string& assets, bool draft = false) {
  return R"({"tag_name":")" + tag + R"(","name":"","body":"a\r\nb","html_url":"https://example/r","draft":)" +
         (draft ? "true" : "false") + R"(,"assets":[)" + assets + "]}";
}

TEST(ReleaseList, NewestPublishedReleaseAndItsPackage) {
  const std::string pkg =
      R"({"name":"tsr-ns2-recomp-src.zip","browser_download_url":"https://x/src.zip","size":5},)"
      R"({"name":"tsr-ns2-recomp-0.2.0-linux64.zip","browser_download_url":"https://x/pkg.zip","size":77,"digest":"sha256:ABCDEF"})";
  const std::string list =
      "[" + release("v0.11.0", "", true) + "," + release("v0.2.0", pkg) + "," + release("v0.10.0", pkg) + "]";
  auto r = up::releases_from_answer(list, "tarnwick/tsr-ns2-recomp", "0.1.5");
  ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
  const Json& rec = std::get<0>(r);
  EXPECT_EQ(rec["latest"]["version"], "0.10.0") << "numbers compare as numbers; drafts skipped";
  EXPECT_EQ(rec["latest"]["name"], "v0.10.0");
  EXPECT_EQ(rec["latest"]["notes"], "a\nb");
  EXPECT_EQ(rec["latest"]["asset_name"], "tsr-ns2-recomp-0.2.0-linux64.zip");
  EXPECT_EQ(rec["latest"]["size"], 77u);
  EXPECT_EQ(rec["latest"]["sha256"], "abcdef");
  EXPECT_EQ(rec["newer"], true);

  struct Case {
    std::string answer;
    std::string failure;
  };
  for (const Case& c : {Case{"<html>", "GitHub sent an unexpected answer: "}, Case{"[]", "GitHub has no published releases yet."},
                        Case{"[" + release("v1", "", true) + "]", "GitHub has no published releases yet."},
                        Case{"42", "GitHub sent an unexpected release list."}}) {
    auto f = up::releases_from_answer(c.answer, "o/n", "0.1.5");
    ASSERT_EQ(f.index(), 1u) << c.answer;
    EXPECT_EQ(std::get<1>(f).rfind(c.failure, 0), 0u) << std::get<1>(f);
  }
  auto single = up::releases_from_answer(release("v0.0.9", ""), "o/n", "0.1.5");
  EXPECT_EQ(std::get<0>(single)["latest"]["version"], "0.0.9");
  EXPECT_EQ(std::get<0>(single)["newer"], false);

  struct V {
    const char* text;
    std::optional<up::Version> v;
  };
  for (const V& v : {V{"v1.4.2", up::Version{1, 4, 2}}, V{"2.0-rc1", up::Version{2, 0, 0}}, V{"1.x.3", up::Version{1, 0, 3}},
                     V{"nightly", std::nullopt}, V{" VV3 ", up::Version{3, 0, 0}}, V{"99999999999999999999", std::nullopt}})
    EXPECT_EQ(up::parse_version(v.text), v.v) << v.text;
}

TEST_F(UpdateTest, CheckUpdateAsksTheServiceAndRemembersTheRelease) {
  write_text(server->root / "repos/tarnwick/tsr-ns2-recomp/releases", "[" + release("v0.1.5", "") + "]");
  ::setenv("QUIB_LAUNCHER_PRETEND_VERSION", "0.0.1", 1);
  auto out = call("check_update");
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.value["current"], "0.0.1");
  EXPECT_EQ(out.value["newer"], true);
  EXPECT_EQ(out.value["package"], false);
  EXPECT_EQ(server->requests().back(), "/repos/tarnwick/tsr-ns2-recomp/releases?per_page=20");
  const std::string call_line = curl_calls().back();
  EXPECT_NE(call_line.find("--retry 2 --retry-all-errors --max-time 30 --header Accept: application/vnd.github+json"),
            std::string::npos);
  ::setenv("QUIB_LAUNCHER_PRETEND_VERSION", "latest", 1);
  EXPECT_EQ(call("check_update").value["current"], tsr_launcher::kVersion);

  write_text(server->root / "repos/tarnwick/tsr-ns2-recomp/releases", "not json");
  EXPECT_EQ(call("check_update").error.rfind("GitHub sent an unexpected answer: ", 0), 0u);
  ::setenv("TSR_LAUNCHER_RELEASE_API", "http://example.com", 1);
  EXPECT_EQ(call("check_update").error, "The release address http://example.com is not an https address.");
}

// --- self-update ------------------------------------------------------------

class SelfUpdateTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    make_release_package();
  }
  // Serves a package zip and a release list naming it; check_update then
  // knows it. `digest` empty: the real digest of the zip.
  Json publish(const std::vector<std::string>& entries, std::optional<std::string> digest = std::nullopt,
               const std::string& version = "0.3.0") {
    const std::string name = "tsr-ns2-recomp-" + version + "-linux64.zip";
    make_zip(server->root / name, entries);
    const std::string sha = digest ? *digest : sha_of(server->root / name);
    const std::string asset = R"({"name":")" + name + R"(","browser_download_url":")" + server->base() + "/" + name +
                              R"(","size":)" + std::to_string(fs::file_size(server->root / name)) +
                              (sha.empty() ? "" : R"(,"digest":"sha256:)" + sha + "\"") + "}";
    write_text(server->root / "repos/tarnwick/tsr-ns2-recomp/releases", "[" + release("v" + version, asset) + "]");
    auto checked = call("check_update");
    EXPECT_TRUE(checked.ok) << checked.error;
    return checked.value["latest"];
  }
  std::vector<std::string> package(const std::string& launcher = "new launcher") {
    const std::string top = "tsr-ns2-recomp-0.3.0/";
    return {top + "tsr-launcher=" + launcher, top + "runtime/libzm4_rt.so=rt", top + "engine/tsr_setup.py=e",
            top + "tools/python/bin/python3=py", top + "zm4/hooks/a.tsv=1", top + "locales/de.json=package de",
            top + "locales/xx.json=package xx"};
  }
  std::size_t package_downloads() const {
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += r.find("-linux64.zip") != std::string::npos;
    return n;
  }
};

TEST_F(SelfUpdateTest, StartRefusesInOrder) {
  Json release_json = publish(package());
  Json no_package = release_json;
  fs::remove(app.install / tsr_launcher::platform_names::kPackagePython);
  EXPECT_EQ(call("start_update", {{"release", release_json}}).error,
            "Updates are for the release package. In a checkout, use git.");
  make_release_package();
  Json unknown = release_json;
  unknown["version"] = "9.9.9";
  EXPECT_EQ(call("start_update", {{"release", unknown}}).error, "Check for updates again first.");

  write_text(server->root / "repos/tarnwick/tsr-ns2-recomp/releases", "[" + release("v0.3.0", "") + "]");
  Json bare = call("check_update").value["latest"];
  EXPECT_EQ(call("start_update", {{"release", bare}}).error, "Release 0.3.0 has no package for this system yet.");

  release_json = publish(package());
  {
    std::lock_guard lock(app.setup->status_mutex);
    app.setup->status.state = "running";
  }
  EXPECT_EQ(call("start_update", {{"release", release_json}}).error, "Setup is running. Wait for it or pause it first.");
  {
    std::lock_guard lock(app.setup->status_mutex);
    app.setup->status.state = "";
  }
  {
    std::lock_guard lock(app.play.mutex);
    app.play.value.state = "running";
  }
  EXPECT_EQ(call("start_update", {{"release", release_json}}).error, "The game is running. Close it first.");
  {
    std::lock_guard lock(app.play.mutex);
    app.play.value.state = "idle";
  }
  {
    std::lock_guard lock(app.update->mutex);
    app.update->status.state = "running";
  }
  EXPECT_EQ(call("start_update", {{"release", release_json}}).error, "An update is already running.");
  std::lock_guard lock(app.update->mutex);
  app.update->status.state = "";
}

TEST_F(SelfUpdateTest, PageCannotRedirectTheDownload) {
  Json release_json = publish({}, std::string(""));  // no digest
  Json altered = release_json;
  altered["asset_url"] = "http://127.0.0.1:1/evil.zip";
  altered["sha256"] = std::string(64, 'a');
  ASSERT_TRUE(call("start_update", {{"release", altered}}).ok);
  const Json s = wait_done("update_status");
  EXPECT_EQ(s["message"],
            "GitHub lists no checksum for this download, so it cannot be verified. Download the package from the release "
            "page instead.");
  EXPECT_EQ(package_downloads(), 0u) << "no request";
}

TEST_F(SelfUpdateTest, WorkerVerifiesInstallsAndReusesAVerifiedDownload) {
  // Wrong bytes.
  Json bad = publish(package(), std::string(64, 'b'));
  ASSERT_TRUE(call("start_update", {{"release", bad}}).ok);
  Json s = wait_done("update_status");
  EXPECT_EQ(s["state"], "error");
  EXPECT_EQ(s["message"].get<std::string>().rfind("The download is damaged (SHA-256 ", 0), 0u) << s["message"];

  // An unpacking failure keeps the verified file; the retry uses it.
  write_text(app.install / "tsr-launcher", "old launcher");
  write_text(app.install / "runtime/libzm4_rt.so", "old rt");
  write_text(app.install / "locales/de.json", "player de");
  write_text(app.install / "notes.log", "player's");
  Json good = publish(package());
  const std::size_t before = package_downloads();
  write_text(tools / "bsdtar", "#!/bin/sh\necho 'bsdtar: Damaged archive' >&2\nexit 1\n");
  fs::permissions(tools / "bsdtar", fs::perms::owner_all);
  ASSERT_TRUE(call("start_update", {{"release", good}}).ok);
  s = wait_done("update_status");
  EXPECT_EQ(s["message"], "Unpacking failed: bsdtar: Damaged archive");
  // Only a failed time restore is tolerated.
  write_text(tools / "bsdtar", "#!/bin/sh\n/usr/bin/bsdtar \"$@\"\necho \"bsdtar: x: Can't restore time\" >&2\nexit 1\n");
  ASSERT_TRUE(call("start_update", {{"release", good}}).ok);
  s = wait_done("update_status");
  EXPECT_EQ(s["state"], "done") << s["message"];
  EXPECT_EQ(s["message"], "Version 0.3.0 is installed. Restart the launcher to use it.");
  EXPECT_EQ(package_downloads(), before + 1) << "the verified file was reused";
  EXPECT_EQ(read_text(app.install / "tsr-launcher"), "new launcher");
  EXPECT_EQ(read_text(app.install / "update/old/tsr-launcher"), "old launcher");
  EXPECT_EQ(read_text(app.install / "locales/de.json"), "player de");
  EXPECT_EQ(read_text(app.install / "locales/xx.json"), "package xx");
  EXPECT_EQ(read_text(app.install / "notes.log"), "player's");
  EXPECT_TRUE(fs::exists(app.install / "update/old/.done"));
  EXPECT_FALSE(fs::exists(app.install / "update/stage"));
  EXPECT_EQ(s["rebuild"], true);
  EXPECT_EQ(s["rebuild_reason"], "tsr.exe is not built yet");
  const auto& got = events.got;
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](auto& e) { return e.first == "update-status"; }));
}

TEST_F(SelfUpdateTest, CancelDuringUnpackingInstallsNothing) {
  write_text(app.install / "tsr-launcher", "old launcher");
  Json good = publish(package());
  write_text(tools / "bsdtar", "#!/bin/sh\nsleep 1\nexec /usr/bin/bsdtar \"$@\"\n");
  fs::permissions(tools / "bsdtar", fs::perms::owner_all);
  ASSERT_TRUE(call("start_update", {{"release", good}}).ok);
  for (int i = 0; i < 200 && call("update_status").value["phase"] != "unpack"; ++i) std::this_thread::sleep_for(10ms);
  call("cancel_update");
  const Json s = wait_done("update_status");
  EXPECT_EQ(s["message"], "Update cancelled.");
  EXPECT_EQ(read_text(app.install / "tsr-launcher"), "old launcher");
}

TEST_F(UpdateTest, InstallLayoutRollbackPruningAndRebuild) {
  const fs::path stage = root / "stage";
  const fs::path zip = root / "p.zip";
  // Two top folders without the launcher at the top.
  make_zip(zip, {"a/x=1", "b/y=2"});
  EXPECT_EQ(std::get<1>(up::unpack_zip("/usr/bin/bsdtar", zip, stage, {})), "The package does not have the expected layout.");
  make_zip(zip, {"tsr-launcher=l", "runtime/libzm4_rt.so=r", "engine/tsr_setup.py=e"});
  EXPECT_EQ(std::get<1>(up::unpack_zip("/usr/bin/bsdtar", zip, stage, {})), "The package is missing tools/python/bin/python3.");
  make_zip(zip, {"top/tsr-launcher=l", "top/runtime/libzm4_rt.so=r", "top/engine/tsr_setup.py=e",
                 "top/tools/python/bin/python3=p", "top/runtime/evil@=/etc/passwd"});
  EXPECT_EQ(std::get<1>(up::unpack_zip("/usr/bin/bsdtar", zip, stage, {})),
            "Unpacking failed: the package contains a link (top/runtime/evil).");

  // A first install records its files; a second one prunes only those.
  const fs::path install = root / "inst";
  auto unpack = [&](const std::vector<std::string>& files) {
    make_zip(zip, files);
    return std::get<0>(up::unpack_zip("/usr/bin/bsdtar", zip, stage, {}));
  };
  const std::vector<std::string> base = {"top/tsr-launcher=l1", "top/runtime/libzm4_rt.so=r1", "top/engine/tsr_setup.py=e",
                                         "top/tools/python/bin/python3=p"};
  auto v1 = base;
  v1.push_back("top/zm4/hooks/old.tsv=h");
  v1.push_back("top/zm4/stubs/a.cpp=a1");
  ASSERT_FALSE(up::install_package(install, unpack(v1), install / "update/old"));
  write_text(install / "runtime/player-added.txt", "mine");
  write_text(root / "game/tsr.exe", "built");
  auto v2 = base;
  v2.push_back("top/zm4/stubs/a.cpp=a1");
  ASSERT_FALSE(up::install_package(install, unpack(v2), install / "update/old"));
  EXPECT_FALSE(fs::exists(install / "zm4/hooks/old.tsv"));
  EXPECT_EQ(read_text(install / "update/old/zm4/hooks/old.tsv"), "h");
  EXPECT_EQ(read_text(install / "runtime/player-added.txt"), "mine") << "never listed, never pruned";
  auto decision = up::needs_rebuild(install, root / "game");
  EXPECT_EQ(decision.rebuild, true);
  EXPECT_EQ(decision.reason, "hook tables or stub sources changed");

  auto v3 = base;
  v3.push_back("top/zm4/stubs/a.cpp=a2");
  ASSERT_FALSE(up::install_package(install, unpack(v3), install / "update/old"));
  decision = up::needs_rebuild(install, root / "game");
  EXPECT_EQ(decision.reason, "stubs/a.cpp changed");
  ASSERT_FALSE(up::install_package(install, unpack(v3), install / "update/old"));
  EXPECT_EQ(up::needs_rebuild(install, root / "game").rebuild, false);

  // The third placement fails: everything goes back.
  write_text(install / "engine", "a file where the package needs a folder");
  fs::remove_all(install / "engine");
  write_text(install / "engine", "blocker");
  const auto failed = up::install_package(install, unpack(v1), install / "update/old");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->substr(failed->size() - 21), " Nothing was changed.") << *failed;
  EXPECT_EQ(read_text(install / "tsr-launcher"), "l1");
  EXPECT_EQ(read_text(install / "engine"), "blocker");
  EXPECT_EQ(read_text(install / "zm4/stubs/a.cpp"), "a2");
  EXPECT_TRUE(fs::exists(install / "update/old/.done")) << "a complete rollback";
}

// --- upscaler downloads -------------------------------------------------------

class SdkTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    make_release_package();
    dest = app.install / "upscalers" / "streamline";
  }
  // A Streamline archive on the server with the given members, in the table.
  void serve_streamline(const std::vector<std::string>& members, std::int64_t size_delta = 0) {
    std::vector<std::string> entries;
    for (const auto& m : members) entries.push_back(m + "=" + m);
    make_zip(server->root / "sl.zip", entries);
    up::g_test_dlss = {"2.14.16", "licence", "/project", 0, {}, {}};
    const auto size = static_cast<std::uint64_t>(static_cast<std::int64_t>(fs::file_size(server->root / "sl.zip")) + size_delta);
    up::g_test_dlss.files = {{"streamline-sdk-v2.14.16.zip", "/sl.zip", size, sha_of(server->root / "sl.zip")}};
    up::g_test_dlss.total = size;
    up::g_test_dlss.members = kMembers;
  }
  const std::vector<std::string> kMembers = {
      "bin/x64/sl.interposer.dll", "bin/x64/sl.common.dll", "bin/x64/sl.dlss.dll", "bin/x64/nvngx_dlss.dll",
      "bin/x64/sl.dlss_g.dll", "bin/x64/nvngx_dlssg.dll", "bin/x64/sl.reflex.dll", "bin/x64/sl.pcl.dll",
      "bin/x64/NvLowLatencyVk.dll", "bin/x64/nvngx_dlss.license.txt", "bin/x64/reflex.license.txt", "license.txt",
      "3rd-party-licenses.md"};
  fs::path dest;
};

TEST_F(SdkTest, StreamlineDownloadChecksEverythingBeforeInstalling) {
  serve_streamline(kMembers);
  EXPECT_EQ(call("start_dlss_download", {{"confirmed", false}}).error, "Download requires explicit user confirmation.");
  dialogs->yes = false;
  EXPECT_EQ(call("start_dlss_download", {{"confirmed", true}}).error, "Download requires explicit user confirmation.");
  dialogs->yes = true;
  {
    std::lock_guard lock(app.play.mutex);
    app.play.value.state = "running";
  }
  EXPECT_EQ(call("start_dlss_download", {{"confirmed", true}}).error,
            "The game is running. Close it first: it keeps the DLSS files open.");
  {
    std::lock_guard lock(app.play.mutex);
    app.play.value.state = "idle";
  }
  const Json manifest = call("upscaler_download_manifest", {{"kind", "dlss"}}).value;
  EXPECT_EQ(manifest["assets"][0]["url"], server->base() + "/sl.zip");
  EXPECT_EQ(manifest["dest"], dest.string());
  EXPECT_EQ(call("upscaler_download_manifest", {{"kind", "xess"}}).error, "unknown upscaler download kind: xess");

  // One byte short: refused by size, before any digest.
  serve_streamline(kMembers, 1);
  ASSERT_TRUE(call("start_dlss_download", {{"confirmed", true}}).ok);
  Json s = wait_done("dlss_download_status");
  const std::uint64_t expected = up::g_test_dlss.files[0].size;
  EXPECT_EQ(s["message"], "The download has " + std::to_string(expected - 1) + " bytes, expected " +
                              std::to_string(expected) + ". Try again.");

  // A member missing from the archive.
  std::vector<std::string> fewer = kMembers;
  fewer.erase(fewer.begin() + 7);
  serve_streamline(fewer);
  ASSERT_TRUE(call("start_dlss_download", {{"confirmed", true}}).ok);
  s = wait_done("dlss_download_status");
  EXPECT_EQ(s["message"].get<std::string>().rfind("Unpacking failed (bin/x64/sl.pcl.dll is missing): ", 0), 0u) << s["message"];
  EXPECT_FALSE(fs::exists(dest / "sl.interposer.dll"));

  serve_streamline(kMembers);
  ASSERT_TRUE(call("start_dlss_download", {{"confirmed", true}}).ok);
  s = wait_done("dlss_download_status");
  EXPECT_EQ(s["message"], "NVIDIA Streamline 2.14.16 is installed in " + dest.string() + ".");
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(dest)) files += e.is_regular_file();
  EXPECT_EQ(files, 13u);
  EXPECT_FALSE(fs::exists(dest / ".download"));
  ASSERT_FALSE(dialogs->asked.empty());
  EXPECT_NE(dialogs->asked.back().find("NVIDIA Streamline 2.14.16"), std::string::npos);

  // upscaler_files: two of the four Streamline files.
  const fs::path mine = root / "mine";
  write_text(mine / "sl.interposer.dll", "");
  write_text(mine / "sl.dlss.dll", "");
  const Json report = call("upscaler_files", {{"fsrDir", ""}, {"dlssDir", mine.string()}}).value;
  EXPECT_EQ(report["dlss"]["found"], false);
  EXPECT_EQ(report["dlss"]["detail"], mine.string() + " lacks sl.common.dll, nvngx_dlss.dll");
  const Json defaults = call("upscaler_files", {{"fsrDir", ""}, {"dlssDir", ""}}).value;
  EXPECT_EQ(defaults["dlss"]["found"], true) << defaults.dump();
  EXPECT_EQ(defaults["fsr_upscaling"]["found"], false);
  EXPECT_NE(defaults["fsr_upscaling"]["detail"].get<std::string>().find("amd_fidelityfx_upscaler_vk.dll not found in "),
            std::string::npos);
}

TEST_F(SdkTest, FidelityFxFilesOneByOneAndCancel) {
  write_text(server->root / "a.dll", std::string(3000, 'a'));
  write_text(server->root / "b.dll", std::string(2000, 'b'));
  up::g_test_fsr = {"2.4.0 / 1.1.4", "licence", "/fx", 5000,
                    {{"amd_fidelityfx_upscaler_vk.dll", "/a.dll", 3000, sha_of(server->root / "a.dll")},
                     {"amd_fidelityfx_vk.dll", "/b.dll", 2000, sha_of(server->root / "b.dll")}},
                    {}};
  const fs::path fsr_dest = app.install / "upscalers" / "fsr3";
  ASSERT_TRUE(call("start_fsr_download", {{"confirmed", true}}).ok);
  Json s = wait_done("fsr_download_status");
  EXPECT_EQ(s["message"], "AMD FidelityFX v2.4.0 / v1.1.4 installed in " + fsr_dest.string() + ".");
  EXPECT_EQ(read_text(fsr_dest / "amd_fidelityfx_vk.dll"), std::string(2000, 'b'));
  EXPECT_EQ(call("upscaler_files", {{"fsrDir", ""}, {"dlssDir", ""}}).value["fsr_upscaling"]["found"], true);

  up::g_test_fsr.files[1].path = "/stall/b.dll";
  fs::remove(fsr_dest / "amd_fidelityfx_vk.dll");
  ASSERT_TRUE(call("start_fsr_download", {{"confirmed", true}}).ok);
  for (int i = 0; i < 400 && call("fsr_download_status").value["message"].get<std::string>().find("(2/2") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  call("cancel_fsr_download");
  s = wait_done("fsr_download_status");
  EXPECT_EQ(s["message"], "Download cancelled.");
  EXPECT_FALSE(fs::exists(fsr_dest / ".download"));
  EXPECT_FALSE(fs::exists(fsr_dest / "amd_fidelityfx_vk.dll"));
}

}  // namespace
}  // namespace launcher_test
