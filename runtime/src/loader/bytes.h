#pragma once
// Little-endian reads from byte buffers and overflow-safe range checks.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vexa::loader::detail {

inline std::uint16_t rd16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint32_t rd32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint64_t rd64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void wr16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void wr32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void wr64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

// [offset, offset + length) lies inside [0, size).
inline bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}
// [address, address + length) lies inside [lo, hi].
inline bool inside(std::uint64_t address, std::uint64_t length, std::uint64_t lo, std::uint64_t hi) {
  return address >= lo && address <= hi && length <= hi - address;
}

}  // namespace vexa::loader::detail
