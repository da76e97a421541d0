// Initialisation with the guest address space at its fixed addresses; these
// reserve 0x7C_0000_0000 and up, so they run outside the sanitizer build.
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/log.h"
#include "startup/crash_handler.h"
#include "startup/runtime_init.h"
#include "runtime/config/temp_dir.h"
#include "vexa/runtime.h"

namespace {

constexpr std::uint64_t kStackRegion = 0x7C00000000ull;

void occupy_stack_region() {
  void* p = mmap(reinterpret_cast<void*>(kStackRegion), 1 << 16, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(reinterpret_cast<std::uint64_t>(p), kStackRegion);
}

vexa::RuntimeInitOptions all_on(const char* log_file) {
  vexa::RuntimeInitOptions o;
  o.settings_path = nullptr;
  o.log_file = log_file;
  return o;
}

TEST(FixedAddressInit, FullInitSucceedsOnce) {
  TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const std::string log = dir.file("run.log");
  ASSERT_TRUE(vexa::runtime_init(all_on(log.c_str())));
  ASSERT_TRUE(vexa::runtime_init(all_on(log.c_str())));
  // The regions are taken now.
  void* p = mmap(reinterpret_cast<void*>(kStackRegion), 1 << 16, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  EXPECT_EQ(p, MAP_FAILED);
  vexa::log_run_summary();
  vexa::log::flush();
  const std::string text = read_all(log);
  EXPECT_EQ(text.find("address-space layout could not be reserved"), std::string::npos);
  EXPECT_NE(text.find("end-of-run summary:"), std::string::npos);
}

TEST(FixedAddressInit, OccupiedLayoutFailsButKeepsCrashHandlerAndLog) {
  TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  occupy_stack_region();
  const std::string log = dir.file("run.log");
  EXPECT_FALSE(vexa::runtime_init(all_on(log.c_str())));
  EXPECT_FALSE(vexa::runtime_initialised());
  EXPECT_TRUE(vexa::diag::crash_handler_installed());
  vexa::log::flush();
  std::string text = read_all(log);
  const std::size_t error = text.find("runtime: address-space layout could not be reserved");
  ASSERT_NE(error, std::string::npos) << text;
  EXPECT_NE(text.find("mem: init failed: the stack region could not be reserved"), std::string::npos);
  // The remaining steps still ran.
  EXPECT_NE(text.find("config: [system] language", 0), std::string::npos);
  // A failed init is not remembered: the next call runs every step again
  // (and moves the first log aside).
  EXPECT_FALSE(vexa::runtime_init(all_on(log.c_str())));
  vexa::log::flush();
  EXPECT_NE(read_all(log).find("vexa starting"), std::string::npos);
  int logs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (read_all(entry.path().string()).find("vexa starting") != std::string::npos) ++logs;
  }
  EXPECT_EQ(logs, 2);
}

TEST(FixedAddressInitDeathTest, EntryEndsWithStartUpFailure) {
  TempDir dir;
  const std::string log = dir.file("boot.log");
  const std::string exefs = dir.file("exefs");
  auto start = [&log, &exefs] {
    occupy_stack_region();
    std::string arg0 = "tsr.exe", arg1 = "--log", arg2 = log, arg3 = "--exefs", arg4 = exefs;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), arg4.data(), nullptr};
    zm4_rt_main(5, argv);
  };
  EXPECT_EXIT(start(), ::testing::ExitedWithCode(2), "runtime start-up failed \\(address-space layout\\)");
  const std::string text = read_all(log);
  EXPECT_NE(text.find("address-space layout could not be reserved"), std::string::npos) << text;
}

}  // namespace
