#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/fs_results.h"
#include "fs/vfile.h"
#include "fs/volume_state.h"
#include "fs_test_support.h"

namespace vexa::services::fs {
namespace {

namespace stdfs = std::filesystem;


std::shared_ptr<VFile> open_with(const std::string& path, std::uint32_t mode) {
  const int fd = ::open(path.c_str(), (mode & (kOpenWrite | kOpenAppend)) ? O_RDWR : O_RDONLY);
  EXPECT_GE(fd, 0);
  return make_host_file(fd, mode);
}

TEST(HostFile, ReadsStopAtTheEndAndEmptyReadsTouchNothing) {
  TempDir dir;
  test::write_file(dir.file("f"), "0123456789");
  auto f = open_with(dir.file("f"), kOpenRead);
  std::uint64_t n = 99;
  // A zero-byte read of a null buffer must not open a window over it.
  EXPECT_EQ(f->Read(0, nullptr, 0, n), 0u);
  EXPECT_EQ(n, 0u);
  char buf[100] = {};
  EXPECT_EQ(f->Read(6, buf, 100, n), 0u);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(f->Read(10, buf, 5, n), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(f->Read(1000, buf, 5, n), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(f->Read(-1, buf, 5, n), kResultOutOfRange);
  EXPECT_EQ(f->Read(INT64_MAX, buf, 5, n), 0u);
  EXPECT_EQ(n, 0u);
}

TEST(HostFile, ModeBitsDecideWhatIsAllowed) {
  TempDir dir;
  test::write_file(dir.file("f"), "0123456789");
  auto ro = open_with(dir.file("f"), kOpenRead);
  EXPECT_EQ(ro->Write(0, "x", 1), kResultNotWritable);
  EXPECT_EQ(ro->SetSize(-1), kResultNotWritable);  // the mode is checked before the size
  EXPECT_EQ(ro->Flush(), 0u);
  std::uint64_t size = 0;
  EXPECT_EQ(ro->GetSize(size), 0u);
  EXPECT_EQ(size, 10u);

  auto wo = open_with(dir.file("f"), kOpenWrite);
  std::uint64_t n = 0;
  char buf[4];
  EXPECT_EQ(wo->Read(0, buf, 4, n), kResultNotReadable);
  EXPECT_EQ(wo->Write(-1, "x", 1), kResultOutOfRange);
  EXPECT_EQ(wo->Write(8, "ab", 2), 0u);            // ends at the current size
  EXPECT_EQ(wo->Write(8, "abc", 3), kResultWritePastEnd);  // one byte more
  EXPECT_EQ(wo->SetSize(-1), kResultOutOfRange);
  EXPECT_EQ(wo->Flush(), 0u);
  EXPECT_EQ(read_all(dir.file("f")), "01234567ab");

  auto app = open_with(dir.file("f"), kOpenWrite | kOpenAppend);
  EXPECT_EQ(app->Write(12, "zz", 2), 0u);
  EXPECT_EQ(app->GetSize(size), 0u);
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(read_all(dir.file("f")), std::string("01234567ab\0\0zz", 14));
  EXPECT_EQ(app->SetSize(3), 0u);
  EXPECT_EQ(read_all(dir.file("f")), "012");
}

TEST(HostFile, BuffersTheHostCannotTouchFailWithoutACrash) {
  TempDir dir;
  test::write_file(dir.file("f"), "0123456789");
  auto rw = open_with(dir.file("f"), kOpenRead | kOpenWrite | kOpenAppend);
  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  std::uint64_t n = 0;
  EXPECT_EQ(rw->Read(0, page, 10, n), kResultHostFailure);
  ASSERT_EQ(::mprotect(page, 4096, PROT_NONE), 0);
  EXPECT_EQ(rw->Write(0, page, 10), kResultHostFailure);
  ::munmap(page, 4096);
  EXPECT_EQ(read_all(dir.file("f")), "0123456789");
}

}  // namespace
}  // namespace vexa::services::fs
