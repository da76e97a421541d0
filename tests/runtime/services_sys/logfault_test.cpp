// The game's log packets and the fatal report.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.h"
#include "kernel/handle_table.h"
#include "runtime/config/temp_dir.h"
#include "runtime/support/log_capture.h"
#include "services/logfault/logfault.h"
#include "services/service_list.h"

namespace vexa::services {
namespace {

using Bytes = std::vector<std::uint8_t>;

void leb128(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

void chunk(Bytes& out, std::uint64_t key, const std::string& data) {
  leb128(out, key);
  leb128(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

Bytes packet(std::uint8_t flags, std::uint8_t severity, const Bytes& payload, std::int64_t size_delta = 0) {
  Bytes p(24 + payload.size(), 0);
  p[16] = flags;
  p[18] = severity;
  const auto size = static_cast<std::uint32_t>(static_cast<std::int64_t>(payload.size()) + size_delta);
  std::memcpy(p.data() + 20, &size, 4);
  if (!payload.empty()) std::memcpy(p.data() + 24, payload.data(), payload.size());
  return p;
}

// Sends one packet to a logger session as the game does, in an A buffer.
void send(ipc::Service& logger, const Bytes& p) {
  ipc::Request request;
  ipc::Response response;
  request.command = 0;
  request.a_buffers.push_back({reinterpret_cast<std::uint64_t>(p.data()), p.size()});
  EXPECT_EQ(logger.handle_request(request, response), 0u);
}

std::string line_of(const testing::LogCapture& log, const std::string& text) {
  const std::string l = log.find(text);
  const auto at = l.find("guestlog: ");
  return at == std::string::npos ? std::string() : l.substr(at + 10);
}

TEST(GuestLog, MessagesBecomeOneLineEach) {
  struct Case {
    std::vector<std::pair<int, std::string>> chunks;
    std::string line;
  };
  const std::string line12("\x0c", 1);
  const Case cases[] = {
      {{{2, "hello"}, {4, "a.cpp"}, {3, line12}, {5, "f"}}, "a.cpp:12 f: hello"},
      {{{2, "hello"}, {4, "a.cpp"}, {3, line12}, {5, "f"}, {6, "main"}, {7, "Main"}}, "[main] a.cpp:12 f: hello (thread Main)"},
      {{{2, "hello"}, {3, line12}, {5, "f"}}, "line 12 f: hello"},
      {{{2, std::string("a\r\nb\x01 ", 6)}}, "a\\r\\nb."},
      {{{2, "x"}, {8, std::string("\x02", 1)}, {99, "skipped"}}, "x (2 packets dropped)"},
  };
  auto logger = make_logger();
  for (const Case& c : cases) {
    testing::LogCapture log;
    Bytes payload;
    for (const auto& [key, data] : c.chunks) chunk(payload, key, data);
    send(*logger, packet(3, 1, payload));
    ASSERT_EQ(log.lines.size(), 1u) << c.line;
    EXPECT_NE(log.lines[0].find(" I "), std::string::npos) << "info level: " << log.lines[0];
    EXPECT_EQ(line_of(log, "guestlog: "), c.line);
  }
}

TEST(GuestLog, PacketsAreCheckedAndMessagesSpanPackets) {
  auto logger = make_logger();
  testing::LogCapture log;
  Bytes text;
  chunk(text, 2, "part ");
  send(*logger, packet(1, 3, text));  // head, error severity
  send(*logger, packet(0, 1, text));  // continuation: its severity is ignored
  send(*logger, packet(2, 1, text));  // tail
  const std::string joined = log.find("guestlog: part part part");
  EXPECT_NE(joined.find(" E "), std::string::npos) << joined;

  send(*logger, packet(3, 1, Bytes(6, 0), 4));
  EXPECT_EQ(log.count("log packet size mismatch (buffer 0x1e, header says 0x22), dropped"), 1);
  send(*logger, Bytes(10, 0));
  EXPECT_EQ(log.count("log packet of 10 bytes is shorter than its 0x18-byte header, dropped"), 1);

  // 6000 bytes of text without the tail are written at once, cut to 5000.
  Bytes big;
  chunk(big, 2, std::string(6000, 'z'));
  send(*logger, packet(1, 1, big));
  // Written before the tail came (the runtime log shortens long lines itself).
  const std::string cut = line_of(log, std::string(100, 'z'));
  EXPECT_GE(cut.find_first_not_of('z'), 1000u);
  send(*logger, packet(2, 1, text));
  EXPECT_EQ(log.count("continuation packet without a head packet; it starts a message"), 1);

  // A chunk that runs past the packet ends the walk; what came before stays.
  Bytes broken;
  chunk(broken, 2, "kept");
  broken.push_back(2);
  broken.push_back(50);
  broken.push_back('x');
  send(*logger, packet(3, 1, broken));
  EXPECT_EQ(log.count("malformed log chunk (3 bytes left in the packet), rest of the packet ignored"), 1);
  EXPECT_EQ(line_of(log, "kept"), "kept");
  Bytes overlong(12, 0xFF);
  send(*logger, packet(3, 1, overlong));
  EXPECT_EQ(log.count("malformed log chunk (12 bytes left"), 1);
  EXPECT_EQ(log.count("empty message from the guest, nothing written"), 1) << "nothing of it was usable";
  send(*logger, packet(3, 1, {}));
  EXPECT_EQ(log.count("empty message from the guest, nothing written"), 2);
}

// --- fatal ------------------------------------------------------------------

struct FatalFixture : ::testing::Test {
  TempDir dir;
  std::string report = dir.file("report.txt");
  void SetUp() override {
    config::clear();
    config::set("fatal", "report_path", report.c_str());
  }
  void TearDown() override { config::clear(); }
  std::uint32_t run(std::uint32_t command, Bytes input, Bytes* context = nullptr) {
    auto fatal = make_fatal_u();
    ipc::Request request;
    ipc::Response response;
    request.command = command;
    request.pid = 77;
    request.data = input.data();
    request.size = input.size();
    if (context) request.a_buffers.push_back({reinterpret_cast<std::uint64_t>(context->data()), context->size()});
    return fatal->handle_request(request, response);
  }
};

Bytes codes(std::uint32_t result, std::uint32_t policy, std::size_t size) {
  Bytes b(16, 0);
  std::memcpy(b.data(), &result, 4);
  std::memcpy(b.data() + 8, &policy, 4);
  b.resize(size);
  return b;
}

TEST_F(FatalFixture, ThrowFatalWritesTheReportAndEndsWithCodeFive) {
  EXPECT_EXIT(run(0, codes(0x294, 0, 16)), ::testing::ExitedWithCode(5), "");
  const std::string text = read_all(report);
  EXPECT_EQ(text.rfind("vexa fatal report\n  ResultCode: 2148-0001 (0x00000294)\n  FatalPolicy: ErrorReportAndErrorScreen (0)\n  Pid: 77\nCPU context: (none)\nthreads:\n", 0),
            0u)
      << text;
  EXPECT_NE(text.find("recent files (oldest first):\n"), std::string::npos);

  // An empty path: nothing written, the run still ends.
  config::set("fatal", "report_path", "");
  std::filesystem::remove(report);
  EXPECT_EXIT(run(0, codes(0x294, 0, 16)), ::testing::ExitedWithCode(5), "");
  EXPECT_FALSE(std::filesystem::exists(report));
}

TEST_F(FatalFixture, ReportFieldsWhenTheRunGoesOn) {
  config::set("fatal", "terminate", "false");
  auto getter = make_fatal_p();
  ipc::Request request;
  ipc::Response before;
  getter->handle_request(request, before);
  auto early = kernel::get_object_as<kernel::KEvent>(before.copy_handles.at(0));
  ASSERT_TRUE(early);
  reset_logfault();
  EXPECT_FALSE(early->is_signalled());

  testing::LogCapture log;
  EXPECT_EQ(run(0, codes(0x294, 0, 4)), 0u);
  EXPECT_NE(read_all(report).find("  ResultCode: 2000-0000 (0x00000000)\n"), std::string::npos)
      << "the code is read from 8 bytes on";
  EXPECT_TRUE(early->is_signalled());
  ipc::Response later;
  getter->handle_request(request, later);
  EXPECT_TRUE(kernel::get_object_as<kernel::KEvent>(later.copy_handles.at(0))->is_signalled());
  EXPECT_EQ(log.count("report written to " + report), 1);

  EXPECT_EQ(run(1, codes(1, 7, 12)), 0u);
  EXPECT_NE(read_all(report).find("  FatalPolicy: unknown (7)\n"), std::string::npos);

  Bytes small(100, 0);
  EXPECT_EQ(run(2, codes(1, 2, 12), &small), 0u);
  EXPECT_EQ(log.count("CPU context buffer is 100 bytes, need 0x250: reported without it"), 1);
  EXPECT_NE(read_all(report).find("CPU context: (none)"), std::string::npos);

  Bytes context(kFatalCpuContextSize, 0);
  for (std::uint64_t i = 0; i < 32; ++i) {
    const std::uint64_t address = 0x8000000 + 4 * i;
    std::memcpy(context.data() + 304 + 8 * i, &address, 8);
  }
  const std::uint32_t entries = 40;
  std::memcpy(context.data() + 576, &entries, 4);
  const std::uint64_t pc = 0x1234;
  std::memcpy(context.data() + 256, &pc, 8);
  EXPECT_EQ(run(2, codes(1, 2, 12), &context), 0u);
  const std::string text = read_all(report);
  EXPECT_NE(text.find("  StackTrace (40, first 32 shown):\n    0x0000000008000000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    0x000000000800007c\n  Registers:\n    X[00]: 0x0000000000000000\n"), std::string::npos);
  EXPECT_NE(text.find("    PC: 0x0000000000001234\n"), std::string::npos);
  EXPECT_EQ(text.find("0x0000000008000080"), std::string::npos) << "only the first 32 entries";

  config::set("fatal", "report_path", dir.file("missing/report.txt").c_str());
  run(0, codes(1, 0, 8));
  EXPECT_EQ(log.count("cannot write the fatal report to " + dir.file("missing/report.txt")), 1);
  EXPECT_EQ(log.count("report written to " + dir.file("missing/report.txt")), 0);
}

TEST(FatalReport, DefaultPathIsBesideTheExecutable) {
  const std::string path = default_fatal_report_path();
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(path, exe + "_fatal.txt") << "the test binary has no extension";
}

}  // namespace
}  // namespace vexa::services
