#pragma once
// The HIPC message format: the words a guest thread leaves in its message
// buffer for a request, and the words of the reply written back in place.
// The codec only moves numbers between the wire layout and a record and
// checks every count and field width; it knows nothing of services.

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::ipc {

// X: a pointer descriptor.
struct PointerDesc {
  std::uint64_t address = 0;
  std::uint32_t size = 0;
  std::uint32_t index = 0;
  bool operator==(const PointerDesc&) const = default;
};

// A (send), B (receive) and W (exchange) buffer descriptors.
struct BufferDesc {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::uint32_t attribute = 0;
  bool operator==(const BufferDesc&) const = default;
};

// C: a receive-list entry.
struct ReceiveDesc {
  std::uint64_t address = 0;
  std::uint32_t size = 0;
  bool operator==(const ReceiveDesc&) const = default;
};

struct HipcMessage {
  std::uint16_t type = 0;
  bool has_pid = false;
  std::uint64_t pid = 0;
  std::vector<std::uint32_t> copy_handles;
  std::vector<std::uint32_t> move_handles;
  std::vector<PointerDesc> x_descs;
  std::vector<BufferDesc> a_descs;
  std::vector<BufferDesc> b_descs;
  std::vector<BufferDesc> w_descs;
  std::uint32_t recv_list_flags = 0;
  std::vector<ReceiveDesc> c_descs;
  std::vector<std::uint8_t> raw;
  std::uint32_t leading_padding = 0;

  HipcMessage() = default;
  HipcMessage(const HipcMessage&) = default;
  HipcMessage& operator=(const HipcMessage&) = default;
  HipcMessage(HipcMessage&& other) noexcept { *this = std::move(other); }
  HipcMessage& operator=(HipcMessage&& other) noexcept;
  void clear();
};

struct HipcLayout {
  bool special_header = false;
  bool padding_applies = false;
  std::uint32_t raw_start = 0;         // bytes from the buffer start
  std::uint32_t leading_padding = 0;   // bytes
  std::uint32_t trailing_padding = 0;  // bytes
  std::uint32_t raw_data_bytes = 0;    // raw data rounded up to whole words
  std::uint32_t raw_words = 0;
  std::uint32_t c_count = 0;
  std::uint32_t total_words = 0;
};

// Receive-list entries that a flags value announces.
inline std::uint32_t receive_count(std::uint32_t flags) { return flags < 2 ? 0 : (flags == 2 ? 1 : flags - 2); }
// Whether the raw data of a message type starts at a 16-byte boundary.
inline bool type_has_padding(std::uint32_t type) { return type < 16 && type != 2; }

// `error` may be null. On failure the record may hold part of the message.
bool ParseHipcRequest(const std::uint32_t* words, std::size_t word_count, HipcMessage& message, std::string* error);
bool PlanHipcMessage(const HipcMessage& message, HipcLayout& layout, std::string* error);
// Words written, or 0 with the output untouched.
std::size_t WriteHipcResponse(const HipcMessage& message, std::uint32_t* output, std::size_t capacity,
                              std::string* error);

}  // namespace vexa::ipc
