// Service objects, the registry with its stub fallback, the service manager
// and the stub service, driven through the command dispatcher.

#include <gtest/gtest.h>

#include <stdexcept>

#include "config/settings.h"
#include "ipc/service.h"
#include "ipc/session.h"
#include "kernel/handle_table.h"
#include "runtime/kernel/log_capture.h"

namespace vexa::ipc {
namespace {

std::uint32_t run(Service& service, std::uint32_t command, const std::vector<std::uint8_t>& input, Response& out) {
  Request request;
  request.command = command;
  request.data = input.data();
  request.size = input.size();
  return dispatch_command(service, request, out);
}

std::uint32_t run(Service& service, std::uint32_t command, const std::vector<std::uint8_t>& input = {}) {
  Response out;
  return run(service, command, input, out);
}

std::vector<std::uint8_t> bytes(const char* text, std::size_t n) {
  return {reinterpret_cast<const std::uint8_t*>(text), reinterpret_cast<const std::uint8_t*>(text) + n};
}

std::shared_ptr<Service> two_commands(const char* name) {
  return make_service(name, [](Service& s) {
    s.add_command(0, "Zero", [](Request&, Response& r) {
      r.push_u32(7);
      return 0u;
    });
    s.add_command(1, "One", [](Request&, Response&) { return 0u; });
  });
}

TEST(Services, UnknownCommandAnswersStubResultLogsOnceAndIsCounted) {
  LogCapture log;
  auto first = two_commands("svc:a");
  auto second = two_commands("svc:a");
  EXPECT_EQ(run(*first, 5), 0xBCBD5u);
  EXPECT_EQ(run(*second, 5), 0xBCBD5u);
  EXPECT_EQ(run(*first, 0), 0u);
  EXPECT_EQ(log.count("svc:a cmd 5 not implemented (in 0 bytes) -> 0xbcbd5"), 1u);
  EXPECT_EQ(stats_summary(), "svc:a: 3 requests, 2 unhandled commands");
  EXPECT_EQ(first->unhandled.at(5), 1u);
  EXPECT_EQ(first->requests, 2u);
}

TEST(Services, ConfiguredStubResultAndFailingCommandsLoggedOnce) {
  config::set("ipc", "stub_result", "0x1234");
  LogCapture log;
  auto s = make_service("svc:b", [](Service& s) {
    s.add_command(3, "First", [](Request&, Response&) { return 1u; });
    s.add_command(3, "Second", [](Request&, Response&) { return 0x2A01u; });
  });
  EXPECT_EQ(run(*s, 9), 0x1234u);
  EXPECT_EQ(run(*s, 3), 0x2A01u);
  EXPECT_EQ(run(*s, 3), 0x2A01u);
  EXPECT_STREQ(s->find_command(3)->name, "Second");
  EXPECT_EQ(log.count("svc:b cmd 3 -> 0x2A01"), 1u);
  auto stub = create_service("nothing-here");
  EXPECT_EQ(run(*stub, 1), 0x1234u);
}

TEST(Services, ThrowingHandlerAnswersFA01WithAnEmptyResponse) {
  LogCapture log;
  auto s = make_service("svc:c", [](Service& s) {
    s.add_command(2, "Throws", [](Request&, Response& r) -> std::uint32_t {
      r.push_u32(1);
      r.move_handles.push_back(kernel::make_event(nullptr));
      throw std::runtime_error("boom");
    });
    s.add_command(3, "ThrowsInt", [](Request&, Response& r) -> std::uint32_t {
      r.objects.push_back(nullptr);
      throw 42;
    });
    s.add_command(4, "Empty", Handler{});
  });
  Response out;
  EXPECT_EQ(run(*s, 2, {}, out), 0xFA01u);
  EXPECT_TRUE(out.data.empty());
  EXPECT_TRUE(out.move_handles.empty());
  EXPECT_EQ(kernel::handle_count(), 0u);
  EXPECT_TRUE(log.has_text("service 'svc:c' cmd 2 threw: boom"));
  EXPECT_EQ(run(*s, 3, {}, out), 0xFA01u);
  EXPECT_TRUE(out.objects.empty());
  EXPECT_TRUE(log.has_text("service 'svc:c' cmd 3 threw a non-standard exception"));
  EXPECT_EQ(run(*s, 4, {}, out), 0xFA01u);
  EXPECT_THROW(make_service("x", {}), std::bad_function_call);
}

TEST(Services, SuccessWithHandleZeroBecomesAnError) {
  LogCapture log;
  auto s = make_service("svc:d", [](Service& s) {
    s.add_command(0, "NoEvent", [](Request&, Response& r) {
      r.move_handles.push_back(kernel::make_event(nullptr));
      r.copy_handles.push_back(0);
      return 0u;
    });
  });
  Response out;
  EXPECT_EQ(run(*s, 0, {}, out), 0xCE01u);
  EXPECT_TRUE(out.copy_handles.empty());
  EXPECT_EQ(kernel::handle_count(), 0u);  // the event it made is gone too
  EXPECT_EQ(log.count("answered success with handle 0"), 1u);
}

TEST(Services, RegistryFactoriesStubsAndReset) {
  LogCapture log;
  EXPECT_EQ(create_service("sm:")->name(), "sm:");
  EXPECT_NE(create_service("sm:"), create_service("sm:"));
  auto stub = create_service("xyz");
  EXPECT_TRUE(stub->is_stub());
  EXPECT_EQ(stub->name(), "xyz");
  create_service("xyz");
  EXPECT_EQ(log.count("ipc: no implementation for service 'xyz': using a stub"), 1u);

  register_service("fam", [] { return two_commands("first"); });
  register_service("fam", [] { return two_commands("second"); });
  EXPECT_EQ(create_service("fam")->name(), "second");
  EXPECT_FALSE(create_service("fam")->is_stub());
  register_service("empty", [] { return std::shared_ptr<Service>(); });
  EXPECT_TRUE(create_service("empty")->is_stub());
  EXPECT_EQ(list_stubbed(), (std::vector<std::string>{"xyz", "empty"}));
  EXPECT_TRUE(is_registered("fam"));

  reset_registry();
  EXPECT_EQ(list_services(), std::vector<std::string>{"sm:"});
  EXPECT_TRUE(create_service("fam")->is_stub());
  create_service("xyz");
  EXPECT_EQ(log.count("ipc: no implementation for service 'xyz': using a stub"), 2u);
  EXPECT_EQ(registered_names(), (std::vector<std::string>{"empty", "fam"}));
}

TEST(Services, TraceLogsEveryRequest) {
  config::set("ipc", "trace", "true");
  LogCapture log;
  auto s = two_commands("svc:t");
  run(*s, 1, {1, 2, 3});
  run(*s, 1);
  EXPECT_EQ(log.count("svc:t cmd 1 (in 3)"), 1u);
  EXPECT_EQ(log.count("svc:t cmd 1 (in 0)"), 1u);
}

TEST(Services, NoRequestsSummary) { EXPECT_EQ(stats_summary(), "ipc: no service requests"); }

TEST(ServiceManager, GetServiceHandleTakesTheNameFromTheInput) {
  LogCapture log;
  register_service("fsp-srv", [] { return two_commands("fsp-srv"); });
  register_service("appletOE", [] { return two_commands("appletOE"); });
  auto sm = make_sm();
  struct Case {
    std::vector<std::uint8_t> input;
    std::uint32_t result;
    const char* name;  // null: no object
  };
  const Case cases[] = {
      {bytes("fsp-srv\0", 8), 0, "fsp-srv"},
      {bytes("appletOEtail", 12), 0, "appletOE"},
      {bytes("ab", 2), 0, "ab"},
      {bytes("\0sm:\0\0\0\0", 8), 0xC15, nullptr},
      {{}, 0xC15, nullptr},
  };
  for (const auto& c : cases) {
    Response out;
    EXPECT_EQ(run(*sm, 1, c.input, out), c.result);
    if (!c.name) {
      EXPECT_TRUE(out.objects.empty());
      continue;
    }
    ASSERT_EQ(out.objects.size(), 1u);
    EXPECT_EQ(out.objects[0]->name(), c.name);
  }
  EXPECT_FALSE(create_service("fsp-srv")->is_stub());
  EXPECT_EQ(log.count("sm: GetServiceHandle(fsp-srv)"), 1u);
  EXPECT_EQ(log.count("sm: GetServiceHandle"), 3u);

  Response out;
  EXPECT_EQ(run(*sm, 1, bytes("xyz\0\0\0\0\0", 8), out), 0u);
  EXPECT_EQ(run(*sm, 1, bytes("xyz\0\0\0\0\0", 8), out), 0u);
  ASSERT_EQ(out.objects.size(), 2u);
  EXPECT_TRUE(out.objects[1]->is_stub());
  EXPECT_EQ(log.count("no implementation for service 'xyz'"), 1u);

  EXPECT_EQ(run(*sm, 2, bytes("abc", 3)), 0xBCBD5u);
  EXPECT_EQ(run(*sm, 3), 0xBCBD5u);
  EXPECT_TRUE(log.has_text("sm: RegisterService: guest-provided services are not supported"));
  EXPECT_TRUE(log.has_text("sm: UnregisterService: guest-provided services are not supported"));
  EXPECT_EQ(run(*sm, 0), 0u);
  EXPECT_TRUE(log.has_text("RegisterClient(pid 0)"));
  EXPECT_EQ(run(*sm, 4), 0u);
}

TEST(StubService, FirstCallOfEachCommandPerNameIsLoggedInFull) {
  LogCapture log;
  auto stub = create_service("xyz");
  std::vector<std::uint8_t> input(40);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7);
  Response out;
  EXPECT_EQ(run(*stub, 5, input, out), 0xBCBD5u);
  EXPECT_TRUE(out.data.empty());
  std::string hex;
  char two[3];
  for (std::size_t i = 0; i < 32; ++i) {
    std::snprintf(two, sizeof two, "%02x", input[i]);
    hex += two;
  }
  EXPECT_TRUE(log.has_text("STUB SERVICE xyz cmd 5 (in 40 bytes [" + hex +
                           "], 0 copy, 0 move handles, buffers a0 b0 x0 c0 w0) -> 0xbcbd5"));
  EXPECT_EQ(run(*stub, 5, input), 0xBCBD5u);
  EXPECT_EQ(run(*create_service("xyz"), 5, input), 0xBCBD5u);
  EXPECT_EQ(log.count("STUB SERVICE"), 1u);

  Request empty;
  empty.command = 6;
  empty.copy_handles = {1, 2};
  empty.b_buffers.resize(1);
  empty.w_buffers.resize(3);
  Response r;
  EXPECT_EQ(stub->handle_request(empty, r), 0xBCBD5u);
  EXPECT_TRUE(log.has_text(
      "STUB SERVICE xyz cmd 6 (in 0 bytes [], 2 copy, 0 move handles, buffers a0 b1 x0 c0 w3) -> 0xbcbd5"));
  EXPECT_EQ(stats_summary(), "xyz: 3 requests, 4 unhandled commands (stub)");
}

}  // namespace
}  // namespace vexa::ipc
