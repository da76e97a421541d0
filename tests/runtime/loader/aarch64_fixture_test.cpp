// A shared object made by a real AArch64 toolchain (clang and lld), read and
// mapped like a plain ELF module file.
#include <gtest/gtest.h>

#include "loader/elf_image.h"
#include "loader/module.h"
#include "loader_test_util.h"

using namespace loader_test;

TEST(AArch64Fixture, ToolchainBuiltSharedObject) {
#ifndef LOADER_AARCH64_FIXTURE
  GTEST_SKIP() << "no clang and lld for AArch64 in this build";
#else
  LogCapture log;
  vexa::loader::LoadOptions options;
  options.requested_base = free_base();
  std::string error;
  vexa::loader::Module* m = vexa::loader::load_elf_file(LOADER_AARCH64_FIXTURE, options, &error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_EQ(m->name, "aarch64_module.so");
  EXPECT_EQ(m->bias, m->base) << "linked at 0";
  EXPECT_GE(m->segments.size(), 3u);
  EXPECT_NE(m->relro_memsz, 0u);
  EXPECT_EQ(m->tls.mem_size, 4u);
  EXPECT_EQ(m->tls.offset, 16u);
  EXPECT_NE(m->dyn.rela, 0u);
  EXPECT_NE(m->dyn.jmprel, 0u);

  // The initial value of `counter` is in guest memory where its symbol says.
  const std::uint64_t counter = m->find("counter");
  ASSERT_NE(counter, 0u);
  EXPECT_EQ(*reinterpret_cast<const int*>(counter), 3);
  const std::uint64_t fn = m->find("exported_fn");
  ASSERT_NE(fn, 0u);
  bool in_code = false;
  for (const auto& s : m->segments)
    in_code |= (s.flags & 1) && fn - m->bias >= s.vaddr && fn - m->bias < s.vaddr + s.memsz;
  EXPECT_TRUE(in_code);
  EXPECT_EQ(m->find("imported_fn"), 0u);
  EXPECT_EQ(m->find("tls_var"), m->bias) << "TLS symbols answer their offset plus bias like any other";
  EXPECT_EQ(vexa::loader::describe_address(fn + 4),
            "aarch64_module.so+0x" + [&] {
              char t[80];
              std::snprintf(t, sizeof t, "%llx (exported_fn+0x4)", static_cast<unsigned long long>(fn + 4 - m->base));
              return std::string(t);
            }());
#endif
}
