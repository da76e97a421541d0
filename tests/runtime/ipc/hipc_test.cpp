// The HIPC codec: records written and parsed back, every limit of the header
// fields, and every way a request can be cut short.

#include <gtest/gtest.h>

#include <random>

#include "ipc/hipc.h"

namespace vexa::ipc {
namespace {

HipcMessage random_message(std::mt19937_64& rng) {
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  HipcMessage m;
  static const std::uint16_t kTypes[] = {0, 1, 2, 4, 5, 15, 16, 17, 0x40};
  m.type = kTypes[pick(std::size(kTypes))];
  m.has_pid = pick(2);
  if (m.has_pid) m.pid = rng();
  for (auto n = pick(16); n; --n) m.copy_handles.push_back(static_cast<std::uint32_t>(rng()));
  for (auto n = pick(16); n; --n) m.move_handles.push_back(static_cast<std::uint32_t>(rng()));
  for (auto n = pick(16); n; --n)
    m.x_descs.push_back({rng() & ((1ull << 39) - 1), static_cast<std::uint32_t>(pick(0x10000)),
                         static_cast<std::uint32_t>(pick(16))});
  for (auto* list : {&m.a_descs, &m.b_descs, &m.w_descs})
    for (auto n = pick(16); n; --n)
      list->push_back({rng() & ((1ull << 39) - 1), rng() & ((1ull << 36) - 1), static_cast<std::uint32_t>(pick(4))});
  m.recv_list_flags = static_cast<std::uint32_t>(pick(16));
  for (auto n = receive_count(m.recv_list_flags); n; --n)
    m.c_descs.push_back({rng() & ((1ull << 48) - 1), static_cast<std::uint32_t>(pick(0x10000))});
  // Up to the largest raw section the 10-bit size field holds.
  for (auto n = pick(4096 - 3 - 32); n; --n) m.raw.push_back(static_cast<std::uint8_t>(rng()));
  return m;
}

TEST(HipcCodec, SeededRandomRecordsSurviveWriteAndParse) {
  std::mt19937_64 rng(20261217);
  std::vector<std::uint32_t> words(2048);
  for (int round = 0; round < 2000; ++round) {
    const HipcMessage m = random_message(rng);
    HipcLayout layout;
    std::string error;
    ASSERT_TRUE(PlanHipcMessage(m, layout, &error)) << error;
    const std::size_t n = WriteHipcResponse(m, words.data(), words.size(), &error);
    ASSERT_EQ(n, layout.total_words) << error;
    HipcMessage back;
    ASSERT_TRUE(ParseHipcRequest(words.data(), n, back, &error)) << "round " << round << ": " << error;
    EXPECT_EQ(back.type, m.type);
    EXPECT_EQ(back.has_pid, m.has_pid);
    EXPECT_EQ(back.pid, m.pid);
    EXPECT_EQ(back.copy_handles, m.copy_handles);
    EXPECT_EQ(back.move_handles, m.move_handles);
    EXPECT_EQ(back.x_descs, m.x_descs);
    EXPECT_EQ(back.a_descs, m.a_descs);
    EXPECT_EQ(back.b_descs, m.b_descs);
    EXPECT_EQ(back.w_descs, m.w_descs);
    EXPECT_EQ(back.recv_list_flags, m.recv_list_flags);
    EXPECT_EQ(back.c_descs, m.c_descs);
    EXPECT_EQ(back.leading_padding, layout.leading_padding);
    // The raw data comes back padded to whole words, then the trailing padding.
    std::vector<std::uint8_t> expected = m.raw;
    expected.resize(layout.raw_data_bytes + layout.trailing_padding, 0);
    ASSERT_EQ(back.raw, expected) << "round " << round;
  }
}

TEST(HipcCodec, WriterLimitsAndUntouchedOutput) {
  struct Case {
    const char* error;
    void (*change)(HipcMessage&);
  };
  const Case cases[] = {
      {"more than 15 X (pointer) descriptors", [](HipcMessage& m) { m.x_descs.resize(16); }},
      {"more than 15 A (send) descriptors", [](HipcMessage& m) { m.a_descs.resize(16); }},
      {"more than 15 B (receive) descriptors", [](HipcMessage& m) { m.b_descs.resize(16); }},
      {"more than 15 W (exchange) descriptors", [](HipcMessage& m) { m.w_descs.resize(16); }},
      {"more than 15 copy handles", [](HipcMessage& m) { m.copy_handles.resize(16, 7); }},
      {"more than 15 move handles", [](HipcMessage& m) { m.move_handles.resize(16, 7); }},
      {"receive list flags above 4 bits", [](HipcMessage& m) { m.recv_list_flags = 16; }},
      {"receive list entry count does not match its flags", [](HipcMessage& m) { m.recv_list_flags = 3; }},
      {"receive list entry count does not match its flags", [](HipcMessage& m) { m.c_descs.resize(1); }},
      {"X address above 39 bits", [](HipcMessage& m) { m.x_descs = {{1ull << 39, 0, 0}}; }},
      {"X size above 16 bits", [](HipcMessage& m) { m.x_descs = {{0, 0x10000, 0}}; }},
      {"X index above 4 bits", [](HipcMessage& m) { m.x_descs = {{0, 0, 16}}; }},
      {"A/B/W address above 39 bits", [](HipcMessage& m) { m.w_descs = {{1ull << 39, 0, 0}}; }},
      {"A/B/W size above 36 bits", [](HipcMessage& m) { m.b_descs = {{0, 1ull << 36, 0}}; }},
      {"A/B/W attribute above 2 bits", [](HipcMessage& m) { m.a_descs = {{0, 0, 4}}; }},
      {"receive list address above 48 bits",
       [](HipcMessage& m) {
         m.recv_list_flags = 2;
         m.c_descs = {{1ull << 48, 0}};
       }},
      {"raw data above 1023 words (10-bit size field)", [](HipcMessage& m) { m.raw.resize(4077); }},
  };
  for (const auto& c : cases) {
    HipcMessage m;
    c.change(m);
    std::vector<std::uint32_t> out(2048, 0xAAAAAAAA);
    std::string error;
    EXPECT_EQ(WriteHipcResponse(m, out.data(), out.size(), &error), 0u) << c.error;
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint32_t w) { return w == 0xAAAAAAAA; })) << c.error;
  }

  HipcMessage fifteen;
  fifteen.move_handles.assign(15, 0x10001);
  std::vector<std::uint32_t> out(64);
  EXPECT_GT(WriteHipcResponse(fifteen, out.data(), out.size(), nullptr), 0u);

  HipcMessage largest;  // 8 + 4076 + 8 bytes: exactly 1023 words
  largest.raw.resize(4076);
  std::vector<std::uint32_t> big(1100);
  EXPECT_EQ(WriteHipcResponse(largest, big.data(), big.size(), nullptr), 2u + 1023u);
}

TEST(HipcCodec, ReplyLayoutAndCapacity) {
  HipcMessage reply;
  reply.raw.assign(16, 0x5A);
  HipcLayout layout;
  ASSERT_TRUE(PlanHipcMessage(reply, layout, nullptr));
  EXPECT_EQ(layout.raw_start, 8u);
  EXPECT_EQ(layout.leading_padding, 8u);
  EXPECT_EQ(layout.trailing_padding, 8u);
  EXPECT_EQ(layout.raw_words, 8u);
  EXPECT_EQ(layout.total_words, 10u);

  std::vector<std::uint32_t> out(10, 0xAAAAAAAA);
  std::string error;
  EXPECT_EQ(WriteHipcResponse(reply, out.data(), 9, &error), 0u);
  EXPECT_EQ(error, "output buffer too small");
  EXPECT_EQ(out[0], 0xAAAAAAAAu);
  EXPECT_EQ(WriteHipcResponse(reply, nullptr, 10, &error), 0u);
  EXPECT_EQ(error, "null output buffer");
  ASSERT_EQ(WriteHipcResponse(reply, out.data(), 10, &error), 10u);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 8u);
  EXPECT_EQ(out[2], 0u);  // padding
  EXPECT_EQ(out[4], 0x5A5A5A5Au);
  EXPECT_EQ(out[8], 0u);  // trailing padding

  // Type 2 and numbered types have no padding: the raw data starts at byte 8.
  for (std::uint16_t type : {2, 16}) {
    reply.type = type;
    ASSERT_EQ(WriteHipcResponse(reply, out.data(), 10, nullptr), 6u);
    EXPECT_EQ(out[2], 0x5A5A5A5Au);
  }
}

TEST(HipcCodec, PointerDescriptorBitsDecodeAndEncodeBack) {
  const std::uint32_t a = 5u | (1u << 6) | (4u << 12) | (35u << 16);
  const std::uint32_t words[] = {16u | (1u << 16), 0, a, 0x12345678};
  HipcMessage m;
  ASSERT_TRUE(ParseHipcRequest(words, 4, m, nullptr));
  ASSERT_EQ(m.x_descs.size(), 1u);
  EXPECT_EQ(m.x_descs[0].index, 5u);
  EXPECT_EQ(m.x_descs[0].size, 35u);
  EXPECT_EQ(m.x_descs[0].address, 0x12345678ull + (4ull << 32) + (1ull << 36));
  std::uint32_t out[4] = {};
  ASSERT_EQ(WriteHipcResponse(m, out, 4, nullptr), 4u);
  EXPECT_EQ(out[2], a);
  EXPECT_EQ(out[3], 0x12345678u);
}

TEST(HipcCodec, ParserRejectsTruncatedMessages) {
  struct Case {
    const char* error;
    std::vector<std::uint32_t> words;
  };
  const std::uint32_t special = 0x80000000u;
  const Case cases[] = {
      {"message shorter than its 2-word header", {4}},
      {"special header announced but missing", {4, special}},
      {"pid announced but truncated", {4, special, 1}},
      {"pid announced but truncated", {4, special, 1, 0}},
      {"copy/move handle list truncated", {4, special, 2u << 1, 0x10000}},
      {"X descriptor list truncated", {4u | (1u << 16), 0, 0}},
      {"A/B/W descriptor list truncated", {4u | (1u << 24), 0, 0, 0}},
      {"raw data truncated: header size exceeds the words given", {4, 3, 0, 0}},
      {"raw section shorter than its leading alignment padding", {4, 1, 0}},
      {"receive list truncated", {2, 2u << 10}},
  };
  for (const auto& c : cases) {
    HipcMessage m;
    std::string error = "stale";
    EXPECT_FALSE(ParseHipcRequest(c.words.data(), c.words.size(), m, &error)) << c.error;
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(ParseHipcRequest(c.words.data(), c.words.size(), m, nullptr));
  }
  // Receive-list flags 0 and 1 need no words; type 2 needs no padding.
  const std::uint32_t ok0[] = {16, 1u << 10};
  const std::uint32_t ok1[] = {2, 1, 0xCAFE};
  HipcMessage m;
  std::string error = "stale";
  EXPECT_TRUE(ParseHipcRequest(ok0, 2, m, &error));
  EXPECT_TRUE(error.empty());
  ASSERT_TRUE(ParseHipcRequest(ok1, 3, m, nullptr));
  ASSERT_EQ(m.raw.size(), 4u);
  EXPECT_EQ(m.raw[0], 0xFE);
}

TEST(HipcCodec, MovingARecordLeavesTheSourceEmpty) {
  HipcMessage m;
  m.type = 4;
  m.move_handles = {1, 2};
  m.raw = {1, 2, 3};
  HipcMessage moved(std::move(m));
  EXPECT_EQ(moved.move_handles.size(), 2u);
  EXPECT_EQ(moved.type, 4);
  EXPECT_TRUE(m.move_handles.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(m.raw.empty());
  EXPECT_EQ(m.type, 0);
}

}  // namespace
}  // namespace vexa::ipc
