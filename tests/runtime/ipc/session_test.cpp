// Sessions and the request path over host message buffers: message kinds,
// replies with handles and objects, and replies that do not fit.

#include <gtest/gtest.h>

#include "diag/gauges.h"
#include "ipc/service.h"
#include "ipc/session.h"
#include "ipc_test_support.h"
#include "kernel/handle_table.h"
#include "runtime/kernel/log_capture.h"

namespace vexa::ipc {
namespace {

using test::cmif;
using test::MessageBuffer;
using test::read_cmif;

// A service whose commands exercise the reply path.
struct Probe {
  std::vector<std::shared_ptr<Service>> seen_objects;
  int closes = 0;
};

class ProbeService : public Service {
 public:
  ProbeService(const char* name, Probe* probe) : Service(name), probe_(probe) {}
  void on_close() override { ++probe_->closes; }

 private:
  Probe* probe_;
};

std::shared_ptr<Service> make_probe(Probe* probe, const char* name = "probe") {
  auto s = std::make_shared<ProbeService>(name, probe);
  s->add_command(0, "Echo", [](Request& rq, Response& rs) {
    rs.push_bytes(rq.data, 4);
    return 0u;
  });
  s->add_command(1, "TwoObjects", [probe](Request&, Response& rs) {
    rs.move_handles.push_back(kernel::make_event(nullptr));
    rs.objects.push_back(std::make_shared<ProbeService>("child-a", probe));
    rs.objects.push_back(std::make_shared<ProbeService>("child-b", probe));
    return 0u;
  });
  s->add_command(2, "FailsWithOutput", [](Request&, Response& rs) {
    rs.push_u32(0xDEAD);
    rs.move_handles.push_back(kernel::make_event(nullptr));
    rs.objects.push_back(std::make_shared<Service>("never"));
    return 0x2A01u;
  });
  s->add_command(3, "TakesObjects", [probe](Request& rq, Response&) {
    probe->seen_objects = rq.objects;
    return 0u;
  });
  s->add_command(4, "TooBig", [](Request&, Response& rs) {
    rs.data.resize(300);
    rs.move_handles.push_back(kernel::make_event(nullptr));
    return 0u;
  });
  s->add_command(5, "OneObject", [probe](Request&, Response& rs) {
    rs.objects.push_back(std::make_shared<ProbeService>("child", probe));
    return 0u;
  });
  return s;
}

std::vector<std::uint8_t> le32(std::uint32_t v) {
  std::vector<std::uint8_t> out;
  test::put32(out, v);
  return out;
}

struct Sessions : ::testing::Test {
  GuestContext ctx{};
  MessageBuffer buffer;
  Probe probe;
  LogCapture log;

  std::uint32_t send(std::uint32_t handle, const HipcMessage& m) {
    buffer.put(m);
    return SendSyncRequest(&ctx, handle, buffer.address(), 0x100);
  }
};

TEST_F(Sessions, ConnectToNamedPortOpensNewObjects) {
  std::uint32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(ConnectToNamedPort("sm:", &a), 0u);
  ASSERT_EQ(ConnectToNamedPort("sm:", &b), 0u);
  auto sa = kernel::get_object_as<KSession>(a), sb = kernel::get_object_as<KSession>(b);
  ASSERT_TRUE(sa && sb);
  EXPECT_NE(sa->service, sb->service);
  EXPECT_EQ(sa->service->name(), "sm:");
  EXPECT_EQ(log.count("ConnectToNamedPort(sm:) -> handle 0x"), 2u);

  register_service("abcdefghijkl", [this] { return make_probe(&probe); });
  ASSERT_EQ(ConnectToNamedPort("abcdefghijklmno", &c), 0u);
  EXPECT_EQ(kernel::get_object_as<KSession>(c)->service->name(), "probe");
  ASSERT_EQ(ConnectToNamedPort("nope", &c), 0u);
  ASSERT_EQ(ConnectToNamedPort("nope", &c), 0u);
  EXPECT_TRUE(kernel::get_object_as<KSession>(c)->service->is_stub());
  EXPECT_EQ(log.count("no implementation for service 'nope'"), 1u);

  EXPECT_EQ(ConnectToNamedPort(nullptr, &c), 0xCC01u);
  EXPECT_EQ(ConnectToNamedPort("", &c), 0xCC01u);
  EXPECT_EQ(ConnectToNamedPort("sm:", nullptr), 0xCC01u);
}

TEST_F(Sessions, MessageKindsAndMalformedRequests) {
  const std::uint32_t h = open_session(make_probe(&probe));
  ASSERT_NE(h, 0u);

  // Close: an empty reply header, the session stays open.
  HipcMessage close = cmif(0, {}, 2);
  EXPECT_EQ(send(h, close), 0u);
  EXPECT_EQ(buffer.words[0], 0u);
  EXPECT_EQ(buffer.words[1], 0u);
  EXPECT_TRUE(kernel::get_object_as<KSession>(h));

  // 12 bytes of raw data: too short for a command header; nothing written.
  buffer.put_raw(4, std::vector<std::uint8_t>(12, 0x11));
  const auto before = buffer.words;
  EXPECT_EQ(SendSyncRequest(&ctx, h, buffer.address(), 0x100), 0xE801u);
  EXPECT_EQ(buffer.words, before);

  EXPECT_EQ(send(h, cmif(0, {}, 9)), 0xE801u);
  EXPECT_EQ(log.count("SendSyncRequest(0x" + [&] {
              char t[16];
              std::snprintf(t, sizeof t, "%x", h);
              return std::string(t);
            }() + "): unknown message type 9"),
            1u);

  buffer.words.fill(0);
  buffer.words[1] = 0x80000000u;
  EXPECT_EQ(SendSyncRequest(&ctx, h, buffer.address(), 8), 0xE801u);
  EXPECT_EQ(log.count("malformed message (8 bytes): special header announced but missing"), 1u);

  EXPECT_EQ(send(0x3FFF0000, cmif(0)), 0xE401u);
  EXPECT_EQ(send(kernel::make_event(nullptr), cmif(0)), 0xE401u);
  EXPECT_EQ(SendSyncRequest(&ctx, h, 0, 0x100), 0xCC01u);

  // "SFCO" where "SFCI" belongs.
  HipcMessage bad = cmif(0, le32(1));
  test::put32(bad.raw, 0);
  bad.raw[3] = 'O';
  EXPECT_EQ(send(h, bad), 0u);
  EXPECT_EQ(read_cmif(buffer).result, 0xF601u);
  EXPECT_EQ(log.count("service 'probe': bad SFCI magic 0x4f434653"), 1u);
}

TEST_F(Sessions, PlainAndNumberedRequestsAreAnsweredInPlace) {
  const std::uint32_t h = open_session(make_probe(&probe));
  EXPECT_EQ(send(h, cmif(0, le32(0xC0FFEE))), 0u);
  auto r = read_cmif(buffer);
  EXPECT_EQ(r.magic, kMagicSfco);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(test::get32(r.out, 0), 0xC0FFEEu);
  EXPECT_EQ(r.message.type, 0);

  // TIPC type 17 runs command 1 with the whole raw data as input.
  HipcMessage tipc;
  tipc.type = 17;
  EXPECT_EQ(send(h, tipc), 0u);
  EXPECT_EQ(buffer.words[0] & 0xFFFF, 0u);
  auto t = buffer.reply(true);
  EXPECT_EQ(test::get32(t.raw, 0), 0u);   // the result word
  ASSERT_EQ(t.move_handles.size(), 3u);   // the command's event, then two sessions
  EXPECT_EQ(kernel::get_object(t.move_handles[0])->kind(), kernel::kKindEvent);
  EXPECT_EQ(kernel::get_object_as<KSession>(t.move_handles[1])->service->name(), "child-a");
  EXPECT_EQ(kernel::get_object_as<KSession>(t.move_handles[2])->service->name(), "child-b");

  tipc.type = 16;
  tipc.raw = le32(0xABCD);
  EXPECT_EQ(send(h, tipc), 0u);
  t = buffer.reply(true);
  EXPECT_EQ(test::get32(t.raw, 4), 0xABCDu);

  // A failing command delivers nothing but its result.
  const auto handles = kernel::handle_count();
  EXPECT_EQ(send(h, cmif(2)), 0u);
  r = read_cmif(buffer);
  EXPECT_EQ(r.result, 0x2A01u);
  EXPECT_TRUE(r.message.move_handles.empty());
  EXPECT_EQ(r.message.raw.size(), 16u + 8u);  // header and trailing padding
  EXPECT_EQ(kernel::handle_count(), handles);
}

TEST_F(Sessions, MovedSessionsBecomeInputObjectsAndLeaveTheTable) {
  auto target = make_probe(&probe, "target");
  const std::uint32_t h = open_session(make_probe(&probe));
  const std::uint32_t passed = open_session(target);
  const std::uint32_t event = kernel::make_event(nullptr);
  HipcMessage m = cmif(3);
  m.move_handles = {passed, event};
  m.copy_handles = {event};
  EXPECT_EQ(send(h, m), 0u);
  ASSERT_EQ(probe.seen_objects.size(), 2u);
  EXPECT_EQ(probe.seen_objects[0], target);
  EXPECT_EQ(probe.seen_objects[1], nullptr);
  EXPECT_FALSE(kernel::get_object(passed));
  EXPECT_FALSE(kernel::get_object(event));
}

TEST_F(Sessions, ReplyThatCannotFitRemovesWhatItMade) {
  const std::uint32_t h = open_session(make_probe(&probe));
  const auto handles = kernel::handle_count();
  EXPECT_EQ(send(h, cmif(4)), 0u);
  EXPECT_EQ(read_cmif(buffer).result, 0xF601u);
  EXPECT_EQ(kernel::handle_count(), handles);
  EXPECT_EQ(log.count("reply does not fit the message buffer (output buffer too small): answering 0xf601"), 1u);

  // Leave one free slot: the first returned object gets it, the second none.
  std::vector<std::uint32_t> fill;
  for (;;) {
    const std::uint32_t e = kernel::make_event(nullptr);
    if (!e) break;
    fill.push_back(e);
  }
  kernel::remove_handle(fill.back());
  kernel::remove_handle(fill[fill.size() - 2]);  // and one for the command's own event
  const auto full = kernel::handle_count();
  EXPECT_EQ(send(h, cmif(1)), 0u);
  auto r = read_cmif(buffer);
  EXPECT_EQ(r.result, 0xF601u);
  EXPECT_TRUE(r.message.move_handles.empty());
  EXPECT_EQ(kernel::handle_count(), full);
  EXPECT_EQ(log.count("(no free handle for a returned object)"), 1u);
}

TEST_F(Sessions, LastSessionClosesItsService) {
  const std::uint32_t a = open_session(make_probe(&probe));
  auto service = kernel::get_object_as<KSession>(a)->service;
  const std::uint32_t b = open_session(service);
  service.reset();
  kernel::remove_handle(a);
  EXPECT_EQ(probe.closes, 0);
  kernel::remove_handle(b);
  EXPECT_EQ(probe.closes, 1);
}

TEST_F(Sessions, BuffersOutsideGuestMemoryAreRefusedBeforeTheHandlerRuns) {
  const std::uint32_t h = open_session(make_probe(&probe));
  std::uint8_t host[64];
  const auto host_address = reinterpret_cast<std::uint64_t>(host);
  struct Case {
    const char* list;
    void (*add)(HipcMessage&, std::uint64_t);
  };
  const Case cases[] = {
      {"B buffer 0x1000 (64 bytes)", [](HipcMessage& m, std::uint64_t) { m.b_descs = {{0x1000, 64, 0}}; }},
      {"A buffer 0x7fff000 (4097 bytes)", [](HipcMessage& m, std::uint64_t) { m.a_descs = {{0x7FFF000, 4097, 0}}; }},
      {"X buffer 0x10 (16 bytes)", [](HipcMessage& m, std::uint64_t) { m.x_descs = {{0x10, 16, 0}}; }},
      {"C buffer 0x", [](HipcMessage& m, std::uint64_t a) {
         m.recv_list_flags = 2;
         m.c_descs = {{a, 64}};
       }},
  };
  for (const auto& c : cases) {
    HipcMessage m = cmif(3);
    c.add(m, host_address);
    buffer.put(m);
    const auto before = buffer.words;
    probe.seen_objects.assign(1, nullptr);
    EXPECT_EQ(SendSyncRequest(&ctx, h, buffer.address(), 0x100), 0xE601u) << c.list;
    EXPECT_EQ(buffer.words, before);
    EXPECT_EQ(probe.seen_objects.size(), 1u) << c.list;  // the command never ran
    EXPECT_EQ(log.count(c.list), 1u) << c.list;
  }

  // Empty descriptors are not followed and pass.
  HipcMessage m = cmif(3);
  m.b_descs = {{0, 0, 0}};
  m.x_descs = {{0x1234, 0, 0}};
  EXPECT_EQ(send(h, m), 0u);
  EXPECT_TRUE(probe.seen_objects.empty());
}

TEST_F(Sessions, GaugesFollowRequestsAndDomainObjects) {
  auto gauge = [](const char* name) {
    for (const auto& [n, v] : diag::snapshot_gauges())
      if (n == name) return v;
    return std::int64_t{-1};
  };
  EXPECT_EQ(gauge("ipc.requests_pending"), 0);
  EXPECT_EQ(gauge("ipc.domain_objects"), 0);
  std::int64_t during = -1;
  const std::uint32_t h = open_session(make_service("g", [&](Service& s) {
    s.add_command(0, "Peek", [&](Request&, Response&) {
      during = gauge("ipc.requests_pending");
      return 0u;
    });
  }));
  EXPECT_EQ(send(h, cmif(0)), 0u);
  EXPECT_EQ(during, 1);
  EXPECT_EQ(gauge("ipc.requests_pending"), 0);
}

}  // namespace
}  // namespace vexa::ipc
