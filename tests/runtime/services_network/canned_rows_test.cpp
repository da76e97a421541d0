// Every canned answer of the network services against the expected table
// that canned_rows.py writes from the services' description.
#include "net_test_support.h"

namespace vexa::services::test {
namespace {

struct Expected {
  const char* interface;
  std::uint32_t id;
  const char* name;
  const char* kind;
  std::uint64_t value;
  std::uint32_t size;
};

const Expected kExpected[] = {
#include "canned_rows.inc"
};

TEST(NetworkCannedRows, EveryRowAnswersAsItsTableSays) {
  reset_network();
  ASSERT_GT(std::size(kExpected), 300u);
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(std::string(e.interface) + " " + std::to_string(e.id) + " " + e.name);
    auto it = makers().find(e.interface);
    ASSERT_NE(it, makers().end());
    auto service = it->second();
    const ipc::Command* command = service->find_command(e.id);
    ASSERT_NE(command, nullptr);
    EXPECT_STREQ(command->name, e.name);

    std::vector<std::uint8_t> out(1024, 0xAA);
    Call c;
    c.out(out).run(*service, e.id);
    const std::string kind = e.kind;
    const std::size_t zeroed = std::count(out.begin(), out.end(), 0);
    EXPECT_EQ(c.result, kind == "result" ? static_cast<std::uint32_t>(e.value) : 0u);
    EXPECT_TRUE(c.response.copy_handles.empty());
    EXPECT_TRUE(c.response.objects.empty());
    EXPECT_EQ(zeroed, kind == "zero_buffer" ? e.size : 0u);

    std::vector<std::uint8_t> data;
    if (kind == "byte") data.push_back(static_cast<std::uint8_t>(e.value));
    if (kind == "word32" || kind == "count32") put32(data, static_cast<std::uint32_t>(e.value));
    if (kind == "word64") put64(data, e.value);
    if (kind == "zero_bytes") data.assign(e.size, 0);
    if (kind == "bsd_fail") {
      put32(data, 0xFFFFFFFFu);
      put32(data, 100);
      for (std::uint32_t i = 0; i < e.size; ++i) put32(data, 0);
    }
    if (kind == "bsd_ok") data.assign(8, 0);
    EXPECT_EQ(c.response.data, data);
  }
}

}  // namespace
}  // namespace vexa::services::test
