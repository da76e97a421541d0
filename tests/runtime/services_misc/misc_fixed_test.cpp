// ldr:ro over guest memory at its fixed addresses, and the shared memory the
// streamplay and IR services hand out.
#include <cstring>
#include <random>

#include "kernel/address_space.h"
#include "kernel/region_map.h"
#include "misc_support.h"
#include "services/ro/ro_service.h"

namespace vexa::services::test {
namespace {

constexpr std::uint64_t kImage = 0x40'0000'0000ull;   // where the game read the NRO
constexpr std::uint64_t kModule = 0x41'0000'0000ull;  // the pre-mapped lifted module
constexpr std::uint64_t kSpan = 0x8000;

class Ro : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mem::InitOptions options;
    options.heap_bytes = 0x100000;
    ASSERT_TRUE(mem::init(options));
    ASSERT_TRUE(mem::reserve_region(kImage, 0x10000, "test nro image"));
    ASSERT_TRUE(mem::guest_commit(kImage, 0x6000, mem::kProtReadWrite));
    ASSERT_TRUE(mem::reserve_region(kModule, kSpan, "test lifted module"));
    ASSERT_TRUE(mem::guest_commit(kModule, kSpan, mem::kProtRead));
  }
  void SetUp() override {
    use_settings("");
    std::memset(image(), 0, 0x6000);
  }
  static std::uint8_t* image() { return reinterpret_cast<std::uint8_t*>(kImage); }
  static void put32(std::uint64_t at, std::uint32_t v) { std::memcpy(image() + at, &v, 4); }
  static void build_nro(std::uint8_t id_seed) {
    put32(0x10, 0x304F524E);
    put32(0x20, 0);
    put32(0x24, 0x2000);
    put32(0x28, 0x2000);
    put32(0x2C, 0x1000);
    put32(0x30, 0x3000);
    put32(0x34, 0x1000);
    put32(0x38, 0x800);
    for (int i = 0; i < 32; ++i) image()[0x40 + i] = static_cast<std::uint8_t>(id_seed + i);
    for (std::uint64_t i = 0x100; i < 0x4000; ++i) image()[i] = static_cast<std::uint8_t>(i * 7);
  }
  static Call map(std::uint64_t address, std::uint64_t size, std::size_t raw = 40) {
    Call c;
    c.in_u64(0).in_u64(address).in_u64(size).in_u64(0x1234).in_u64(0x800);
    c.input.resize(raw);
    c.run(*make_ro(), 0);
    return c;
  }
};

TEST_F(Ro, RefusesWhatIsNotAnNro) {
  LogCapture log;
  EXPECT_EQ(map(kImage, 0x4000, 16).result, 0x80816u);
  EXPECT_EQ(map(kImage, 0x4000, 15).result, 0x80816u);
  EXPECT_EQ(map(0x10, 0x4000).result, 0x80816u);  // not guest memory: no host fault
  char first[64];
  std::snprintf(first, sizeof first, "MapManualLoadModuleMemory: no NRO at 0x%llx", static_cast<unsigned long long>(kImage));
  EXPECT_EQ(log.messages("ro", "no NRO at"),
            (std::vector<std::string>{first, "MapManualLoadModuleMemory: no NRO at 0x0",
                                      "MapManualLoadModuleMemory: no NRO at 0x10"}));

  build_nro(0x10);
  LogCapture unknown;
  Call c = map(kImage, 0x4000);
  EXPECT_EQ(c.result, 0x80816u);
  EXPECT_TRUE(c.response.data.empty());
  std::string hex;
  for (int i = 0; i < 20; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", 0x10 + i);
    hex += b;
  }
  EXPECT_EQ(unknown.messages("ro", "was not lifted"),
            std::vector<std::string>{"MapManualLoadModuleMemory: NRO " + hex + " (0x4000 bytes) was not lifted and pre-mapped: refused"});
}

TEST_F(Ro, CopiesARegisteredImageOverItsLiftedModule) {
  build_nro(0x80);
  ro_register_premapped(image() + 0x40, kModule, kSpan, 0x1000, 0x800);
  std::uint64_t base = 0, span = 0, data = 0, bss = 0;
  ASSERT_TRUE(find_premapped_nro(image() + 0x40, &base, &span, &data, &bss));
  EXPECT_EQ(base, kModule);
  EXPECT_EQ(bss, 0x800u);

  // An image whose tail is not mapped is refused before anything is copied.
  EXPECT_EQ(map(kImage + 0x2000, 0x6000).result, 0x80816u);  // no magic there either
  std::memcpy(image() + 0x5000, image(), 0x100);
  EXPECT_EQ(map(kImage + 0x5000, 0x4000).result, 0x80816u);

  Call c = map(kImage, 0x4000);
  ASSERT_EQ(c.result, 0u);
  EXPECT_EQ(c.u64(0), kModule);
  const auto* module = reinterpret_cast<const std::uint8_t*>(kModule);
  EXPECT_EQ(std::memcmp(module, image(), 0x4000), 0);
  for (std::uint64_t i = 0x4000; i < kSpan; ++i) ASSERT_EQ(module[i], 0) << i;
  struct Expect {
    std::uint64_t at;
    std::uint32_t state, permission;
  } expect[] = {{0, 3, 5}, {0x2000, 3, 1}, {0x3000, 4, 3}, {kSpan - 1, 4, 3}};
  for (const auto& e : expect) {
    mem::RegionInfo info = mem::query_region(kModule + e.at);
    EXPECT_EQ(info.state, e.state) << e.at;
    EXPECT_EQ(info.permission, e.permission) << e.at;
  }
  // A second map copies again and answers the same base.
  EXPECT_EQ(map(kImage, 0x4000).u64(0), kModule);
}

TEST_F(Ro, RandomHeadersNeverFaultTheHost) {
  build_nro(0xC0);
  ro_register_premapped(image() + 0x40, kModule, kSpan, 0, 0);
  std::mt19937_64 rng(99);
  for (int round = 0; round < 300; ++round) {
    for (std::uint64_t at = 0x20; at < 0x40; at += 4) put32(at, static_cast<std::uint32_t>(rng() >> (rng() % 32)));
    const std::uint64_t size = rng() % 3 == 0 ? rng() : rng() % 0x9000;
    const std::uint64_t address = rng() % 4 == 0 ? rng() : kImage + (rng() % 0x7000);
    Call c = map(round % 2 ? kImage : address, size, static_cast<std::size_t>(rng() % 48));
    EXPECT_TRUE(c.result == 0 || c.result == 0x80816u);
  }
}

TEST(MiscSharedMemory, EachCallMakesItsOwnBlock) {
  mem::InitOptions options;
  options.heap_bytes = 0x100000;
  ASSERT_TRUE(mem::init(options));
  auto user = object_of(*make_streamplay_user(), 0);
  Call a = run(*user, 300), b = run(*user, 300);
  ASSERT_EQ(a.result, 0u);
  ASSERT_EQ(a.response.copy_handles.size(), 1u);
  ASSERT_EQ(b.response.copy_handles.size(), 1u);
  EXPECT_EQ(a.u64(0), 0x84000u);
  EXPECT_EQ(a.u64(8), 0u);
  auto ma = kernel::get_object_as<kernel::KSharedMemory>(a.response.copy_handles[0]);
  auto mb = kernel::get_object_as<kernel::KSharedMemory>(b.response.copy_handles[0]);
  ASSERT_TRUE(ma && mb);
  EXPECT_NE(ma->address, mb->address);
  EXPECT_EQ(ma->size, 0x84000u);
  EXPECT_EQ(ma->name, "streamplay.hid");
  Call irs = run(*make_irs(), 304);
  ASSERT_EQ(irs.response.copy_handles.size(), 1u);
  auto mi = kernel::get_object_as<kernel::KSharedMemory>(irs.response.copy_handles[0]);
  ASSERT_TRUE(mi);
  EXPECT_EQ(mi->size, 4096u);
  EXPECT_EQ(mi->name, "irs");

  std::vector<std::uint32_t> filler;
  while (const std::uint32_t h = kernel::add_handle(std::make_shared<kernel::KEvent>(nullptr, 0))) filler.push_back(h);
  Call full_irs = run(*make_irs(), 304), full_stpl = run(*user, 300);
  EXPECT_EQ(full_irs.result, 0xD201u);
  EXPECT_TRUE(full_irs.response.copy_handles.empty());
  EXPECT_EQ(full_stpl.result, 0x20Bu);
  EXPECT_TRUE(full_stpl.response.data.empty());
  for (std::uint32_t h : filler) kernel::remove_handle(h);
}

TEST(MiscSharedMemory, BlocksOfClosedObjectsAreReused) {
  mem::InitOptions options;
  options.heap_bytes = 0x100000;
  ASSERT_TRUE(mem::init(options));
  auto user = object_of(*make_streamplay_user(), 0);
  Call held = run(*user, 300);
  ASSERT_EQ(held.response.copy_handles.size(), 1u);
  // 10,000 blocks of 0x84000 bytes would pass the kernel region's 4 GiB.
  for (int i = 0; i < 10000; ++i) {
    Call c = run(*user, 300);
    ASSERT_EQ(c.result, 0u) << i;
    ASSERT_EQ(c.response.copy_handles.size(), 1u);
    auto memory = kernel::get_object_as<kernel::KSharedMemory>(c.response.copy_handles[0]);
    ASSERT_TRUE(memory);
    if (i == 0) std::memset(reinterpret_cast<void*>(memory->address), 0x5A, 64);
    if (i == 1) {
      EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(memory->address)[0], 0);  // reused blocks start zeroed
    }
    memory.reset();
    kernel::remove_handle(c.response.copy_handles[0]);
  }
  EXPECT_TRUE(kernel::make_shared_memory(0x84000, "after"));
  EXPECT_EQ(run(*make_irs(), 304).result, 0u);
  EXPECT_TRUE(kernel::get_object_as<kernel::KSharedMemory>(held.response.copy_handles[0]));
}

}  // namespace
}  // namespace vexa::services::test
