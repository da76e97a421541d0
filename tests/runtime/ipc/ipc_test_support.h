#pragma once
// Building request messages and reading replies for the IPC tests.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/hipc.h"
#include "ipc/session.h"

namespace vexa::ipc::test {

inline void put32(std::vector<std::uint8_t>& raw, std::uint32_t v) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
  raw.insert(raw.end(), b, b + 4);
}

inline std::uint32_t get32(const std::vector<std::uint8_t>& raw, std::size_t offset) {
  std::uint32_t v = 0;
  if (offset + 4 <= raw.size()) std::memcpy(&v, raw.data() + offset, 4);
  return v;
}

// A CMIF request: "SFCI" header with the command id, then the parameters.
inline HipcMessage cmif(std::uint32_t command, const std::vector<std::uint8_t>& params = {}, std::uint16_t type = 4) {
  HipcMessage m;
  m.type = type;
  put32(m.raw, kMagicSfci);
  put32(m.raw, 0);
  put32(m.raw, command);
  put32(m.raw, 0);
  m.raw.insert(m.raw.end(), params.begin(), params.end());
  return m;
}

// A domain request to `object` carrying a CMIF command.
inline HipcMessage domain_cmif(std::uint32_t object, std::uint32_t command, const std::vector<std::uint8_t>& params = {},
                               const std::vector<std::uint32_t>& inputs = {}, std::uint8_t kind = 1) {
  HipcMessage m;
  m.type = 4;
  const auto payload = static_cast<std::uint16_t>(16 + params.size());
  m.raw.push_back(kind);
  m.raw.push_back(static_cast<std::uint8_t>(inputs.size()));
  m.raw.push_back(static_cast<std::uint8_t>(payload & 0xFF));
  m.raw.push_back(static_cast<std::uint8_t>(payload >> 8));
  put32(m.raw, object);
  put32(m.raw, 0);
  put32(m.raw, 0);
  put32(m.raw, kMagicSfci);
  put32(m.raw, 0);
  put32(m.raw, command);
  put32(m.raw, 0);
  m.raw.insert(m.raw.end(), params.begin(), params.end());
  for (auto id : inputs) put32(m.raw, id);
  return m;
}

inline HipcMessage control(std::uint32_t command, const std::vector<std::uint8_t>& params = {}) {
  return cmif(command, params, 5);
}

// The 256-byte message area of a thread, on the host.
struct MessageBuffer {
  alignas(16) std::array<std::uint32_t, 64> words{};
  std::uint64_t address() { return reinterpret_cast<std::uint64_t>(words.data()); }
  void put(const HipcMessage& m) {
    words.fill(0);
    std::string error;
    ASSERT_NE(WriteHipcResponse(m, words.data(), words.size(), &error), 0u) << error;
  }
  // A message without handles or descriptors whose raw data is exactly
  // `raw` (the writer would add trailing padding).
  void put_raw(std::uint16_t type, const std::vector<std::uint8_t>& raw) {
    words.fill(0);
    const std::size_t padding = type_has_padding(type) ? 8 : 0;
    words[0] = type;
    words[1] = static_cast<std::uint32_t>((padding + raw.size() + 3) / 4);
    std::memcpy(reinterpret_cast<std::uint8_t*>(words.data()) + 8 + padding, raw.data(), raw.size());
  }
  // The reply as the guest reads it. A TIPC reply has its type cleared and no
  // padding; it is read back as type 16.
  HipcMessage reply(bool tipc = false) {
    auto copy = words;
    if (tipc) copy[0] |= 16;
    HipcMessage m;
    std::string error;
    EXPECT_TRUE(ParseHipcRequest(copy.data(), copy.size(), m, &error)) << error;
    return m;
  }
};

// Result and output bytes of a plain CMIF reply.
struct CmifReply {
  std::uint32_t magic = 0;
  std::uint32_t result = 0;
  std::vector<std::uint8_t> out;  // with the sender's trailing padding
  HipcMessage message;
};

inline CmifReply read_cmif(MessageBuffer& buffer, std::size_t skip = 0) {
  CmifReply r;
  r.message = buffer.reply();
  r.magic = get32(r.message.raw, skip);
  r.result = get32(r.message.raw, skip + 8);
  if (r.message.raw.size() > skip + 16) r.out.assign(r.message.raw.begin() + skip + 16, r.message.raw.end());
  return r;
}

}  // namespace vexa::ipc::test
