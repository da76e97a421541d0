#include "ipc/hipc.h"

#include <array>
#include <cstring>

namespace vexa::ipc {
namespace {

bool fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

constexpr std::uint64_t kAddr39 = (std::uint64_t{1} << 39) - 1;
constexpr std::uint64_t kSize36 = (std::uint64_t{1} << 36) - 1;

// Upper bound of a message the plan accepts: header, special header with pid
// and 30 handles, 15 X, 45 A/B/W, 1023 raw words and 13 C descriptors.
constexpr std::size_t kMaxWords = 5 + 30 + 30 + 135 + 1023 + 26;

BufferDesc decode_abw(const std::uint32_t* d) {
  BufferDesc b;
  b.size = d[0] | (std::uint64_t{(d[2] >> 24) & 0xF} << 32);
  b.address = d[1] | (std::uint64_t{(d[2] >> 28) & 0xF} << 32) | (std::uint64_t{(d[2] >> 2) & 0x7} << 36);
  b.attribute = d[2] & 0x3;
  return b;
}

void encode_abw(const BufferDesc& b, std::uint32_t* d) {
  d[0] = static_cast<std::uint32_t>(b.size);
  d[1] = static_cast<std::uint32_t>(b.address);
  d[2] = (b.attribute & 0x3) | static_cast<std::uint32_t>(((b.address >> 36) & 0x7) << 2) |
         static_cast<std::uint32_t>(((b.size >> 32) & 0xF) << 24) |
         static_cast<std::uint32_t>(((b.address >> 32) & 0xF) << 28);
}

}  // namespace

HipcMessage& HipcMessage::operator=(HipcMessage&& other) noexcept {
  if (this == &other) return *this;
  type = other.type;
  has_pid = other.has_pid;
  pid = other.pid;
  copy_handles = std::move(other.copy_handles);
  move_handles = std::move(other.move_handles);
  x_descs = std::move(other.x_descs);
  a_descs = std::move(other.a_descs);
  b_descs = std::move(other.b_descs);
  w_descs = std::move(other.w_descs);
  recv_list_flags = other.recv_list_flags;
  c_descs = std::move(other.c_descs);
  raw = std::move(other.raw);
  leading_padding = other.leading_padding;
  other.clear();
  return *this;
}

void HipcMessage::clear() {
  type = 0;
  has_pid = false;
  pid = 0;
  copy_handles.clear();
  move_handles.clear();
  x_descs.clear();
  a_descs.clear();
  b_descs.clear();
  w_descs.clear();
  recv_list_flags = 0;
  c_descs.clear();
  raw.clear();
  leading_padding = 0;
}

bool ParseHipcRequest(const std::uint32_t* w, std::size_t n, HipcMessage& m, std::string* error) {
  m.clear();
  if (error) error->clear();
  if (!w || n < 2) return fail(error, "message shorter than its 2-word header");
  m.type = static_cast<std::uint16_t>(w[0] & 0xFFFF);
  std::size_t p = 2;
  if (w[1] & 0x80000000u) {
    if (n == 2) return fail(error, "special header announced but missing");
    const std::uint32_t s = w[2];
    m.has_pid = (s & 1) != 0;
    p = 3;
    if (m.has_pid) {
      if (n < 5) return fail(error, "pid announced but truncated");
      m.pid = w[3] | (std::uint64_t{w[4]} << 32);
      p = 5;
    }
    const std::size_t copies = (s >> 1) & 0xF, moves = (s >> 5) & 0xF;
    if (n - p < copies + moves) return fail(error, "copy/move handle list truncated");
    m.copy_handles.assign(w + p, w + p + copies);
    p += copies;
    m.move_handles.assign(w + p, w + p + moves);
    p += moves;
  }
  const std::size_t xs = (w[0] >> 16) & 0xF;
  if (n - p < 2 * xs) return fail(error, "X descriptor list truncated");
  m.x_descs.reserve(xs);
  for (std::size_t i = 0; i < xs; ++i, p += 2) {
    const std::uint32_t a = w[p], b = w[p + 1];
    PointerDesc d;
    d.index = a & 0xF;
    d.size = a >> 16;
    d.address = b | (std::uint64_t{(a >> 12) & 0xF} << 32) | (std::uint64_t{(a >> 6) & 0x7} << 36);
    m.x_descs.push_back(d);
  }
  const std::size_t as = (w[0] >> 20) & 0xF, bs = (w[0] >> 24) & 0xF, ws = (w[0] >> 28) & 0xF;
  if (n - p < 3 * (as + bs + ws)) return fail(error, "A/B/W descriptor list truncated");
  for (auto [count, list] : {std::pair{as, &m.a_descs}, std::pair{bs, &m.b_descs}, std::pair{ws, &m.w_descs}}) {
    list->reserve(count);
    for (std::size_t i = 0; i < count; ++i, p += 3) list->push_back(decode_abw(w + p));
  }
  const std::size_t r = w[1] & 0x3FF;
  if (n - p < r) return fail(error, "raw data truncated: header size exceeds the words given");
  const std::uint32_t padding = type_has_padding(m.type) ? static_cast<std::uint32_t>((0 - 4 * p) & 15) : 0;
  if (4 * r < padding) return fail(error, "raw section shorter than its leading alignment padding");
  m.leading_padding = padding;
  const auto* raw = reinterpret_cast<const std::uint8_t*>(w + p) + padding;
  m.raw.assign(raw, raw + (4 * r - padding));
  m.recv_list_flags = (w[1] >> 10) & 0xF;
  const std::size_t cs = receive_count(m.recv_list_flags);
  std::size_t q = p + r;
  if (n - q < 2 * cs) return fail(error, "receive list truncated");
  m.c_descs.reserve(cs);
  for (std::size_t i = 0; i < cs; ++i, q += 2) {
    ReceiveDesc d;
    d.address = w[q] | (std::uint64_t{w[q + 1] & 0xFFFF} << 32);
    d.size = w[q + 1] >> 16;
    m.c_descs.push_back(d);
  }
  return true;
}

bool PlanHipcMessage(const HipcMessage& m, HipcLayout& l, std::string* error) {
  l = HipcLayout{};
  if (m.x_descs.size() > 15) return fail(error, "more than 15 X (pointer) descriptors");
  if (m.a_descs.size() > 15) return fail(error, "more than 15 A (send) descriptors");
  if (m.b_descs.size() > 15) return fail(error, "more than 15 B (receive) descriptors");
  if (m.w_descs.size() > 15) return fail(error, "more than 15 W (exchange) descriptors");
  if (m.copy_handles.size() > 15) return fail(error, "more than 15 copy handles");
  if (m.move_handles.size() > 15) return fail(error, "more than 15 move handles");
  if (m.recv_list_flags >= 16) return fail(error, "receive list flags above 4 bits");
  if (receive_count(m.recv_list_flags) != m.c_descs.size())
    return fail(error, "receive list entry count does not match its flags");
  for (const auto& x : m.x_descs) {
    if (x.address > kAddr39) return fail(error, "X address above 39 bits");
    if (x.size > 0xFFFF) return fail(error, "X size above 16 bits");
    if (x.index > 15) return fail(error, "X index above 4 bits");
  }
  for (const auto* list : {&m.a_descs, &m.b_descs, &m.w_descs}) {
    for (const auto& b : *list) {
      if (b.address > kAddr39) return fail(error, "A/B/W address above 39 bits");
      if (b.size > kSize36) return fail(error, "A/B/W size above 36 bits");
      if (b.attribute > 3) return fail(error, "A/B/W attribute above 2 bits");
    }
  }
  for (const auto& c : m.c_descs) {
    if (c.address >> 48) return fail(error, "receive list address above 48 bits");
    if (c.size > 0xFFFF) return fail(error, "receive list size above 16 bits");
  }
  const std::size_t handles = m.copy_handles.size() + m.move_handles.size();
  const std::size_t abw = m.a_descs.size() + m.b_descs.size() + m.w_descs.size();
  l.special_header = m.has_pid || handles != 0;
  std::size_t start = 8;
  if (l.special_header) start += 4 + (m.has_pid ? 8 : 0) + 4 * handles;
  start += 8 * m.x_descs.size() + 12 * abw;
  l.raw_start = static_cast<std::uint32_t>(start);
  l.padding_applies = type_has_padding(m.type);
  if (l.padding_applies) {
    l.leading_padding = static_cast<std::uint32_t>((0 - start) & 15);
    l.trailing_padding = 16 - l.leading_padding;
  }
  const std::size_t data = (m.raw.size() + 3) & ~std::size_t{3};
  const std::size_t bytes = l.leading_padding + data + l.trailing_padding;
  if (bytes + 3 >= 4096) return fail(error, "raw data above 1023 words (10-bit size field)");
  l.raw_data_bytes = static_cast<std::uint32_t>(data);
  l.raw_words = static_cast<std::uint32_t>((bytes + 3) / 4);
  l.c_count = static_cast<std::uint32_t>(m.c_descs.size());
  l.total_words = static_cast<std::uint32_t>(start / 4 + l.raw_words + 2 * m.c_descs.size());
  return true;
}

std::size_t WriteHipcResponse(const HipcMessage& m, std::uint32_t* output, std::size_t capacity, std::string* error) {
  HipcLayout l;
  if (!PlanHipcMessage(m, l, error)) return 0;
  if (capacity < l.total_words) {
    fail(error, "output buffer too small");
    return 0;
  }
  if (!output) {
    fail(error, "null output buffer");
    return 0;
  }
  std::array<std::uint32_t, kMaxWords> scratch;
  std::memset(scratch.data(), 0, std::size_t{l.total_words} * 4);
  std::uint32_t* w = scratch.data();
  w[0] = m.type | static_cast<std::uint32_t>(m.x_descs.size() << 16) | static_cast<std::uint32_t>(m.a_descs.size() << 20) |
         static_cast<std::uint32_t>(m.b_descs.size() << 24) | static_cast<std::uint32_t>(m.w_descs.size() << 28);
  w[1] = l.raw_words | (m.recv_list_flags << 10) | (l.special_header ? 0x80000000u : 0);
  std::size_t p = 2;
  if (l.special_header) {
    w[p++] = (m.has_pid ? 1u : 0u) | static_cast<std::uint32_t>(m.copy_handles.size() << 1) |
             static_cast<std::uint32_t>(m.move_handles.size() << 5);
    if (m.has_pid) {
      w[p++] = static_cast<std::uint32_t>(m.pid);
      w[p++] = static_cast<std::uint32_t>(m.pid >> 32);
    }
    for (auto h : m.copy_handles) w[p++] = h;
    for (auto h : m.move_handles) w[p++] = h;
  }
  for (const auto& x : m.x_descs) {
    w[p++] = (x.index & 0xF) | static_cast<std::uint32_t>(((x.address >> 36) & 0x7) << 6) |
             static_cast<std::uint32_t>(((x.address >> 32) & 0xF) << 12) | (x.size << 16);
    w[p++] = static_cast<std::uint32_t>(x.address);
  }
  for (const auto* list : {&m.a_descs, &m.b_descs, &m.w_descs})
    for (const auto& b : *list) {
      encode_abw(b, w + p);
      p += 3;
    }
  auto* raw = reinterpret_cast<std::uint8_t*>(w) + l.raw_start + l.leading_padding;
  if (!m.raw.empty()) std::memcpy(raw, m.raw.data(), m.raw.size());
  p = l.raw_start / 4 + l.raw_words;
  for (const auto& c : m.c_descs) {
    w[p++] = static_cast<std::uint32_t>(c.address);
    w[p++] = static_cast<std::uint32_t>((c.address >> 32) & 0xFFFF) | (c.size << 16);
  }
  std::memcpy(output, w, std::size_t{l.total_words} * 4);
  return l.total_words;
}

}  // namespace vexa::ipc
