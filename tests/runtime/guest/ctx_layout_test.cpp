#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "plexon/ctx.h"

extern "C" std::size_t plexon_ctx_layout_c(std::size_t* out);

namespace {

TEST(ContextRecord, CAndCppAgreeOnTheBindingLayout) {
  // size, alignment, x30, sp, v0, tpidr, tpidrro, start word, stx counter,
  // current function, import name, import call site, d8
  const std::vector<std::size_t> binding = {880,   16,    0x0F0, 0x0F8, 0x100, 0x320, 0x328,
                                            0x330, 0x348, 0x350, 0x358, 0x360, 0x180};
  const std::vector<std::size_t> cpp = {sizeof(GuestContext),
                                        alignof(GuestContext),
                                        offsetof(GuestContext, x[30]),
                                        offsetof(GuestContext, sp),
                                        offsetof(GuestContext, v[0]),
                                        offsetof(GuestContext, tpidr),
                                        offsetof(GuestContext, tpidrro),
                                        offsetof(GuestContext, start_marker),
                                        offsetof(GuestContext, stx_fail_count),
                                        offsetof(GuestContext, current_function),
                                        offsetof(GuestContext, import_name),
                                        offsetof(GuestContext, import_site),
                                        offsetof(GuestContext, v[8].d[0])};
  std::vector<std::size_t> c(32);
  c.resize(plexon_ctx_layout_c(c.data()));
  EXPECT_EQ(cpp, binding);
  EXPECT_EQ(c, binding);
  EXPECT_EQ(PLEXON_CTX_ABI_VERSION, 3u);
}

}  // namespace
