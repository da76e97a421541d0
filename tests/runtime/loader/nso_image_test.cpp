#include "loader/nso_image.h"

#include <gtest/gtest.h>

#include "loader/elf_image.h"
#include "loader/module.h"
#include "loader_test_util.h"

using namespace loader_test;
using vexa::loader::LoadOptions;

namespace {

std::uint32_t get32(const std::vector<std::uint8_t>& b, std::uint64_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

struct NsoCase {
  const char* what;
  std::vector<std::uint8_t> file;
  std::string error;
};

std::vector<std::uint8_t> sample_nso(const exefs::NsoOptions& options = {}) {
  return exefs::write_nso(exefs::build_module(sample_spec()), options);
}

}  // namespace

TEST(NsoImage, RefusedImagesGiveTheirMessagesAndNoModule) {
  LogCapture log;
  std::vector<NsoCase> cases;

  std::vector<std::uint8_t> short_file(255, 0);
  std::memcpy(short_file.data(), "NSO0", 4);
  cases.push_back({"255 bytes", short_file, "not an NSO image (no NSO0 magic)"});
  auto bad_magic = sample_nso();
  bad_magic[3] = '1';
  cases.push_back({"magic", bad_magic, "not an NSO image (no NSO0 magic)"});

  // The compressed text one byte short: the last literal run is cut.
  {
    auto f = sample_nso();
    const std::uint32_t csize = get32(f, 0x60);
    put32(f, 0x60, csize - 1);
    cases.push_back({"lz4 short", f, "NSO segment 0: LZ4 stream is corrupt (compressed 0x" + [&] {
                       char t[64];
                       std::snprintf(t, sizeof t, "%x, expected 0x%x bytes)", csize - 1, get32(f, 0x18));
                       return std::string(t);
                     }()});
  }
  for (int seg = 0; seg < 3; ++seg) {
    auto f = sample_nso();
    put32(f, 0x10 + 0x10 * seg, static_cast<std::uint32_t>(f.size()) - 2);
    cases.push_back({"segment outside", f, "NSO segment " + std::to_string(seg) + " is outside the file"});
    // A file offset that wraps 32-bit arithmetic back into the file.
    auto w = sample_nso();
    put32(w, 0x10 + 0x10 * seg, 0xFFFFFFF0u);
    cases.push_back({"wrapping file offset", w, "NSO segment " + std::to_string(seg) + " is outside the file"});
  }
  {
    auto f = sample_nso();
    put32(f, 0x24, 0x100);  // ro inside text
    cases.push_back({"ro overlaps text", f, "NSO segments overlap in memory"});
    // Text at the top of the 32-bit range: text end wraps past ro's offset.
    auto w = sample_nso();
    put32(w, 0x14, 0xFFFFF000u);
    put32(w, 0x18, 0x2000);
    cases.push_back({"wrapping text end", w, "NSO segments overlap in memory"});
    // Data where offset + size + bss wraps to a small span.
    auto d = sample_nso();
    put32(d, 0x34, 0xFFFFF000u);
    put32(d, 0x3C, 0x2000);
    cases.push_back({"wrapping data end", d, "NSO image span 0x"});
  }
  {
    exefs::ModuleSpec s;
    s.mod0 = false;
    // Nothing to map gives an image without program headers.
    cases.push_back({"empty", exefs::write_nso(exefs::build_module(s)), "bad program header table (entsize 56, count 0)"});
  }

  for (const NsoCase& c : cases) {
    std::string error;
    LoadOptions options;
    options.name = "sdk";
    options.requested_base = free_base();
    EXPECT_EQ(vexa::loader::read_nso(c.file.data(), c.file.size(), options, &error), nullptr) << c.what;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
    EXPECT_TRUE(log.has("loader: " + error)) << c.what;
    EXPECT_TRUE(range_free(options.requested_base, 0x10000)) << c.what;
  }
  EXPECT_TRUE(vexa::loader::modules().empty());
}

TEST(NsoImage, SpanLimitIsInclusive) {
  LogCapture log;
  const auto image = exefs::build_module(sample_spec());
  const auto file = exefs::write_nso(image);
  const std::uint64_t span = image.layout.data + image.layout.data_size + image.layout.bss_size;
  vexa::loader::NsoElf out;
  LoadOptions options;
  options.span_limit = span;
  EXPECT_TRUE(vexa::loader::build_elf_from_nso(file.data(), file.size(), options, out, nullptr));
  options.span_limit = span - 1;
  std::string error;
  EXPECT_FALSE(vexa::loader::build_elf_from_nso(file.data(), file.size(), options, out, &error));
  char want[80];
  std::snprintf(want, sizeof want, "NSO image span 0x%llx exceeds the limit", static_cast<unsigned long long>(span));
  EXPECT_EQ(error, want);
}

TEST(NsoImage, BuildsTheEquivalentElfImage) {
  LogCapture log;
  const auto image = exefs::build_module(sample_spec());
  const auto& L = image.layout;
  const auto file = exefs::write_nso(image, exefs::NsoOptions{{true, false, true}});
  vexa::loader::NsoElf out;
  LoadOptions options;
  options.name = "sdk";
  ASSERT_TRUE(vexa::loader::build_elf_from_nso(file.data(), file.size(), options, out, nullptr));

  const auto& elf = out.elf;
  ASSERT_EQ(elf.size(), 0x1000 + L.data + L.data_size);
  EXPECT_EQ(std::memcmp(elf.data(), "\x7f" "ELF\x02\x01\x01", 7), 0);
  EXPECT_EQ(elf[0x10], 3);
  EXPECT_EQ(elf[0x12], 0xB7);
  EXPECT_EQ(get64(elf, 0x20), 0x40u);
  EXPECT_EQ(elf[0x38], 4) << "text, ro, data and dynamic";
  struct Want {
    std::uint32_t type, flags;
    std::uint64_t vaddr, filesz, memsz, align;
  };
  const Want want[4] = {{1, 5, 0, L.text_size, L.text_size, 0x1000},
                        {1, 4, L.ro, L.ro_size, L.ro_size, 0x1000},
                        {1, 6, L.data, L.data_size, L.data_size + L.bss_size, 0x1000},
                        {2, 6, L.dynamic, L.dynamic_size, L.dynamic_size, 8}};
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t p = 0x40 + 56 * i;
    EXPECT_EQ(get32(elf, p), want[i].type) << i;
    EXPECT_EQ(get32(elf, p + 4), want[i].flags) << i;
    EXPECT_EQ(get64(elf, p + 8), 0x1000 + want[i].vaddr) << i;
    EXPECT_EQ(get64(elf, p + 16), want[i].vaddr) << i;
    EXPECT_EQ(get64(elf, p + 24), want[i].vaddr) << i;
    EXPECT_EQ(get64(elf, p + 32), want[i].filesz) << i;
    EXPECT_EQ(get64(elf, p + 40), want[i].memsz) << i;
    EXPECT_EQ(get64(elf, p + 48), want[i].align) << i;
  }
  EXPECT_EQ(std::memcmp(elf.data() + 0x1000, image.memory.data(), image.memory.size()), 0);
  EXPECT_EQ(out.text_end, L.text_size);
  EXPECT_EQ(out.build_id, image.build_id);

  char line[200];
  std::snprintf(line, sizeof line, "loader: NSO sdk: text 0x%x ro 0x%x data 0x%x bss 0x%x, flags 0x5, dynamic at 0x%llx",
                static_cast<unsigned>(L.text_size), static_cast<unsigned>(L.ro_size),
                static_cast<unsigned>(L.data_size), static_cast<unsigned>(L.bss_size),
                static_cast<unsigned long long>(L.dynamic));
  EXPECT_TRUE(log.has(line)) << line;
}

TEST(NsoImage, DynamicSizeStopsAtTheModuleEnd) {
  LogCapture log;
  auto image = exefs::build_module(sample_spec());
  // Without DT_NULL the walk stops at the last entry inside the module memory.
  const auto& L = image.layout;
  for (std::uint64_t at = L.dynamic; at + 16 <= image.memory.size(); at += 16) put64(image.memory, at, 0x99);
  const auto file = exefs::write_nso(image);
  vexa::loader::NsoElf out;
  ASSERT_TRUE(vexa::loader::build_elf_from_nso(file.data(), file.size(), LoadOptions{}, out, nullptr));
  EXPECT_EQ(get64(out.elf, 0x40 + 3 * 56 + 32), (image.memory.size() - L.dynamic) / 16 * 16);
}

TEST(NsoImage, WithoutUsableMod0LoadsWithoutDynamicSection) {
  struct Case {
    const char* what;
    void (*patch)(exefs::ModuleImage&);
  };
  const Case cases[] = {
      {"no MOD0", [](exefs::ModuleImage&) {}},
      {"dynamic offset 0", [](exefs::ModuleImage& m) { put32(m.memory, m.layout.mod0 + 4, static_cast<std::uint32_t>(-m.layout.mod0)); }},
      {"MOD0 offset past the end", [](exefs::ModuleImage& m) { put32(m.memory, 4, 0xFFFFFFFCu); }},
      {"dynamic before the module", [](exefs::ModuleImage& m) { put32(m.memory, m.layout.mod0 + 4, 0x80000000u); }},
      {"text below 8 bytes", nullptr},
  };
  for (const Case& c : cases) {
    LogCapture log;
    exefs::ModuleSpec spec = sample_spec();
    spec.mod0 = std::string(c.what) != "no MOD0";
    if (!c.patch) {
      spec = exefs::ModuleSpec{};
      spec.mod0 = false;
      spec.text.assign(4, 0x11);
      spec.data.assign(16, 0x22);
    }
    auto image = exefs::build_module(spec);
    if (c.patch) c.patch(image);
    const auto file = exefs::write_nso(image);
    LoadOptions options;
    options.name = "subsdk0";
    vexa::loader::NsoElf out;
    ASSERT_TRUE(vexa::loader::build_elf_from_nso(file.data(), file.size(), options, out, nullptr)) << c.what;
    EXPECT_TRUE(log.has("W t") && log.has("loader: NSO subsdk0 has no MOD0 / dynamic section: loaded without "
                                          "relocations or symbols"))
        << c.what;
    EXPECT_TRUE(log.has("dynamic at 0x0")) << c.what;
    std::vector<std::uint8_t> memory;
    auto module = vexa::loader::read_image_detached(out.elf.data(), out.elf.size(), options, memory, nullptr);
    ASSERT_NE(module, nullptr) << c.what;
    EXPECT_TRUE(module->symbols.empty()) << c.what;
    for (int i = 0; i < out.elf[0x38]; ++i) EXPECT_NE(get32(out.elf, 0x40 + 56 * i), 2u) << c.what;
  }
}
