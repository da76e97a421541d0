#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fs/fs_results.h"
#include "fs/volume.h"
#include "fs/volume_state.h"
#include "fs_test_support.h"

namespace vexa::services::fs {
namespace {

namespace stdfs = std::filesystem;

using test::tree;
using test::write_file;

std::string g_marker_seen;
std::string g_marker_path;
const char* g_die_at = nullptr;

void phase_hook(const char* phase) {
  if (std::strcmp(phase, "read") == 0 && !g_marker_path.empty()) g_marker_seen = read_all(g_marker_path);
  if (g_die_at && std::strcmp(phase, g_die_at) == 0) ::_exit(0);
}

// Runs `body` in a child process and reaps it; its process id.
pid_t in_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    log::set_sink(nullptr, nullptr);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

struct CommitFixture : ::testing::Test {
  TempDir dir;
  std::string root = dir.file("save");
  std::string work_of(pid_t pid) const { return root + ".work." + std::to_string(pid); }
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    testing::set_replay_phase_hook(phase_hook);
    g_marker_seen.clear();
    g_marker_path = root + ".commit";
    g_die_at = nullptr;
    write_file(root + "/keep.txt", "keep");
    write_file(root + "/old.txt", "old");
    write_file(root + "/d/x.txt", "old x");
  }
  void TearDown() override { testing::set_replay_phase_hook(nullptr); }
  // Deletes a folder and makes it again with a new file in it.
  static void stage_replacement(Volume& v) {
    ASSERT_EQ(v.DeleteFile("/old.txt"), 0u);
    ASSERT_EQ(v.DeleteDirectoryRecursively("/d"), 0u);
    ASSERT_EQ(v.CreateDirectory("/d"), 0u);
    ASSERT_EQ(v.CreateFile("/d/x.txt", 0), 0u);
    std::shared_ptr<VFile> f;
    ASSERT_EQ(v.OpenFile("/d/x.txt", kOpenWrite | kOpenAppend, f), 0u);
    ASSERT_EQ(f->Write(0, "new x", 5), 0u);
    ASSERT_EQ(v.CreateDirectory("/e"), 0u);
    ASSERT_EQ(v.CreateFile("/e/f", 2), 0u);
  }
  std::vector<std::string> committed() const {
    return {"d/", "d/x.txt", "e/", "e/f", "keep.txt"};
  }
};

TEST_F(CommitFixture, JournalOrderMergedResultAndEmptyCommits) {
  LogCapture log;
  Volume v(root, true, false, 0);
  ASSERT_TRUE(v.IsReady());
  stage_replacement(v);
  ASSERT_EQ(v.CommitSaveData(), 0u);

  const auto lines = lines_of(g_marker_seen);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "W " + work_of(::getpid()));
  EXPECT_EQ(lines[1], "R " + root);
  std::string kinds;
  std::vector<std::string> rest(lines.begin() + 2, lines.end());
  for (const auto& l : rest) kinds += l[0];
  EXPECT_EQ(kinds, "DDMMFF");
  EXPECT_EQ(rest[0], "D d");
  EXPECT_EQ(rest[1], "D old.txt");
  std::sort(rest.begin() + 2, rest.begin() + 4);
  std::sort(rest.begin() + 4, rest.end());
  EXPECT_EQ(std::vector<std::string>(rest.begin() + 2, rest.end()),
            (std::vector<std::string>{"M d", "M e", "F d/x.txt", "F e/f"}));

  EXPECT_EQ(tree(root), committed());
  EXPECT_EQ(read_all(root + "/d/x.txt"), "new x");
  EXPECT_TRUE(stdfs::is_directory(work_of(::getpid())));
  EXPECT_TRUE(tree(work_of(::getpid())).empty());
  EXPECT_FALSE(stdfs::exists(root + ".commit"));
  EXPECT_EQ(log.matching("commit " + root + ": 6 changes").size(), 1u);
  EXPECT_TRUE(v.state->pending_deletions.empty());

  // Nothing staged: the journal holds only its two header lines.
  g_marker_seen.clear();
  ASSERT_EQ(v.CommitSaveData(), 0u);
  EXPECT_EQ(g_marker_seen, "W " + work_of(::getpid()) + "\nR " + root + "\n");
  EXPECT_EQ(log.matching("commit " + root + ": 0 changes").size(), 1u);

  // No write area and nothing pending: the disk is left as it is.
  stdfs::remove_all(work_of(::getpid()));
  g_marker_seen.clear();
  ASSERT_EQ(v.CommitSaveData(), 0u);
  EXPECT_TRUE(g_marker_seen.empty());
  EXPECT_FALSE(stdfs::exists(work_of(::getpid())));
  EXPECT_FALSE(stdfs::exists(root + ".journal." + std::to_string(::getpid())));
  EXPECT_EQ(tree(root), committed());
}

TEST_F(CommitFixture, ADecidedCommitIsFinishedByTheNextMount) {
  const pid_t child = in_child([&] {
    Volume v(root, true, false, 0);
    stage_replacement(v);
    g_die_at = "read";  // right after the rename to NAME.commit
    v.CommitSaveData();
  });
  ASSERT_TRUE(stdfs::exists(root + ".commit"));
  EXPECT_EQ(read_all(root + "/old.txt"), "old");
  LogCapture log;
  Volume v(root, true, false, 0);
  EXPECT_EQ(log.matching("a commit of " + root + " was interrupted after it was decided: finished now (6 changes)").size(),
            1u);
  EXPECT_EQ(tree(root), committed());
  EXPECT_EQ(read_all(root + "/d/x.txt"), "new x");
  EXPECT_FALSE(stdfs::exists(root + ".commit"));
  EXPECT_FALSE(stdfs::exists(work_of(child)));
  EXPECT_EQ(log.matching("uncommitted work folder of process " + std::to_string(child) + " discarded (save.work." +
                      std::to_string(child) + ")")
                .size(),
            1u);
}

TEST_F(CommitFixture, AnUndecidedCommitOfADeadProcessIsDiscarded) {
  const pid_t child = in_child([&] {
    Volume v(root, true, false, 0);
    stage_replacement(v);
    // Died after writing its journal, before the rename.
    write_file(root + ".journal." + std::to_string(::getpid()), "W x\nR y\n");
    ::_exit(0);
  });
  ASSERT_TRUE(stdfs::exists(work_of(child)));
  LogCapture log;
  Volume v(root, true, false, 0);
  EXPECT_EQ(tree(root), (std::vector<std::string>{"d/", "d/x.txt", "keep.txt", "old.txt"}));
  EXPECT_EQ(read_all(root + "/d/x.txt"), "old x");
  const std::string p = std::to_string(child);
  EXPECT_EQ(log.matching("uncommitted work folder of process " + p + " discarded (save.work." + p + ")").size(), 1u);
  EXPECT_EQ(log.matching("uncommitted journal of process " + p + " discarded (save.journal." + p + ")").size(), 1u);
  EXPECT_FALSE(stdfs::exists(work_of(child)));
  EXPECT_FALSE(stdfs::exists(root + ".journal." + p));
}

TEST_F(CommitFixture, EntriesOfLiveOwnOrUnnamedProcessesStay) {
  const pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::vector<std::string> kept = {
      root + ".work.abc", root + ".journal.abc", root + ".work.1", root + ".work." + std::to_string(live),
      root + ".journal." + std::to_string(::getpid()), root + ".work.99999999999999999999"};
  for (const auto& k : kept) stdfs::create_directories(k);
  {
    Volume v(root, true, false, 0);
    ASSERT_TRUE(v.IsReady());
  }
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  for (const auto& k : kept) EXPECT_TRUE(stdfs::exists(k)) << k;
}

TEST_F(CommitFixture, CrLfMarkersReplayLikeLf) {
  const pid_t dead = in_child([] {});
  write_file(work_of(dead) + "/n/f.txt", "moved");
  write_file(root + ".commit", "W " + work_of(dead) + "\r\nR " + root + "\r\nD old.txt\r\nM n\r\nF n/f.txt\r\n");
  LogCapture log;
  Volume v(root, true, false, 0);
  EXPECT_EQ(log.matching("finished now (3 changes)").size(), 1u);
  EXPECT_EQ(read_all(root + "/n/f.txt"), "moved");
  EXPECT_FALSE(stdfs::exists(root + "/old.txt"));
  EXPECT_FALSE(stdfs::exists(work_of(dead)));
}

TEST_F(CommitFixture, AReplayWhoseSourcesAreGoneCountsEveryLine) {
  const pid_t dead = in_child([] {});
  stdfs::create_directories(work_of(dead));
  write_file(root + ".commit", "W " + work_of(dead) + "\nR " + root + "\nF a\nF b/c\nM m\n");
  EXPECT_EQ(ReplayCommit(root + ".commit", root), 3);
  EXPECT_FALSE(stdfs::exists(root + ".commit"));
  EXPECT_TRUE(stdfs::is_directory(root + "/m"));
}

TEST_F(CommitFixture, LockNameIsFnv1aOfTheFolderPath) {
  const std::string cmd = "python3 -c \"import sys\nh=0xcbf29ce484222325\nfor b in sys.argv[1].encode():\n"
                          "  h=((h^b)*0x100000001b3)&0xFFFFFFFFFFFFFFFF\nprint('vexa_save_%016x'%h)\" '" +
                          root + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  ::pclose(p);
  std::string expected(line);
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(save_mutex_name(root), expected);
  {
    Volume v(root, true, false, 0);
  }
  EXPECT_TRUE(stdfs::exists(dir.path() / expected));
}

// A path deleted and made again ("D d", "M d", "F d/x.txt"): a replay cut
// short after any phase must still end with the new file.
TEST_F(CommitFixture, AReplayCutShortAfterAnyPhaseEndsWithTheNewFiles) {
  for (const char* phase : {"deletions", "files"}) {
    SCOPED_TRACE(phase);
    stdfs::remove_all(root);
    write_file(root + "/keep.txt", "keep");
    write_file(root + "/old.txt", "old");
    write_file(root + "/d/x.txt", "old x");
    in_child([&] {
      Volume v(root, true, false, 0);
      stage_replacement(v);
      g_die_at = phase;
      v.CommitSaveData();
    });
    ASSERT_TRUE(stdfs::exists(root + ".commit"));
    EXPECT_EQ(read_all(root + ".commit").find("\nD "), std::string::npos);
    {
      Volume v(root, true, false, 0);
      EXPECT_EQ(tree(root), committed());
      EXPECT_EQ(read_all(root + "/d/x.txt"), "new x");
    }
  }
}

TEST_F(CommitFixture, APlantedMarkerReachesNothingOutsideTheSave) {
  write_file(dir.file("outside/victim"), "precious");
  stdfs::create_symlink(dir.file("outside"), root + "/link");
  const pid_t dead = in_child([] {});
  write_file(work_of(dead) + "/link/victim", "evil");
  write_file(work_of(dead) + "/ok.txt", "fine");
  write_file(dir.file("elsewhere/ok.txt"), "elsewhere");
  write_file(root + ".commit", "W " + dir.file("elsewhere") + "\nR /etc\nW " + work_of(dead) +
                                  "\nD ../outside/victim\nD " + dir.file("outside/victim") +
                                  "\nM ../outside/made\nF link/victim\nD link/victim\nF ok.txt\n"
                                  "F ../outside/victim\nD d/../../outside\n" +
                                  std::string("D ..\0/x\n", 8));
  LogCapture log;
  Volume v(root, true, false, 0);
  EXPECT_EQ(read_all(dir.file("outside/victim")), "precious");
  EXPECT_FALSE(stdfs::exists(dir.file("outside/made")));
  EXPECT_EQ(read_all(dir.file("elsewhere/ok.txt")), "elsewhere");
  EXPECT_EQ(read_all(root + "/ok.txt"), "fine");
  EXPECT_FALSE(stdfs::exists(root + ".commit"));
  EXPECT_FALSE(log.matching("line refused").empty());
}

TEST_F(CommitFixture, AWriteAreaThatCannotBeWalkedDecidesNothing) {
  // The walk holds one descriptor per level: with the process out of
  // descriptors it fails part way, and the commit must not go on.
  const pid_t child = ::fork();
  if (child == 0) {
    log::set_sink(nullptr, nullptr);
    Volume v(root, true, false, 0);
    if (v.CreateFile("/staged", 0) != 0 || v.DeleteFile("/old.txt") != 0) ::_exit(2);
    std::string nested = "/n";
    for (int i = 0; i < 40; ++i, nested += "/n")
      if (v.CreateDirectory(nested) != 0) ::_exit(3);
    const int spare = ::dup(0);
    ::close(spare);
    rlimit limit{static_cast<rlim_t>(spare + 8), static_cast<rlim_t>(spare + 8)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (v.CommitSaveData() != kResultHostFailure) ::_exit(4);
    if (stdfs::exists(root + ".commit") || v.state->pending_deletions.count("/old.txt") != 1) ::_exit(5);
    ::_exit(0);  // the write area stays as a crash would leave it
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(stdfs::exists(work_of(child) + "/staged"));
  EXPECT_EQ(read_all(root + "/old.txt"), "old");
  EXPECT_FALSE(stdfs::exists(root + "/staged"));
}

TEST_F(CommitFixture, AJournalThatCannotBeWrittenDecidesNothing) {
  Volume v(root, true, false, 0);
  ASSERT_EQ(v.CreateFile("/staged", 0), 0u);
  const std::string journal = root + ".journal." + std::to_string(::getpid());
  stdfs::create_directories(journal + "/in_the_way");
  EXPECT_EQ(v.CommitSaveData(), kResultHostFailure);
  EXPECT_FALSE(stdfs::exists(root + ".commit"));
  EXPECT_FALSE(stdfs::exists(root + "/staged"));
  stdfs::remove_all(journal);
  ASSERT_EQ(v.CommitSaveData(), 0u);
  EXPECT_TRUE(stdfs::exists(root + "/staged"));
}

TEST_F(CommitFixture, AReadOnlyMountLeavesTheWritableMountsWorkAlone) {
  Volume writable(root, true, false, 0);
  ASSERT_EQ(writable.CreateFile("/staged", 0), 0u);
  {
    Volume ro(root, true, true, 0);
    ASSERT_TRUE(ro.IsReady());
    std::uint32_t type = 0;
    EXPECT_EQ(ro.GetEntryType("/staged", type), kResultPathNotFound);  // the committed view
    EXPECT_EQ(ro.GetEntryType("/keep.txt", type), 0u);
    EXPECT_EQ(ro.CommitSaveData(), 0u);
  }
  EXPECT_TRUE(stdfs::exists(work_of(::getpid()) + "/staged"));
  ASSERT_EQ(writable.CommitSaveData(), 0u);
  EXPECT_TRUE(stdfs::exists(root + "/staged"));
}

TEST_F(CommitFixture, AMarkerThatCannotBeFinishedKeepsWhatItNeeds) {
  const pid_t dead = in_child([] {});
  write_file(work_of(dead) + "/keep.txt/b", "b");  // keep.txt is a file in the root: the move fails
  write_file(root + ".commit", "W " + work_of(dead) + "\nR " + root + "\nF keep.txt/b\n");
  {
    LogCapture log;
    Volume v(root, true, false, 0);
    EXPECT_TRUE(v.IsReady());
    EXPECT_EQ(log.count("commit: moving keep.txt/b failed"), 1u);
    EXPECT_EQ(log.count("cannot be finished now"), 1u);
    EXPECT_EQ(log.count("finished now ("), 0u);
  }
  EXPECT_TRUE(stdfs::exists(root + ".commit"));
  EXPECT_EQ(read_all(work_of(dead) + "/keep.txt/b"), "b");
  // Once the way is clear the next mount finishes it.
  stdfs::remove(root + "/keep.txt");
  Volume v(root, true, false, 0);
  EXPECT_EQ(read_all(root + "/keep.txt/b"), "b");
  EXPECT_FALSE(stdfs::exists(root + ".commit"));
  EXPECT_FALSE(stdfs::exists(work_of(dead)));
}

TEST_F(CommitFixture, FolderPathsAreTakenWithoutTrailingSeparatorsAndNeverEmpty) {
  {
    Volume v(root + "//", true, false, 0);
    ASSERT_TRUE(v.IsReady());
    EXPECT_TRUE(stdfs::is_directory(work_of(::getpid())));
  }
  Volume none("", true, false, 0);
  EXPECT_FALSE(none.IsReady());
}

TEST_F(CommitFixture, WithoutARuntimeFolderCommitsGoOnUnlocked) {
  ::unsetenv("XDG_RUNTIME_DIR");
  LogCapture log;
  Volume v(root, true, false, 0);
  ASSERT_EQ(v.CreateFile("/n", 0), 0u);
  ASSERT_EQ(v.CommitSaveData(), 0u);
  EXPECT_TRUE(stdfs::exists(root + "/n"));
  EXPECT_EQ(log.count("save data lock unavailable (XDG_RUNTIME_DIR is not set)"), 1u);
  EXPECT_FALSE(stdfs::exists("/tmp/" + save_mutex_name(root)));
}

TEST_F(CommitFixture, UnmountDropsUncommittedChanges) {
  {
    Volume v(root, true, false, 0);
    ASSERT_EQ(v.CreateFile("/gone", 0), 0u);
  }
  EXPECT_FALSE(stdfs::exists(work_of(::getpid())));
  EXPECT_FALSE(stdfs::exists(root + "/gone"));
}

}  // namespace
}  // namespace vexa::services::fs
