// libFuzzer target for the PNG reader: whatever a file holds, read_png either
// fails or gives width x height x 4 bytes, and a decoded picture written back
// and read again is the same picture. Input: the file's bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gfx/renderer.h"
#include "platform/fault.h"
#include "runtime/support/fuzz_log.h"

namespace vexa::platform {
// The writer thread is not used here; the reader runs on the fuzzer's thread.
bool ensure_alt_stack() { return true; }
}  // namespace vexa::platform

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
const std::string& scratch(const char* name) {
  static const std::string dir = [] {
    char t[] = "/tmp/png_read_fuzz_XXXXXX";
    return std::string(mkdtemp(t) ? t : "/tmp");
  }();
  static std::string p;
  p = dir + "/" + name;
  return p;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (vexa::testing::quiet_runtime_log(), true);
  (void)quiet;
  const std::string in = scratch("in.png");
  FILE* f = std::fopen(in.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::vector<std::uint8_t> px;
  std::uint32_t w = 0, h = 0;
  if (!vexa::gfx::read_png(in, px, w, h)) return 0;
  check(px.size() == static_cast<std::size_t>(w) * h * 4);
  if (px.empty() || px.size() > (1u << 22)) return 0;
  const std::string out = scratch("out.png");
  check(vexa::gfx::write_png(out, px.data(), w, h));
  std::vector<std::uint8_t> back;
  std::uint32_t bw = 0, bh = 0;
  check(vexa::gfx::read_png(out, back, bw, bh) && bw == w && bh == h && back == px);
  return 0;
}
