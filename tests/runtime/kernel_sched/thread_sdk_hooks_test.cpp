// The SDK thread wrappers around stand-in SDK definitions: lifted functions
// at the addresses a loaded module's symbols name.

#include "runtime/support/symbol_module.h"
#include "kernel/handle_table.h"
#include "kernel/kernel_diag.h"
#include "loader/linker.h"
#include "guest/thread_sdk_hooks.h"
#include "loader/module.h"
#include "sched_support.h"

using namespace vexa;

namespace {

constexpr const char* kCoreNumber = "_ZN2nn2os20GetCurrentCoreNumberEv";
constexpr const char* kSetName = "_ZN2nn2os13SetThreadNameEPNS0_10ThreadTypeEPKc";
constexpr const char* kCreate = "_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mi";
constexpr const char* kCreateCore = "_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mii";
constexpr const char* kAvailable = "_ZN2nn2os26GetThreadAvailableCoreMaskEv";
constexpr std::uint64_t kSdkBase = 0x7200100000;

std::uint32_t g_next_handle = 0;
int g_name_calls = 0;

std::uint64_t sdk_core_number(GuestContext* ctx) {
  ctx->x[0] = 1;
  return 0;
}
std::uint64_t sdk_set_name(GuestContext*) {
  ++g_name_calls;
  return 0;
}
// Makes a thread the way the CreateThread supervisor call would, or fails.
std::uint64_t sdk_create(GuestContext* ctx) {
  if (g_next_handle == 0) {
    ctx->x[0] = 0xE001;
    return 0;
  }
  kernel::note_created_thread(g_next_handle);
  ctx->x[0] = 0;
  return 0;
}
std::uint64_t sdk_available(GuestContext* ctx) {
  ctx->x[0] = 0x7;
  return 0;
}

class SdkHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const struct {
      const char* symbol;
      std::uint64_t offset;
      dispatch::HostFunction fn;
    } sdk[] = {{kCoreNumber, 0x0, sdk_core_number},
               {kSetName, 0x10, sdk_set_name},
               {kCreate, 0x20, sdk_create},
               {kCreateCore, 0x30, sdk_create},
               {kAvailable, 0x40, sdk_available}};
    std::vector<std::pair<std::string, std::uint64_t>> symbols;
    for (const auto& f : sdk) {
      symbols.emplace_back(f.symbol, kSdkBase + f.offset);
      dispatch::register_function(kSdkBase + f.offset, f.fn);
    }
    std::string error;
    ASSERT_TRUE(vexa::testing::load_symbol_module("sdk", symbols, &error)) << error;
    ASSERT_EQ(loader::find_symbol(kCoreNumber), kSdkBase);
  }
  void install() { InstallThreadLogHooks(); }
  std::uint64_t call(const char* symbol, GuestContext& ctx) {
    dispatch::HostFunction fn = dispatch::hle_function(symbol);
    EXPECT_NE(fn, nullptr) << symbol;
    if (fn) fn(&ctx);
    return ctx.x[0];
  }
  LogCapture log;
};

}  // namespace

TEST_F(SdkHooksTest, NothingIsHookedWithoutAReason) {
  install();
  EXPECT_EQ(dispatch::hle_function(kCoreNumber), nullptr);
  EXPECT_EQ(dispatch::hle_function(kCreate), nullptr);
  EXPECT_FALSE(loader::is_overridden(kSetName));
}

TEST_F(SdkHooksTest, CoreNumberAtAnswersForOneCallSite) {
  config::set("sched", "core_number_at", "7100abc0:2");
  install();
  EXPECT_TRUE(loader::is_overridden(kCoreNumber));
  EXPECT_NE(dispatch::hle_function(kCreate), nullptr);
  GuestContext ctx{};
  ctx.x[30] = 0x7100abc0;
  EXPECT_EQ(call(kCoreNumber, ctx), 2u);
  EXPECT_TRUE(log.has_text("core_number_at: GetCurrentCoreNumber from 0x7100abc0 answers 2 (the SDK says 1)"));
  ctx.x[30] = 0x7100abc4;
  EXPECT_EQ(call(kCoreNumber, ctx), 1u);
  EXPECT_EQ(log.count("core_number_at:"), 1u);
  // Only the occupancy-free wrappers and this one: the core queries stay unhooked.
  EXPECT_EQ(dispatch::hle_function(kAvailable), nullptr);
}

TEST_F(SdkHooksTest, CoreNumberAtWithoutColonAnswersZero) {
  config::set("sched", "core_number_at", "0x7100abc0");
  install();
  GuestContext ctx{};
  ctx.x[30] = 0x7100abc0;
  EXPECT_EQ(call(kCoreNumber, ctx), 0u);
}

TEST_F(SdkHooksTest, ThreadLogThinsCoreNumberCalls) {
  config::set("kernel", "thread_log", "1");
  install();
  EXPECT_TRUE(log.has_text(
      "[kernel] thread_log: nn::os thread creation, names and core queries are logged with their callers"));
  GuestContext ctx{};
  ctx.x[30] = 0x7100abc0;
  for (int i = 1; i <= 33; ++i) EXPECT_EQ(call(kCoreNumber, ctx), 1u);
  EXPECT_EQ(log.count("GetCurrentCoreNumber #"), 21u);  // 1-20 and 32
  EXPECT_EQ(log.count("GetCurrentCoreNumber #21 "), 0u);
  EXPECT_EQ(log.count("GetCurrentCoreNumber #31 "), 0u);
  // The caller's backtrace is on the line, its line breaks turned into '|'.
  const auto line = log.matching("GetCurrentCoreNumber #32 by ? -> 1; caller   #0 0x7100abc0 ");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].back(), '|');
  for (int i = 0; i < 45; ++i) call(kAvailable, ctx);
  EXPECT_EQ(log.count("GetThreadAvailableCoreMask #"), 40u);
  EXPECT_EQ(log.count("GetThreadAvailableCoreMask #40 by ? -> 0x7;"), 1u);
}

TEST_F(SdkHooksTest, NullNameIsShownAsNull) {
  config::set("kernel", "thread_log", "1");
  install();
  GuestContext ctx{};
  ctx.x[0] = 0x1234;
  ctx.x[1] = 0;
  call(kSetName, ctx);
  EXPECT_EQ(g_name_calls, 1);
  EXPECT_EQ(log.count("13SetThreadNameEPNS0_10ThreadTypeEPKc by ?: ThreadType 0x1234 = \"(null)\"; caller"), 1u);
  // An unreadable pointer reads the same way; a long name is cut to 64.
  ctx.x[1] = 0x10;
  call(kSetName, ctx);
  EXPECT_EQ(log.count("= \"(null)\""), 2u);
  const std::string long_name(80, 'n');
  ctx.x[1] = reinterpret_cast<std::uint64_t>(long_name.c_str());
  call(kSetName, ctx);
  EXPECT_EQ(log.count("= \"" + std::string(64, 'n') + "\""), 1u);
}

TEST_F(SdkHooksTest, CreateThreadMapsThreadTypesAndNamesReachTheSampler) {
  config::set("kernel", "thread_log", "1");
  config::set("kernel", "occupancy", "60");
  install();
  auto thread = std::make_shared<kernel::KThread>();
  thread->name = "guest-90";
  g_next_handle = kernel::add_handle(thread);
  ASSERT_NE(g_next_handle, 0u);

  GuestContext ctx{};
  ctx.x[0] = 0x5000;  // ThreadType
  ctx.x[1] = 0x7100002000;
  ctx.x[4] = 0x8000;
  ctx.x[5] = 44;
  ctx.x[6] = 2;
  EXPECT_EQ(call(kCreateCore, ctx), 0u);
  EXPECT_EQ(kernel::thread_type_handle(0x5000), g_next_handle);
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "CreateThread #1 by ?: ThreadType 0x5000 -> guest-90 (handle 0x%x), entry 0x7100002000, arg 0x0, stack 32 "
                "KB, nn prio 44, ideal core 2, rc 0x0; caller",
                g_next_handle);
  EXPECT_EQ(log.count(expected), 1u);

  // Naming the ThreadType reaches the KThread through the map.
  const char* name = "GFX_Worker_1";
  GuestContext naming{};
  naming.x[0] = 0x5000;
  naming.x[1] = reinterpret_cast<std::uint64_t>(name);
  call(kSetName, naming);
  EXPECT_EQ(thread->occupancy_class, 3);
  EXPECT_EQ(thread->name, "GFX_Worker_1");  // not started yet: its host thread takes the name

  // A failing creation leaves the map alone.
  g_next_handle = 0;
  GuestContext failing{};
  failing.x[0] = 0x6000;
  EXPECT_EQ(call(kCreate, failing), 0xE001u);
  EXPECT_EQ(kernel::thread_type_handle(0x6000), 0u);
  EXPECT_EQ(log.count("CreateThread #1 by ?: ThreadType 0x6000 -> ? (handle 0x0)"), 1u);
  EXPECT_EQ(log.count("ideal core -100 (default), rc 0xe001"), 1u);
}

TEST_F(SdkHooksTest, MissingDefinitionAnswersZero) {
  config::set("kernel", "thread_log", "1");
  install();
  GuestContext ctx{};
  ctx.x[0] = 99;
  EXPECT_EQ(call("_ZN2nn2os17SetThreadCoreMaskEPNS0_10ThreadTypeEim", ctx), 0u);
  EXPECT_TRUE(log.has_text("_ZN2nn2os17SetThreadCoreMaskEPNS0_10ThreadTypeEim: no SDK definition to call"));
}
