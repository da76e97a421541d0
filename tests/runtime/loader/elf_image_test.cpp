#include "loader/elf_image.h"

#include <gtest/gtest.h>

#include "loader_test_util.h"

using namespace loader_test;
using vexa::loader::ElfLayout;

namespace {

std::vector<std::uint8_t> sample_elf(const exefs::ElfOptions& options = {}, std::uint64_t link_base = 0) {
  exefs::ModuleSpec spec = sample_spec();
  spec.link_base = link_base;
  return exefs::write_elf(exefs::build_module(spec), options);
}

// Program header i of an image the builder wrote.
std::uint64_t ph(std::uint64_t i, std::uint64_t field) { return 0x40 + 56 * i + field; }

}  // namespace

TEST(ElfImage, RefusedImagesGiveTheirMessages) {
  LogCapture log;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> file;
    std::string error;
  };
  std::vector<Case> cases;
  const auto base = sample_elf();
  cases.push_back({"short", std::vector<std::uint8_t>(base.begin(), base.begin() + 63), "not an ELF image (63 bytes)"});
  auto f = base;
  f[1] = 'X';
  cases.push_back({"magic", f, "not a little-endian ELF64 image"});
  f = base;
  f[4] = 1;
  cases.push_back({"class", f, "not a little-endian ELF64 image"});
  f = base;
  f[5] = 2;
  cases.push_back({"big endian", f, "not a little-endian ELF64 image"});
  f = base;
  f[0x12] = 62;
  cases.push_back({"machine", f, "ELF machine 62 is not AArch64"});
  f = base;
  f[0x10] = 1;
  cases.push_back({"type", f, "ELF type 1 is neither ET_DYN nor ET_EXEC"});
  f = base;
  f[0x36] = 55;
  cases.push_back({"entsize", f, "bad program header table (entsize 55, count 4)"});
  f = base;
  f[0x38] = 0;
  cases.push_back({"no headers", f, "bad program header table (entsize 56, count 0)"});
  exefs::ElfOptions many;
  many.extra_null_headers = 253;
  cases.push_back({"257 headers", sample_elf(many), "bad program header table (entsize 56, count 257)"});
  f = base;
  put64(f, 0x20, f.size() - 100);
  cases.push_back({"table outside", f, "program header table is outside the file"});
  f = base;
  put64(f, 0x20, ~0ull - 8);
  cases.push_back({"table offset wraps", f, "program header table is outside the file"});
  f = base;
  put64(f, ph(0, 40), 4);
  cases.push_back({"memsz below filesz", f, "PT_LOAD with memsz < filesz"});
  f = base;
  put64(f, ph(1, 8), f.size());
  char text[128];
  std::snprintf(text, sizeof text, "PT_LOAD data (offset 0x%zx, size 0x%llx) is outside the file", f.size(),
                static_cast<unsigned long long>(get64(f, ph(1, 32))));
  cases.push_back({"data outside", f, text});
  f = base;
  put64(f, ph(1, 32), ~0ull - 0x100);
  put64(f, ph(1, 40), ~0ull - 0x100);
  cases.push_back({"filesz wraps", f, "PT_LOAD data (offset "});
  f = base;
  put64(f, ph(0, 16), 0x10000000001ull);
  cases.push_back({"above 1 TiB", f, "PT_LOAD address range is absurd"});
  f = base;
  put64(f, ph(2, 40), ~0ull - get64(f, ph(2, 16)) - 0x7FF);  // no wrap, but the page-rounded end would
  cases.push_back({"end wraps", f, "PT_LOAD address range is absurd"});
  f = base;
  for (int i = 0; i < f[0x38]; ++i) put32(f, ph(i, 0), 0);
  cases.push_back({"no PT_LOAD", f, "no PT_LOAD segments"});
  f = base;
  put64(f, ph(2, 40), 0x40000000);
  cases.push_back({"span over limit", f, "image span 0x"});

  for (const Case& c : cases) {
    ElfLayout layout;
    std::string error;
    EXPECT_FALSE(vexa::loader::inspect_elf_image(c.file.data(), c.file.size(), 0x40000000, layout, &error)) << c.what;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
    EXPECT_TRUE(log.has("E t") && log.has("loader: " + error)) << c.what;
  }
}

TEST(ElfImage, AcceptsTheEdgesOfEveryLimit) {
  LogCapture log;
  exefs::ElfOptions many;
  many.extra_null_headers = 252;
  auto f = sample_elf(many);
  ASSERT_EQ(f[0x38] | f[0x39] << 8, 256);
  ElfLayout layout;
  EXPECT_TRUE(vexa::loader::inspect_elf_image(f.data(), f.size(), 0x40000000, layout, nullptr));

  // The highest accepted link address: a segment at exactly 1 TiB.
  const auto high = sample_elf({}, 0x10000000000ull - 0x2000);
  ASSERT_EQ(get64(high, ph(2, 16)), 0x10000000000ull);
  ASSERT_TRUE(vexa::loader::inspect_elf_image(high.data(), high.size(), 0x40000000, layout, nullptr));
  EXPECT_EQ(layout.lowest_page, 0x10000000000ull - 0x2000);

  // A span equal to the limit.
  ASSERT_TRUE(vexa::loader::inspect_elf_image(f.data(), f.size(), 0x40000000, layout, nullptr));
  const std::uint64_t span = layout.span;
  EXPECT_TRUE(vexa::loader::inspect_elf_image(f.data(), f.size(), span, layout, nullptr));
  std::string error;
  EXPECT_FALSE(vexa::loader::inspect_elf_image(f.data(), f.size(), span - 1, layout, &error));
  char want[96];
  std::snprintf(want, sizeof want, "image span 0x%llx exceeds the limit 0x%llx", static_cast<unsigned long long>(span),
                static_cast<unsigned long long>(span - 1));
  EXPECT_EQ(error, want);
}

TEST(ElfImage, RecordsSegmentsTlsAndRelro) {
  LogCapture log;
  const auto image = exefs::build_module(sample_spec());
  const auto& L = image.layout;
  struct Case {
    std::uint64_t align, offset;
  };
  for (Case c : {Case{0, 16}, Case{1, 16}, Case{8, 16}, Case{16, 16}, Case{64, 64}, Case{12, 24}}) {
    exefs::ElfOptions options;
    options.tls_offset = L.user_data;
    options.tls_filesz = 8;
    options.tls_memsz = 0x20;
    options.tls_align = c.align;
    options.relro_offset = L.data;
    options.relro_size = 0x10;
    options.entry = L.user_text + 0x10;
    const auto f = exefs::write_elf(image, options);
    ElfLayout layout;
    ASSERT_TRUE(vexa::loader::inspect_elf_image(f.data(), f.size(), 0x40000000, layout, nullptr));
    EXPECT_EQ(layout.tls.align, c.align ? c.align : 1);
    EXPECT_EQ(layout.tls.offset, c.offset) << c.align;
    EXPECT_EQ(layout.tls.image, L.user_data);
    EXPECT_EQ(layout.tls.mem_size, 0x20u);
    EXPECT_EQ(layout.relro_vaddr, L.data);
    EXPECT_EQ(layout.relro_memsz, 0x10u);
    EXPECT_EQ(layout.e_entry, L.user_text + 0x10);
    ASSERT_EQ(layout.segments.size(), 3u);
    EXPECT_EQ(layout.segments[2].vaddr, L.data);
    EXPECT_EQ(layout.segments[2].memsz, L.data_size + L.bss_size);
    EXPECT_EQ(layout.segments[2].flags, 6u);
    EXPECT_EQ(layout.span, (L.data + L.data_size + L.bss_size + 0xFFF) & ~0xFFFull);
  }
}
