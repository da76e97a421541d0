// The console core model on fake topologies, guest thread placement, and the
// placement on this machine's real scheduler.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "runtime/support/console_model.h"
#include "sched_support.h"

using namespace vexa;
using sched_test::cores;
using sched_test::SchedTest;

namespace {

constexpr std::uint64_t kSmt16Process = 0xFFFF;

std::vector<std::uint64_t> masks(const sched::CoreModel& m) {
  return std::vector<std::uint64_t>(m.core_masks, m.core_masks + m.cores);
}

std::uint64_t b(int p) { return std::uint64_t{1} << p; }

// Holds a slot lock file the way another runtime process would.
int hold_lock(const std::string& name) {
  const std::string folder = sched::slot_lock_folder();
  const int fd = open((folder + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  return fd;
}

std::uint64_t parse_list(const std::string& text) {
  std::uint64_t mask = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(pos, end - pos);
    const std::size_t dash = item.find('-');
    const int first = std::stoi(item);
    const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
    for (int p = first; p <= last && p < 64; ++p) mask |= b(p);
    pos = end + 1;
  }
  return mask;
}

}  // namespace

TEST_F(SchedTest, SmtPairsSoftAutoTakesSlotZeroOfTheFastestCoresFromTheTop) {
  fake->topology = cores(8, 2);
  fake->process = kSmt16Process;
  const sched::CoreModel m = sched::sched_apply();
  EXPECT_TRUE(m.on);
  EXPECT_TRUE(m.soft);
  EXPECT_EQ(m.pool, 0xFFFCu);  // the first physical core (0/1) stays with the host
  EXPECT_EQ(m.slot, 0);
  EXPECT_EQ(masks(m), (std::vector<std::uint64_t>{b(6), b(4), b(2)}));
  EXPECT_TRUE(log.has_text(
      "console cores: slot 0 of 2, the 1-th to 3-th fastest physical cores (mask 54); other vexa processes take other slots"));
  EXPECT_TRUE(log.has_text(
      "console core model ON, affinity soft: ideal processors (as masks) 40 10 4 for cores 0..2, every guest thread may "
      "run on processors fffc (14 of them)"));
}

TEST_F(SchedTest, ASecondProcessTakesTheNextSlot) {
  fake->topology = cores(8, 2);
  fake->process = kSmt16Process;
  const int other = hold_lock("vexa_core_slot_0");
  const sched::CoreModel m = sched::sched_apply();
  EXPECT_EQ(m.slot, 1);
  EXPECT_EQ(masks(m), (std::vector<std::uint64_t>{b(12), b(10), b(8)}));
  // Giving the slot up lets the next computation take slot 0 back.
  close(other);
  sched::reset_core_model();
  EXPECT_EQ(sched::sched_apply().slot, 0);
}

TEST_F(SchedTest, HostCpusUsesTheTopOfTheMaskWithoutASlot) {
  config::set("sched", "host_cpus", "f0");
  fake->topology = cores(8, 2);
  fake->process = kSmt16Process;
  const sched::CoreModel m = sched::sched_apply();
  EXPECT_TRUE(m.on);
  EXPECT_EQ(m.pool, 0xF0u);
  EXPECT_EQ(m.slot, -1);
  EXPECT_EQ(masks(m), (std::vector<std::uint64_t>{b(7), b(6), b(5)}));
  EXPECT_TRUE(log.has_text("host_cpus f0: using processors f0 of ffff"));
}

TEST_F(SchedTest, HostCpusOutsideTheProcessMaskIsIgnored) {
  config::set("sched", "host_cpus", "0xF0000");
  fake->topology = cores(8, 2);
  fake->process = kSmt16Process;
  EXPECT_EQ(sched::sched_apply().pool, kSmt16Process);
}

TEST_F(SchedTest, SixCoresOnFourSmtCoresUseSiblingsAsIdealProcessors) {
  config::set("sched", "app_cores", "6");
  fake->topology = cores(4, 2);
  fake->process = 0xFF;
  const sched::CoreModel m = sched::sched_apply();
  EXPECT_TRUE(m.on);
  EXPECT_EQ(m.slot, -1);
  EXPECT_EQ(m.pool, 0xFFu);
  // Cores 4 and 5 take the siblings of cores 3 and 2.
  EXPECT_EQ(masks(m), (std::vector<std::uint64_t>{b(6), b(4), b(2), b(0), b(1), b(3)}));
  EXPECT_TRUE(log.has_text("[sched] app_cores = 6 on 4 physical cores: cores 4..5 have SMT siblings as ideal processors"));
}

TEST_F(SchedTest, StrictSixCoresOnEightProcessorsShareTheTopOfTheMask) {
  vexa::testing::set_console_model(1);
  config::set("sched", "affinity", "strict");
  fake->topology = cores(4, 2);
  fake->process = 0xFF;
  const sched::CoreModel m = sched::sched_apply();
  EXPECT_TRUE(m.on);
  EXPECT_FALSE(m.soft);
  EXPECT_EQ(m.cores, 6);
  EXPECT_TRUE(log.has_text(
      "no processor slot: 8 processors, fewer than the 12 of one slot; sharing the top of the affinity mask"));
  EXPECT_EQ(log.count("every processor slot is held"), 0u);
  EXPECT_EQ(masks(m), (std::vector<std::uint64_t>{b(7), b(6), b(5), b(4), b(3), b(2)}));
}

TEST_F(SchedTest, HybridProcessorsKeepTheGuestOnPerformanceCores) {
  std::vector<sched::CoreRecord> topology = cores(8, 2, 1);  // P-cores 0-15
  for (const auto& e : cores(8, 1, 0, 16)) topology.push_back(e);  // E-cores 16-23
  fake->topology = topology;
  fake->process = 0xFFFFFF;
  const sched::CoreModel m = sched::sched_apply();
  EXPECT_EQ(m.pool, 0xFFFCu);
  EXPECT_TRUE(log.has_text(
      "hybrid CPU: restricting guest pool to 7 performance cores (mask fffc, excluding efficiency cores)"));
  // Performance cores sort first even though efficiency cores exist.
  EXPECT_EQ(sched::physical_cores_fastest_first(0xFFFFFF, false).front(), b(0));
  EXPECT_EQ(sched::physical_cores_fastest_first(0xFF0000, false).size(), 8u);
}

TEST_F(SchedTest, PickTopUsesProcessorSlots) {
  config::set("sched", "pick", "top");
  fake->topology = cores(16, 1);
  fake->process = 0xFFFF;
  const int other = hold_lock("vexa_console_cores_0");
  const sched::CoreModel m = sched::sched_apply();
  close(other);
  EXPECT_EQ(m.slot, 1);
  // Slot 1 is the 7th to 12th processor from the top: 9..4.
  EXPECT_TRUE(log.has_text("console cores in processor slot 1 of 2 (mask 3f0); other vexa processes take other slots"));
  EXPECT_EQ(masks(m), (std::vector<std::uint64_t>{b(9), b(7), b(5)}));
  EXPECT_EQ(m.pool, 0xFFFEu);  // the pool is not narrowed to the slot
}

// Without a private $XDG_RUNTIME_DIR (containers, CI) the locks go to a
// private per-user folder in the temporary folder.
TEST_F(SchedTest, SlotLocksFallBackToAPrivateTemporaryFolder) {
  const std::string tmp = runtime_dir + "/tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 01777), 0);
  setenv("TMPDIR", tmp.c_str(), 1);
  const std::string fallback = tmp + "/vexa-" + std::to_string(getuid());
  chmod(runtime_dir.c_str(), 0777);
  EXPECT_EQ(sched::slot_lock_folder(), fallback);
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(sched::slot_lock_folder(), fallback);
  struct stat st {};
  ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());

  // Two runtimes: another process holds slot 0, this one takes slot 1.
  config::set("sched", "pick", "top");
  fake->topology = cores(16, 1);
  fake->process = 0xFFFF;
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const sched::CoreModel first = sched::sched_apply();
    const char slot = static_cast<char>('0' + first.slot);
    if (write(ready[1], &slot, 1) != 1) _exit(2);
    char byte;
    if (read(done[0], &byte, 1) != 1) _exit(3);
    _exit(0);
  }
  char first_slot = 0;
  ASSERT_EQ(read(ready[0], &first_slot, 1), 1);
  const sched::CoreModel m = sched::sched_apply();
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  EXPECT_EQ(first_slot, '0');
  EXPECT_EQ(m.slot, 1);
  EXPECT_TRUE(std::filesystem::exists(fallback + "/vexa_console_cores_0.lock"));
  EXPECT_EQ(log.count("every processor slot is held"), 0u);
  unsetenv("TMPDIR");
}

TEST_F(SchedTest, SlotLocksRefuseAFolderThatIsNotPrivate) {
  const std::string tmp = runtime_dir + "/tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 01777), 0);
  setenv("TMPDIR", tmp.c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");
  const std::string fallback = tmp + "/vexa-" + std::to_string(getuid());
  // Open to others, or a link planted in its place: no folder, no slots.
  ASSERT_EQ(mkdir(fallback.c_str(), 0700), 0);
  chmod(fallback.c_str(), 0777);
  EXPECT_EQ(sched::slot_lock_folder(), "");
  rmdir(fallback.c_str());
  ASSERT_EQ(symlink(runtime_dir.c_str(), fallback.c_str()), 0);
  EXPECT_EQ(sched::slot_lock_folder(), "");
  // Without slots the model still goes on from the top of the pool, and the
  // log says why.
  fake->topology = cores(8, 2);
  fake->process = kSmt16Process;
  const sched::CoreModel m = sched::sched_apply();
  EXPECT_TRUE(m.on);
  EXPECT_EQ(m.slot, -1);
  EXPECT_EQ(masks(m), (std::vector<std::uint64_t>{b(15), b(13), b(11)}));
  EXPECT_TRUE(log.has_text("processor slots unavailable: their lock files cannot be made in a private folder; "
                           "sharing the top of the affinity mask"));
  EXPECT_EQ(log.count("every processor slot is held"), 0u);
  unsetenv("TMPDIR");
}

TEST_F(SchedTest, TooFewProcessorsTurnTheModelOff) {
  fake->topology = cores(1, 1);
  fake->process = 0x1;
  EXPECT_FALSE(sched::sched_apply().on);
  EXPECT_TRUE(log.has_text("console core model NOT possible: fewer than 3 usable host processors"));
}

TEST_F(SchedTest, UnknownAffinityFallsBackToSoft) {
  config::set("sched", "affinity", "Hard");
  fake->topology = cores(8, 2);
  fake->process = kSmt16Process;
  EXPECT_TRUE(sched::sched_apply().soft);
  EXPECT_TRUE(log.has_text("[sched] affinity = Hard is not soft or strict: soft"));
}

TEST_F(SchedTest, PriorityTableFollowsTheModel) {
  struct Row {
    std::int32_t guest, on, off;
  };
  const Row rows[] = {{0, 15, 2},  {32, 15, 2}, {33, 2, 1},  {36, 2, 1},   {37, 1, 1},  {43, 1, 1},
                      {44, 0, 0},  {45, -1, -1}, {46, -2, -1}, {55, -2, -1}, {56, -2, -2}, {63, -2, -2}};
  fake->topology = cores(8, 2);
  fake->process = kSmt16Process;
  for (const Row& r : rows) EXPECT_EQ(sched::host_priority(r.guest), r.on) << r.guest;
  sched::reset_core_model();
  config::set("sched", "console_cores", "0");
  for (const Row& r : rows) EXPECT_EQ(sched::host_priority(r.guest), r.off) << r.guest;
}

TEST_F(SchedTest, SoftPlacementSetsThePoolAndTheIdealProcessor) {
  fake->topology = cores(8, 2);
  fake->process = kSmt16Process;
  auto t = make_thread(101, 30, 1, 0b111);
  sched::apply_to_thread(*t);
  EXPECT_EQ(fake->affinity[101], 0xFFFCu);
  EXPECT_EQ(fake->ideal[101], 4);  // console core 1
  EXPECT_EQ(fake->prio[101], 15);
  EXPECT_EQ(t->host_affinity, 0xFFFCu);

  // An ideal core outside the mask falls back to the mask's lowest core.
  auto u = make_thread(102, 44, 0, 0b100);
  sched::apply_to_thread(*u);
  EXPECT_EQ(fake->ideal[102], 2);

  // No host thread: nothing happens.
  auto v = make_thread(103);
  v->host_thread.reset();
  sched::apply_to_thread(*v);
  EXPECT_EQ(fake->affinity.count(103), 0u);
}

TEST_F(SchedTest, StrictPlacementPinsToTheMaskedCores) {
  config::set("sched", "affinity", "strict");
  fake->topology = cores(8, 2);
  fake->process = kSmt16Process;
  const sched::CoreModel m = sched::sched_apply();
  auto t = make_thread(201, 44, 0, 0b101);
  sched::apply_to_thread(*t);
  EXPECT_EQ(fake->affinity[201], m.core_masks[0] | m.core_masks[2]);
  EXPECT_EQ(fake->ideal.count(201), 0u);
  auto u = make_thread(202, 44, 0, 0);
  sched::apply_to_thread(*u);
  EXPECT_EQ(fake->affinity[202], m.core_masks[0]);
}

TEST_F(SchedTest, ModelOffLeavesAffinityAndAnswersTheIdealCore) {
  config::set("sched", "console_cores", "false");
  fake->topology = cores(8, 2);
  fake->process = kSmt16Process;
  auto t = make_thread(301, 40, 2, 0b100);
  sched::apply_to_thread(*t);
  EXPECT_EQ(fake->affinity.count(301), 0u);
  EXPECT_EQ(fake->prio[301], 1);
  EXPECT_TRUE(log.has_text("console core model off ([sched] console_cores = 0)"));
  EXPECT_EQ(sched::current_core(), 0);  // no guest thread on this host thread
}

TEST_F(SchedTest, StrictCurrentCoreComesFromTheProcessor) {
  config::set("sched", "affinity", "strict");
  fake->topology = cores(8, 2);
  fake->process = kSmt16Process;
  // Strict keeps processor 0 in the pool: the cores are 4, 2 and 0.
  fake->processor = 2;
  EXPECT_EQ(sched::current_core(), 1);
  fake->processor = 9;  // no console core: the ideal core, 0 without a thread
  EXPECT_EQ(sched::current_core(), 0);
}

TEST_F(SchedTest, PriorityClassAutoNeedsAWindow) {
  sched::timer_resolution(false);
  EXPECT_EQ(log.count("process priority class"), 0u);
  config::set("sched", "priority_class", "turbo");
  sched::timer_resolution(true);
  EXPECT_TRUE(log.has_text("[sched] priority_class = turbo is not auto, high, above_normal or normal: left alone"));
  config::set("sched", "priority_class", "Normal");
  sched::timer_resolution(true);
  EXPECT_TRUE(log.has_text("process priority class: normal"));
}

// On this machine's scheduler: the placement shows in /proc.
TEST_F(SchedTest, RealPlacementShowsInProc) {
  sched::set_host_cpu(nullptr);
  const std::uint64_t process = sched::host_cpu()->process_mask();
  std::uint64_t top = 0;
  int taken = 0;
  for (int p = 63; p >= 0 && taken < 3; --p)
    if (process & b(p)) {
      top |= b(p);
      ++taken;
    }
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(top));
  config::set("sched", "host_cpus", text);

  std::promise<std::uint32_t> tid;
  std::promise<void> done;
  std::thread worker([&] {
    tid.set_value(sched::current_tid());
    done.get_future().wait();
  });
  const std::uint32_t id = tid.get_future().get();
  auto t = make_thread(id, 44, 0, 1);
  sched::apply_to_thread(*t);

  std::ifstream status("/proc/self/task/" + std::to_string(id) + "/status");
  std::string line, allowed;
  while (std::getline(status, line))
    if (line.rfind("Cpus_allowed_list:", 0) == 0) allowed = line.substr(line.find_first_not_of(" \t", 18));
  done.set_value();
  worker.join();
  if (taken >= 3) {
    EXPECT_EQ(parse_list(allowed), top) << allowed;
    EXPECT_EQ(t->host_affinity, top);
  } else {
    EXPECT_FALSE(sched::sched_apply().on);
  }
}
