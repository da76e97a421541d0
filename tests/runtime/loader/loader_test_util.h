#pragma once
// Shared helpers of the loader tests: log capture, free host addresses for
// mappings, and fixture images from the ExeFS builder.

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/log.h"
#include "exefs_builder.h"

namespace loader_test {

class LogCapture {
 public:
  LogCapture() {
    vexa::log::Options o;
    o.path = "";  // no log file from tests
    o.echo_stderr = false;
    vexa::log::init(o);
    vexa::log::set_sink(&LogCapture::sink, this);
  }
  ~LogCapture() { vexa::log::set_sink(nullptr, nullptr); }
  bool has(const std::string& text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;

 private:
  static void sink(int, const char* line, void* user) { static_cast<LogCapture*>(user)->lines.emplace_back(line); }
};

// A 64 KiB aligned host address with `size` free bytes after it.
inline std::uint64_t free_base(std::uint64_t size = 0x4000000) {
  void* p = mmap(nullptr, size + 0x10000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return 0;
  munmap(p, size + 0x10000);
  return (reinterpret_cast<std::uint64_t>(p) + 0xFFFF) & ~0xFFFFull;
}

// True when nothing is mapped in [address, address + size).
inline bool range_free(std::uint64_t address, std::uint64_t size) {
  void* want = reinterpret_cast<void*>(address);
  void* got = mmap(want, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED) return false;
  munmap(got, size);
  return got == want;
}

// A free 64 KiB aligned address below 2 GiB, for images linked at a fixed
// address (ET_EXEC links below 1 TiB); that range is ordinary memory in the
// sanitizer build too.
inline std::uint64_t free_low_base(std::uint64_t size = 0x1000000) {
  for (std::uint64_t a = 0x10000000; a + size <= 0x7FFF0000; a += 0x1000000)
    if (range_free(a, size)) return a;
  return 0;
}

inline std::vector<std::uint8_t> bytes_of(const char* text) {
  return std::vector<std::uint8_t>(text, text + std::strlen(text));
}

// A small module: code with two functions, read-only text, data with a
// pointer slot and an object, some bss, and an import.
inline exefs::ModuleSpec sample_spec() {
  exefs::ModuleSpec s;
  s.text.assign(0x200, 0);
  for (std::size_t i = 0; i < s.text.size(); ++i) s.text[i] = static_cast<std::uint8_t>(i * 7 + 1);
  s.ro = bytes_of("read-only bytes of the module");
  s.data.assign(0x40, 0xD5);
  s.bss = 0x3000;
  s.symbols = {
      {"nnMain", exefs::Section::kText, 0x10, 0x40, exefs::kFunc, exefs::kGlobal},
      {"helper", exefs::Section::kText, 0x80, 0x20, exefs::kFunc, exefs::kLocal},
      {"g_counter", exefs::Section::kData, 0x8, 8, exefs::kObject, exefs::kGlobal},
      {"g_table", exefs::Section::kBss, 0x100, 0x200, exefs::kObject, exefs::kWeak},
      {"imported", exefs::Section::kUndefined, 0, 0, exefs::kFunc, exefs::kGlobal},
  };
  s.relocs = {{exefs::Section::kData, 0x10, exefs::kRelative, "", 0x10, false},
              {exefs::Section::kData, 0x18, exefs::kJumpSlot, "imported", 0, true}};
  for (int i = 0; i < 32; ++i) s.build_id[i] = static_cast<std::uint8_t>(0xA0 + i);
  return s;
}

inline void put32(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void put64(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
inline std::uint64_t get64(const std::vector<std::uint8_t>& b, std::uint64_t at) {
  std::uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

}  // namespace loader_test
