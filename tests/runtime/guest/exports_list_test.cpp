#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

TEST(RuntimeLibrary, ExportsEveryGuestInterfaceEntry) {
  const std::string command = std::string("nm -D --defined-only '") + ZM4_RT_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> defined;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream in(line);
    std::string address, kind, name;
    if (in >> address >> kind >> name) defined.insert(name);
  }
  ASSERT_EQ(pclose(pipe), 0);
  for (const char* name : {"zm4_rt_main", "zm4_rt_set_modules", "call_indirect", "host_import", "guest_svc",
                           "guest_mrs", "guest_msr", "guest_trap", "guest_unimpl", "stx_diag", "nx_catch_call",
                           "nx_hook_entry", "nx_site_inline", "nx_site_midhook", "nx_fn_flat", "nx_fn_flat_n",
                           "nx_fn_flat_host"}) {
    EXPECT_TRUE(defined.count(name)) << name << " is not exported by libzm4_rt.so";
  }
}

}  // namespace
