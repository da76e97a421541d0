// The runtime entry end to end: the sample title and its probe run as child
// processes, and their exit status, standard error and log are checked.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "runtime/startup_main/child_run.h"

namespace {

const std::string kExefs = TSR_EXEFS;

struct Result {
  child::Run run;
  std::string log;
};

Result start(const char* exe, std::vector<std::string> args, std::vector<std::string> env = {}) {
  child::Folder dir;
  const std::string log = dir.file("vexa.log");
  args.push_back("--log");
  args.push_back(log);
  env.push_back("VEXA_INI=" + dir.file("vexa.ini"));
  Result r;
  r.run = child::run(exe, args, env, dir.path().string());
  r.log = child::read_file(log);
  return r;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(CommandLineFailures, EachEndsWithStatus2AndItsText) {
  const std::string usage =
      "usage: zm4_boot --exefs DIR [--link host|rtld] [--gfx window|headless] [--prepare-shaders] [--log FILE]\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--exefs", kExefs, "--frobnicate"}, usage},
      {{"--exefs", kExefs, "--gfx"}, usage},
      {{"--gfx", "headless"},
       "--exefs is required: point it at the ExeFS you dumped from your own copy. To play, start the game from its "
       "launcher (press Set up there first).\n"},
      {{"--exefs", kExefs, "--nvn", "n2vel", "--gfx", "headless"}, "--nvn n2vel needs a window\n"},
  };
  for (const auto& c : cases) {
    // --log comes last, so it cannot swallow an option's missing value.
    std::vector<std::string> args = c.args;
    child::Folder dir;
    const child::Run r = child::run(TSR_EXE_PATH, args, {"VEXA_INI=" + dir.file("vexa.ini")}, dir.path().string());
    EXPECT_EQ(r.status, 2) << c.err;
    // Only the fatal text itself: the run stops before anything else writes.
    EXPECT_TRUE(r.err.size() >= c.err.size() && r.err.compare(r.err.size() - c.err.size(), c.err.size(), c.err) == 0)
        << r.err;
  }
}

TEST(ModuleTable, RefusalsAndMismatchesStopTheStart) {
  const struct {
    const char* probe;
    std::string text;
  } cases[] = {
      {"abi2", "lifted module main refused: lifted against ABI version 2, this runtime implements version 3 (re-lift the module)"},
      // A row without its ABI version pointer is refused, not dereferenced.
      {"abi_null", "lifted module main refused: lifted against ABI version 0, this runtime implements version 3 (re-lift the module)"},
      {"base", "module main mapped at 0x7100010000, lifted for 0x7100008000"},
      {"no_sdk", "the module table handed to the runtime has no sdk"},
      {"index_taken", "lifted module sdk refused: module index 1 is already registered (main)"},
  };
  for (const auto& c : cases) {
    const Result r = start(TSR_PROBE_PATH, {"--exefs", kExefs, "--gfx", "headless", "--addr", "0x7100001000"},
                           {std::string("TSR_PROBE=") + c.probe});
    EXPECT_EQ(r.run.status, 2) << c.probe << "\n" << r.run.err;
    EXPECT_TRUE(has(r.run.err, c.text + "\n")) << c.probe << "\n" << r.run.err;
  }
  // Without sdk every other row was still loaded and registered first.
  const Result no_sdk = start(TSR_PROBE_PATH, {"--exefs", kExefs, "--gfx", "headless"}, {"TSR_PROBE=no_sdk"});
  EXPECT_TRUE(has(no_sdk.log, "registered lifted module rtld (index 0)")) << no_sdk.log;
}

TEST(ModuleFiles, MissingFileIsNamed) {
  child::Folder empty;
  const Result r = start(TSR_EXE_PATH, {"--exefs", empty.path().string(), "--gfx", "headless"});
  EXPECT_EQ(r.run.status, 2);
  EXPECT_TRUE(has(r.run.err, "module file not found: " + empty.file("main") + "\n")) << r.run.err;
  EXPECT_FALSE(has(r.log, "registered lifted module")) << r.log;
}

TEST(Linking, ModulePagesCarryTheirSegmentsProtection) {
  const Result r = start(TSR_PROBE_PATH, {"--exefs", kExefs, "--gfx", "headless", "--addr", "0x7100001000"},
                         {"TSR_PROBE=maps"});
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  // main: two pages of text, one of read-only data, one of data.
  const struct {
    const char* start;
    const char* perms;
  } want[] = {{"7100000000-", "r-xp"}, {"7100002000-", "r--p"}, {"7100003000-", "rw-p"}};
  for (const auto& w : want) {
    const auto at = r.run.out.find(w.start);
    ASSERT_NE(at, std::string::npos) << r.run.out;
    EXPECT_EQ(r.run.out.substr(r.run.out.find(' ', at) + 1, 4), w.perms) << r.run.out;
  }
}

TEST(GuestEntry, DefaultEntryIsTheRtldBase) {
  const Result r = start(TSR_EXE_PATH, {"--exefs", kExefs, "--gfx", "headless"});
  EXPECT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_TRUE(has(r.log, "entering guest at 0x7102000000 (x1 = main thread handle 0x")) << r.log;
  // From rtld with host linking the slots go back to the image's values for
  // the guest's own dynamic linker.
  EXPECT_TRUE(has(r.log, "main: 7 relocated slots restored to the image's values for the guest's dynamic linker"))
      << r.log;
}

TEST(GuestEntry, AnAddressWithoutALiftedFunctionStopsTheStart) {
  const Result r = start(TSR_EXE_PATH, {"--exefs", kExefs, "--gfx", "headless", "--addr", "0x7100001004"});
  EXPECT_EQ(r.run.status, 2);
  EXPECT_TRUE(has(r.run.err, "the lifted module has no function at 0x7100001004\n")) << r.run.err;
}

TEST(GuestEntry, EntryModesPickTheirTarget) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string text;  // in the log, or on standard error for a stop
  } cases[] = {
      {{"--entry", "main", "--addr", "0x7100001400"}, 255, "entering guest at 0x7100001400 (x1 = main thread handle 0x"},
      // "start" enters the SDK's start function and ignores --addr.
      {{"--entry", "start", "--addr", "0x7100001000"}, 2, "the lifted module has no function at 0x7101068668\n"},
      {{"--entry", "main"}, 2, "the lifted module has no function at 0x710069fb7c\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--exefs", kExefs, "--gfx", "headless"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = start(TSR_EXE_PATH, args);
    EXPECT_EQ(r.run.status, c.status) << c.text << "\n" << r.run.err;
    EXPECT_TRUE(has(c.status == 2 ? r.run.err : r.log, c.text)) << r.log << r.run.err;
  }
}

TEST(GuestEntry, GuestLinkModeOnlyProtectsAndStackSizeIsASetting) {
  const Result r = start(TSR_EXE_PATH, {"--exefs", kExefs, "--gfx", "headless", "--link", "rtld"},
                         {"VEXA_BOOT_MAIN_STACK_KB=2048"});
  EXPECT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_FALSE(has(r.log, "linked main")) << r.log;
  EXPECT_FALSE(has(r.log, "bound to a logging stub")) << r.log;
  EXPECT_TRUE(has(r.log, "is now the guest main thread (stack 0x7e00000000..0x7e00200000)")) << r.log;
}

TEST(HostInput, HelpLineScriptedInputAndRouteFile) {
  child::Folder dir;
  const std::string route = dir.file("route.txt");
  {
    std::ofstream out(route);
    out << "+100 A\n-200 A\n# comment\nL300 5 6\n+400 nope\n";
  }
  const Result r = start(TSR_EXE_PATH, {"--exefs", kExefs, "--gfx", "headless"},
                         {"ZM4_ROUTE=" + route, "ZM4_ROUTE_DELAY=5", "ZM4_PRESS=A@100"});
  EXPECT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_TRUE(has(r.run.err, "input: live keyboard/gamepad on (WASD or arrows = move")) << r.run.err;
  EXPECT_TRUE(has(r.run.err, "F12 = screenshot into shots_manual\\\\); ZM4_NO_INPUT=1 turns it off\n")) << r.run.err;
  EXPECT_TRUE(has(r.run.err, "scripted input armed: A@100\n")) << r.run.err;
  EXPECT_TRUE(has(r.run.err, "route: 3 events from " + route + ", starting at +5 ms\n")) << r.run.err;

  const Result missing = start(TSR_EXE_PATH, {"--exefs", kExefs, "--gfx", "headless"}, {"ZM4_ROUTE=" + dir.file("none")});
  EXPECT_EQ(missing.run.status, 0);
  EXPECT_TRUE(has(missing.run.err, "route: cannot open " + dir.file("none") + "\n")) << missing.run.err;
}

}  // namespace
