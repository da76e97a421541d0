// The render-size write watch. The watch is process-wide and arms once, so
// every case runs in a process of its own over pages of its own.
#include "patches/render_size_watch.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/vm.h"
#include "runtime/guest/log_capture.h"

namespace {

constexpr std::uint64_t kPage = 4096;

// Two read-write pages standing in for guest memory.
class Pages {
 public:
  Pages() {
    void* p = mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    base_ = reinterpret_cast<std::uint64_t>(p);
  }
  ~Pages() { munmap(reinterpret_cast<void*>(base_), 2 * kPage); }
  std::uint64_t base() const { return base_; }

 private:
  std::uint64_t base_ = 0;
};

void set_size(std::uint64_t record, std::uint32_t w, std::uint32_t h) {
  *reinterpret_cast<volatile std::uint32_t*>(record + 24) = w;
  *reinterpret_cast<volatile std::uint32_t*>(record + 28) = h;
}
// The way the game writes it: both fields in one store.
void store_size(std::uint64_t record, std::uint32_t w, std::uint32_t h) {
  *reinterpret_cast<volatile std::uint64_t*>(record + 24) = (std::uint64_t{h} << 32) | w;
}
std::uint32_t width(std::uint64_t record) { return *reinterpret_cast<volatile std::uint32_t*>(record + 24); }
std::uint32_t height(std::uint64_t record) { return *reinterpret_cast<volatile std::uint32_t*>(record + 28); }

// "write <data> at <base>+<ip>: <rest>" → data address and rest.
struct Caught {
  std::uint64_t data = 0;
  std::string rest;
};
std::vector<Caught> caught(LogCapture& log) {
  std::vector<Caught> out;
  for (const auto& line : log.messages("rsize", "write ")) {
    if (line.rfind("write ", 0) != 0 || line.rfind("write watch", 0) == 0) continue;
    unsigned long long data = 0, base = 0, ip = 0;
    int used = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "write %llx at %llx+%llx: %n", &data, &base, &ip, &used), 3) << line;
    EXPECT_NE(ip, 0u) << line;
    out.push_back({data, line.substr(static_cast<std::size_t>(used))});
  }
  return out;
}

TEST(RenderSizeWatch, ThePinHoldsSmallWritesToItsFloor) {
  setenv("ZM4_RENDER_SIZE_WRITE_PIN", "1280x720", 1);
  LogCapture log;
  Pages pages;
  const std::uint64_t record = pages.base() + 0x100;
  set_size(record, 1600, 900);
  vexa::watch_render_size(record);
  EXPECT_EQ(log.messages("rsize", "write watch:"),
            std::vector<std::string>{"write watch: record " + [&] {
              char b[32];
              std::snprintf(b, sizeof b, "%" PRIx64, record);
              return std::string(b);
            }() + ", 1 page(s), pin on"});
  EXPECT_EQ(vexa::render_size_watch_state().page_count, 1);

  struct Case {
    std::uint32_t w, h;
    std::uint32_t kept_w, kept_h;
    const char* line;
  };
  const Case cases[] = {
      {960, 540, 1280, 720, "1600 x 900 -> 1280 x 720 (clamped)"},
      {960, 540, 1280, 720, "1280 x 720 -> 1280 x 720 (clamped)"},
      {2560, 1440, 2560, 1440, "1280 x 720 -> 2560 x 1440 (clamped)"},  // above the pin's reach
      {1920, 600, 1280, 720, "2560 x 1440 -> 1280 x 720 (clamped)"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    store_size(record, c.w, c.h);
    EXPECT_EQ(width(record), c.kept_w);
    EXPECT_EQ(height(record), c.kept_h);
    vexa::watch_render_size(record);  // logs the catch and re-arms
    expected.push_back(c.line);
  }
  const auto events = caught(log);
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].data, record + 24);
    EXPECT_EQ(events[i].rest, expected[i]);
  }
  EXPECT_EQ(vexa::render_size_watch_state().other_writes.load(), 0u);
}

TEST(RenderSizeWatch, AWidthInThePagesLastBytesWatchesTwoPagesAndAZeroPinIsOff) {
  setenv("ZM4_RENDER_SIZE_WRITE_PIN", "1280x0", 1);
  LogCapture log;
  Pages pages;
  const std::uint64_t record = pages.base() + kPage - 28;  // width: the first page's last 4 bytes
  set_size(record, 1600, 900);
  vexa::watch_render_size(record);
  ASSERT_EQ(log.messages("rsize", "write watch:").size(), 1u);
  EXPECT_NE(log.messages("rsize", "write watch:")[0].find(", 2 page(s), pin off"), std::string::npos);
  EXPECT_EQ(vexa::render_size_watch_state().page_count, 2);

  // The height alone, on the second page, is caught too; no pin applies.
  *reinterpret_cast<volatile std::uint32_t*>(record + 28) = 540;
  vexa::watch_render_size(record);
  set_size(record, 960, 540);  // the width, on the first page, after re-arming
  vexa::watch_render_size(record);
  const auto events = caught(log);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data, record + 28);
  EXPECT_EQ(events[0].rest, "1600 x 900 -> 1600 x 540");
  EXPECT_EQ(events[1].data, record + 24);
  EXPECT_EQ(events[1].rest, "1600 x 540 -> 960 x 540");
  EXPECT_EQ(width(record), 960u);
}

TEST(RenderSizeWatch, OtherWritesAreCountedAndSuppressTheReprotectionWarning) {
  unsetenv("ZM4_RENDER_SIZE_WRITE_PIN");
  LogCapture log;
  Pages pages;
  const std::uint64_t record = pages.base() + 0x200;
  set_size(record, 1600, 900);
  vexa::watch_render_size(record);
  *reinterpret_cast<volatile std::uint32_t*>(record + 8) = 7;  // another field of the page
  *reinterpret_cast<volatile std::uint32_t*>(pages.base()) = 7;
  vexa::watch_render_size(record);
  EXPECT_EQ(vexa::render_size_watch_state().other_writes.load(), 1u);  // the page was open after the first

  int error = 0;
  ASSERT_TRUE(vexa::platform::protect(pages.base(), kPage, vexa::platform::Access::kReadWrite, &error));
  vexa::watch_render_size(record);
  EXPECT_TRUE(caught(log).empty());
  EXPECT_TRUE(log.messages("rsize", "something else re-protected it").empty());
  EXPECT_EQ(log.messages("rsize", "armed page").size(), 1u);
}

TEST(RenderSizeWatch, AReprotectionIsWarnedOnceAndReArmed) {
  unsetenv("ZM4_RENDER_SIZE_WRITE_PIN");
  LogCapture log;
  Pages pages;
  const std::uint64_t record = pages.base() + 0x200;
  set_size(record, 1600, 900);
  vexa::watch_render_size(record);
  vexa::watch_render_size(record);  // still armed: nothing to do
  EXPECT_EQ(vexa::render_size_watch_state().rearms.load(), 1u);
  EXPECT_EQ(log.messages("rsize", "armed page").size(), 1u);
  for (int i = 0; i < 2; ++i) {
    int error = 0;
    ASSERT_TRUE(vexa::platform::protect(pages.base(), kPage, vexa::platform::Access::kReadWrite, &error));
    vexa::watch_render_size(record);
  }
  char page[32];
  std::snprintf(page, sizeof page, "%" PRIx64, pages.base());
  EXPECT_EQ(log.messages("rsize", "re-protected"),
            std::vector<std::string>{std::string("page ") + page + " was 4, not read-only: something else re-protected it"});
  // Armed again: the next write is caught.
  store_size(record, 1280, 720);
  vexa::watch_render_size(record);
  ASSERT_EQ(caught(log).size(), 1u);
  EXPECT_EQ(caught(log)[0].rest, "1600 x 900 -> 1280 x 720");
  EXPECT_EQ(vexa::render_size_watch_state().rearms.load(), 4u);
}

TEST(RenderSizeWatch, TheSelfTestCatchesOneUnchangedWrite) {
  setenv("ZM4_RENDER_SIZE_WATCH_SELFTEST", "1", 1);
  LogCapture log;
  Pages pages;
  const std::uint64_t record = pages.base() + 0x40;
  set_size(record, 1600, 900);
  vexa::watch_render_size(record);
  vexa::watch_render_size(record);
  vexa::watch_render_size(record);
  EXPECT_EQ(log.messages("rsize", "selftest: write returned").size(), 1u);
  EXPECT_EQ(log.messages("rsize", "armed page").size(), 1u);
  const auto events = caught(log);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, record + 24);
  EXPECT_EQ(events[0].rest, "1600 x 900 -> 1600 x 900");
}

}  // namespace
