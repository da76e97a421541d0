// The command-line generator writes modules the loader reads back, with the
// symbols where it says they are.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "loader/elf_image.h"
#include "loader/nso_image.h"
#include "runtime/config/temp_dir.h"

extern char** environ;

namespace {

// Runs the tool with an argument vector; its standard output goes to a file.
int run_tool(std::vector<std::string> args, const std::string& out_file) {
  args.insert(args.begin(), EXEFS_BUILDER_CLI);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::uint8_t> bytes_of_file(const std::string& path) {
  const std::string text = read_all(path);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

TEST(ExefsBuilderCli, WritesModulesTheLoaderReads) {
  TempDir dir;
  for (bool elf : {false, true}) {
    const std::string file = dir.file(elf ? "main.elf" : "main");
    std::vector<std::string> args = {"--out", file, "--text-size", "0x400", "--data-size", "0x20", "--bss", "0x1000",
                                     "--func", "nnMain=0x10:0x20", "--object", "g_value=0x8:8", "--import",
                                     "nn::os::SleepThread", "--hash", "gnu", "--build-id", "00112233"};
    if (elf) args.push_back("--elf");
    ASSERT_EQ(run_tool(args, dir.file("out.txt")), 0);

    // "name 0xoffset" lines.
    std::istringstream printed(read_all(dir.file("out.txt")));
    std::map<std::string, std::uint64_t> offsets;
    std::string name, value;
    while (printed >> name >> value) offsets[name] = std::stoull(value, nullptr, 16);
    ASSERT_EQ(offsets.size(), 2u);

    auto bytes = bytes_of_file(file);
    vexa::loader::LoadOptions options;
    options.name = "main";
    vexa::loader::NsoElf nso;
    if (!elf) {
      ASSERT_TRUE(vexa::loader::build_elf_from_nso(bytes.data(), bytes.size(), options, nso, nullptr));
      EXPECT_EQ(nso.build_id[0], 0x00);
      EXPECT_EQ(nso.build_id[3], 0x33);
      bytes = nso.elf;
    }
    std::vector<std::uint8_t> memory;
    std::string error;
    auto module = vexa::loader::read_image_detached(bytes.data(), bytes.size(), options, memory, &error);
    ASSERT_NE(module, nullptr) << error;
    EXPECT_EQ(module->symbols.size(), 4u);
    EXPECT_EQ(module->find("nnMain"), offsets["nnMain"]);
    EXPECT_EQ(module->find("g_value"), offsets["g_value"]);
    EXPECT_EQ(module->find("nn::os::SleepThread"), 0u);
    EXPECT_EQ(module->dyn.relasz, 24u) << "one GLOB_DAT slot for the import";
    // Code is RET instructions.
    EXPECT_EQ(memory[offsets["nnMain"]], 0xC0);
  }
}

TEST(ExefsBuilderCli, RefusesBadArguments) {
  TempDir dir;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"--out", dir.file("x"), "--text-size", "lots"},
           {"--out", dir.file("x"), "--func", "noequals"},
           {"--out", dir.file("x"), "--hash", "md5"},
           {"--out", dir.file("x"), "--build-id", "xyz0"},
           {"--out", dir.file("x"), "--frobnicate"},
           {"--out", dir.file("no/such/folder/x")}}) {
    EXPECT_NE(run_tool(args, dir.file("out.txt")), 0) << (args.empty() ? "" : args.back());
  }
}
