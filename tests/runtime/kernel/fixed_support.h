#pragma once
// Helpers of the tests that reserve the fixed guest regions.

#include <cstdint>
#include <fstream>
#include <string>
#include <sys/mman.h>

inline std::string maps_text() {
  std::ifstream in("/proc/self/maps");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool maps_has_line_starting(const std::string& prefix) {
  std::string all = maps_text();
  return all.rfind(prefix, 0) == 0 || all.find("\n" + prefix) != std::string::npos;
}

// Maps one page at exactly `address` (nothing may be there).
inline bool plant_page(std::uint64_t address) {
  void* p = mmap(reinterpret_cast<void*>(address), 0x1000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                 -1, 0);
  return p == reinterpret_cast<void*>(address);
}

inline std::uint8_t read_byte(std::uint64_t address) { return *reinterpret_cast<volatile std::uint8_t*>(address); }
inline void write_byte(std::uint64_t address, std::uint8_t value) {
  *reinterpret_cast<volatile std::uint8_t*>(address) = value;
}
