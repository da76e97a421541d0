// Domains and control messages: conversion, object ids, closing, copying
// and cloning, and the domain replies of failures.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "diag/gauges.h"
#include "ipc/service.h"
#include "ipc/session.h"
#include "ipc_test_support.h"
#include "kernel/handle_table.h"
#include "runtime/kernel/log_capture.h"

namespace vexa::ipc {
namespace {

using test::cmif;
using test::control;
using test::domain_cmif;
using test::get32;
using test::MessageBuffer;
using test::read_cmif;

class Counted : public Service {
 public:
  Counted(const char* name, int* closes) : Service(name), closes_(closes) {
    add_command(0, "Name", [this](Request&, Response& r) {
      r.push_bytes(this->name().data(), this->name().size());
      return 0u;
    });
    add_command(1, "Objects", [closes](Request& rq, Response& r) {
      for (std::uint32_t i = 0; i < rq.u32(0); ++i) {
        r.push_u32(0xAB);
        r.objects.push_back(std::make_shared<Counted>("child", closes));
      }
      return 0u;
    });
  }
  void on_close() override { ++*closes_; }

 private:
  int* closes_;
};

std::int64_t gauge(const char* name) {
  for (const auto& [n, v] : diag::snapshot_gauges())
    if (n == name) return v;
  return -1;
}

std::vector<std::uint8_t> le32(std::uint32_t v) {
  std::vector<std::uint8_t> out;
  test::put32(out, v);
  return out;
}

// A domain reply: header count, CMIF result, output bytes and object ids.
struct DomainReply {
  std::uint32_t count = 0;
  std::uint32_t result = 0;
  std::vector<std::uint8_t> rest;
};

struct Domains : ::testing::Test {
  GuestContext ctx{};
  MessageBuffer buffer;
  LogCapture log;
  int closes = 0;
  std::uint32_t session = 0;

  void SetUp() override { session = open_session(std::make_shared<Counted>("root", &closes)); }

  std::uint32_t send(std::uint32_t h, const HipcMessage& m) {
    buffer.put(m);
    return SendSyncRequest(&ctx, h, buffer.address(), 0x100);
  }
  DomainReply domain_reply() {
    auto m = buffer.reply();
    DomainReply r;
    r.count = get32(m.raw, 0);
    r.result = get32(m.raw, 24);
    if (m.raw.size() > 32) r.rest.assign(m.raw.begin() + 32, m.raw.end());
    return r;
  }
  void convert(std::uint32_t h) {
    ASSERT_EQ(send(h, control(0)), 0u);
    auto r = read_cmif(buffer);
    ASSERT_EQ(r.result, 0u);
    ASSERT_EQ(get32(r.out, 0), 1u);
  }
};

TEST_F(Domains, ConvertTwiceKeepsIdOneAndCountsOnce) {
  convert(session);
  convert(session);
  EXPECT_EQ(gauge("ipc.domain_objects"), 1);
  EXPECT_EQ(send(session, domain_cmif(1, 0)), 0u);
  auto r = domain_reply();
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(std::string(r.rest.begin(), r.rest.begin() + 4), "root");
}

TEST_F(Domains, ReturnedObjectsGetIncreasingIds) {
  convert(session);
  EXPECT_EQ(send(session, domain_cmif(1, 1, le32(2))), 0u);
  auto r = domain_reply();
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(get32(r.rest, 0), 0xABu);
  EXPECT_EQ(get32(r.rest, 4), 0xABu);
  EXPECT_EQ(get32(r.rest, 8), 2u);
  EXPECT_EQ(get32(r.rest, 12), 3u);
  EXPECT_EQ(send(session, domain_cmif(1, 1, le32(1))), 0u);
  EXPECT_EQ(get32(domain_reply().rest, 4), 4u);
  EXPECT_EQ(gauge("ipc.domain_objects"), 4);
  EXPECT_TRUE(domain_reply().count == 1u);

  // Objects are addressed by id; an input object id names another object.
  EXPECT_EQ(send(session, domain_cmif(3, 0)), 0u);
  const auto child = domain_reply().rest;
  EXPECT_EQ(std::string(child.begin(), child.begin() + 5), "child");
}

TEST_F(Domains, FailuresAnswerInADomainReply) {
  convert(session);
  EXPECT_EQ(send(session, domain_cmif(7, 0)), 0u);
  auto r = domain_reply();
  EXPECT_EQ(r.result, 0xF601u);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(log.count("service 'root': domain object 7 not found"), 1u);

  HipcMessage bad_kind = domain_cmif(1, 0, {}, {}, 5);
  EXPECT_EQ(send(session, bad_kind), 0u);
  EXPECT_EQ(domain_reply().result, 0xF601u);
  EXPECT_EQ(log.count("domain request kind 5 not supported"), 1u);

  HipcMessage bad_magic = domain_cmif(1, 0);
  bad_magic.raw[19] = 'O';
  EXPECT_EQ(send(session, bad_magic), 0u);
  EXPECT_EQ(domain_reply().result, 0xF601u);
  EXPECT_EQ(log.count("domain request to object 1: bad SFCI magic 0x4f434653"), 1u);

  // Kind 1, two input ids and a payload of 24 bytes need 48 bytes of raw data.
  HipcMessage short_msg = domain_cmif(1, 0, std::vector<std::uint8_t>(8), {1, 1});
  short_msg.raw.resize(44);
  buffer.put_raw(4, short_msg.raw);
  const auto before = buffer.words;
  EXPECT_EQ(SendSyncRequest(&ctx, session, buffer.address(), 0x100), 0xE801u);
  EXPECT_EQ(buffer.words, before);
  short_msg.raw.resize(48);
  buffer.put_raw(4, short_msg.raw);
  EXPECT_EQ(SendSyncRequest(&ctx, session, buffer.address(), 0x100), 0u);
}

TEST_F(Domains, CloseRemovesAnObjectAndRunsItsOnClose) {
  convert(session);
  ASSERT_EQ(send(session, domain_cmif(1, 1, le32(1))), 0u);
  EXPECT_EQ(send(session, domain_cmif(2, 0, {}, {}, 2)), 0u);
  EXPECT_EQ(domain_reply().result, 0u);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(gauge("ipc.domain_objects"), 1);
  EXPECT_EQ(send(session, domain_cmif(2, 0)), 0u);
  EXPECT_EQ(domain_reply().result, 0xF601u);
  EXPECT_EQ(send(session, domain_cmif(2, 0, {}, {}, 2)), 0u);  // already gone: still 0
  EXPECT_EQ(domain_reply().result, 0u);
}

TEST_F(Domains, ControlCommands) {
  EXPECT_EQ(send(session, control(3)), 0u);
  auto r = read_cmif(buffer);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(get32(r.out, 0), 0x8000u);
  EXPECT_EQ(send(session, control(9)), 0u);
  EXPECT_EQ(read_cmif(buffer).result, 0x4201u);
  EXPECT_EQ(log.count("control command 9 not implemented"), 1u);
  EXPECT_EQ(send(session, control(1, le32(1))), 0u);
  EXPECT_EQ(read_cmif(buffer).result, 0xFA01u);  // not a domain
  HipcMessage no_magic = control(3);
  no_magic.raw[0] = 'X';
  EXPECT_EQ(send(session, no_magic), 0u);
  EXPECT_EQ(read_cmif(buffer).result, 0xF601u);
  EXPECT_EQ(log.count("control message without an SFCI header (magic 0x49434658)"), 1u);

  convert(session);
  EXPECT_EQ(send(session, control(1, le32(9))), 0u);
  EXPECT_EQ(read_cmif(buffer).result, 0xF601u);
  EXPECT_EQ(send(session, control(1, le32(1))), 0u);
  r = read_cmif(buffer);
  ASSERT_EQ(r.result, 0u);
  ASSERT_EQ(r.message.move_handles.size(), 1u);
  const std::uint32_t plain = r.message.move_handles[0];
  auto copy = kernel::get_object_as<KSession>(plain);
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->is_domain);
  EXPECT_EQ(copy->service, kernel::get_object_as<KSession>(session)->service);
  EXPECT_EQ(send(plain, cmif(0)), 0u);  // a plain CMIF request on the copy
  const auto out = read_cmif(buffer).out;
  EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "root");
}

TEST_F(Domains, CloneKeepsTheDomainAliveAfterTheOriginalCloses) {
  convert(session);
  ASSERT_EQ(send(session, domain_cmif(1, 1, le32(1))), 0u);
  for (std::uint32_t command : {2u, 4u}) {
    ASSERT_EQ(send(session, control(command)), 0u);
    auto r = read_cmif(buffer);
    ASSERT_EQ(r.result, 0u);
    ASSERT_EQ(r.message.move_handles.size(), 1u);
    const std::uint32_t clone = r.message.move_handles[0];
    if (command == 4) {
      kernel::remove_handle(clone);
    } else {
      kernel::remove_handle(session);
      session = clone;
    }
  }
  // Only the clone of command 2 is left.
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(gauge("ipc.domain_objects"), 2);
  ASSERT_EQ(send(session, domain_cmif(2, 0)), 0u);
  EXPECT_EQ(domain_reply().result, 0u);
  kernel::remove_handle(session);
  EXPECT_EQ(closes, 2);  // the child and the root
  EXPECT_EQ(gauge("ipc.domain_objects"), 0);
}

TEST_F(Domains, DomainReplyThatCannotFitDropsItsNewIds) {
  convert(session);
  // 40 objects: 40 output words and 40 ids do not fit 256 bytes.
  EXPECT_EQ(send(session, domain_cmif(1, 1, le32(40))), 0u);
  auto r = domain_reply();
  EXPECT_EQ(r.result, 0xF601u);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(gauge("ipc.domain_objects"), 1);
  EXPECT_EQ(closes, 40);
  EXPECT_EQ(send(session, domain_cmif(1, 1, le32(1))), 0u);
  EXPECT_EQ(get32(domain_reply().rest, 4), 42u);  // ids are never reused
}

TEST_F(Domains, ConcurrentRequestsOnOneDomainGetDistinctIds) {
  convert(session);
  ASSERT_EQ(send(session, control(2)), 0u);
  const std::uint32_t clone = read_cmif(buffer).message.move_handles.at(0);
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::vector<std::uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      GuestContext own{};
      MessageBuffer mine;
      for (int i = 0; i < kEach; ++i) {
        mine.put(domain_cmif(1, 1, le32(1)));
        if (SendSyncRequest(&own, t % 2 ? clone : session, mine.address(), 0x100) != 0) return;
        auto m = mine.reply();
        ids[t].push_back(get32(m.raw, 32 + 4));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint32_t> all;
  for (const auto& list : ids) {
    EXPECT_EQ(list.size(), static_cast<std::size_t>(kEach));
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 2u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint32_t>(kThreads * kEach + 1));
  EXPECT_EQ(gauge("ipc.domain_objects"), kThreads * kEach + 1);
}

}  // namespace
}  // namespace vexa::ipc
