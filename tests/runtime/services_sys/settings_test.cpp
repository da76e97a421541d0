// The settings services "set" and "set:sys".

#include <gtest/gtest.h>

#include "runtime/kernel/log_capture.h"
#include "services/settings/settings_service.h"
#include "services_test_support.h"

namespace vexa::services {
namespace {

using test::Call;

std::shared_ptr<ipc::Service> connect(const char* name) {
  register_settings();
  return ipc::create_service(name);
}

TEST(Settings, LanguageCodeLists) {
  test::use_settings("");
  auto set = connect("set");
  std::vector<std::uint8_t> small(64, 0xEE), big(200, 0xEE);
  Call a;
  a.out(small).run(*set, 1);
  ASSERT_EQ(a.result, 0u);
  EXPECT_EQ(a.u32(0), 8u);
  EXPECT_EQ(test::text_at(small, 0, 8), "ja");
  EXPECT_EQ(test::text_at(small, 56, 8), "ko");
  Call b;
  b.out(big).run(*set, 1);
  EXPECT_EQ(b.u32(0), 15u);
  EXPECT_EQ(big[120], 0xEE);  // nothing past 15 slots
  Call c;
  c.out(big).run(*set, 5);
  EXPECT_EQ(c.u32(0), 18u);
  EXPECT_EQ(test::text_at(big, 17 * 8, 8), "pt-BR");
  EXPECT_EQ(test::text_at(big, 15 * 8, 8), "zh-Hans");
  Call none;
  none.run(*set, 1);
  EXPECT_EQ(none.u32(0), 0u);
}

TEST(Settings, MakeLanguageCode) {
  LogCapture log;
  test::use_settings("");
  auto set = connect("set");
  Call ok;
  ok.in_u32(17).run(*set, 2);
  ASSERT_EQ(ok.result, 0u);
  EXPECT_EQ(ok.u64(0), title::language_code(17));
  char text[9] = {};
  std::memcpy(text, ok.response.data.data(), 8);
  EXPECT_STREQ(text, "pt-BR");
  Call bad;
  bad.in_u32(18).run(*set, 2);
  EXPECT_EQ(bad.result, 0x4E269u);
  EXPECT_TRUE(bad.response.data.empty());
  EXPECT_TRUE(log.has_text("MakeLanguageCode(18): out of range"));
  Call empty;
  empty.run(*set, 2);
  EXPECT_EQ(empty.u64(0), title::language_code(0));
}

TEST(Settings, RegionCodeOutsideTheRangeIsOne) {
  for (const auto& [value, expected] : std::vector<std::pair<std::string, std::uint32_t>>{{"3", 3}, {"7", 1}, {"-1", 1}}) {
    test::use_settings("[system]\nregion = " + value + "\n");
    auto set = connect("set");
    Call c;
    c.run(*set, 4);
    EXPECT_EQ(c.u32(0), expected) << value;
  }
}

struct FirmwareCase {
  const char* text;
  std::uint8_t major, minor, micro;
  const char* display;
  bool hash;
};

TEST(Settings, FirmwareVersionRecord) {
  const FirmwareCase cases[] = {
      {"13.2", 13, 2, 0, "13.2", false},     {"abc", 12, 1, 0, "12.1.0", true},
      {"", 12, 1, 0, "12.1.0", true},        {"99999999999", 12, 1, 0, "12.1.0", true},
      {"300.1.1", 44, 1, 1, "300.1.1", false}, {"12.1.0", 12, 1, 0, "12.1.0", true},
      {"4294967295.7x", 255, 7, 0, "4294967295.7x", false},
  };
  for (const auto& c : cases) {
    test::use_settings(std::string("[system]\nfirmware = ") + c.text + "\n");
    FirmwareVersionRecord r;
    make_firmware_version(r);
    const auto* b = r.bytes;
    EXPECT_EQ(b[0], c.major) << c.text;
    EXPECT_EQ(b[1], c.minor) << c.text;
    EXPECT_EQ(b[2], c.micro) << c.text;
    EXPECT_EQ(b[4], 1) << c.text;
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 8), "NX");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 0x68), c.display) << c.text;
    const std::string hash(reinterpret_cast<const char*>(b + 0x28), strnlen(reinterpret_cast<const char*>(b + 0x28), 64));
    EXPECT_EQ(hash, c.hash ? "76b10c2dab7d3aa73fc162f8dff1655e6a21caf4" : "") << c.text;
    const std::string title(reinterpret_cast<const char*>(b + 0x80));
    EXPECT_NE(title.find("SDK Firmware for NX " + std::string(c.display) + "-1.0"), std::string::npos) << title;
  }
}

TEST(Settings, GetFirmwareVersionCopiesAsMuchAsFits) {
  test::use_settings("[system]\nfirmware = 13.2\n");
  auto sys = connect("set:sys");
  std::vector<std::uint8_t> part(128, 0xEE);
  Call c;
  c.out(part).run(*sys, 3);
  ASSERT_EQ(c.result, 0u);
  EXPECT_EQ(part[0], 13);
  EXPECT_EQ(test::text_at(part, 0x68, 24), "13.2");
  EXPECT_TRUE(c.response.data.empty());
}

TEST(Settings, SettingsItems) {
  LogCapture log;
  test::use_settings("");
  auto sys = connect("set:sys");
  std::vector<std::uint8_t> out(4, 0);
  Call value;
  value.in_buffer("capsrv", 7);
  value.in_buffer("screenshot_layerstack", 22);
  value.out(out).run(*sys, 38);
  ASSERT_EQ(value.result, 0u);
  EXPECT_EQ(std::string(out.begin(), out.end()), "scre");
  EXPECT_EQ(value.u64(0), 4u);
  Call size;
  size.in_buffer("capsrv", 7).in_buffer("screenshot_layerstack", 22).run(*sys, 37);
  EXPECT_EQ(size.u64(0), 11u);
  std::vector<std::uint8_t> dim(8, 0xEE);
  Call u32;
  u32.in_buffer("idle", 5).in_buffer("dim_level_percent_lcd", 22).out(dim).run(*sys, 38);
  EXPECT_EQ(u32.u64(0), 4u);
  EXPECT_EQ(dim[0], 10);
  EXPECT_EQ(dim[4], 0xEE);

  std::vector<std::uint8_t> junk(8, 0xEE);
  Call missing;
  missing.in_buffer("Idle", 5).in_buffer("dim_level_percent_lcd", 22).out(junk).run(*sys, 38);
  EXPECT_EQ(missing.result, 0u);
  EXPECT_EQ(missing.u64(0), 0u);
  EXPECT_EQ(junk, std::vector<std::uint8_t>(8, 0));
  EXPECT_TRUE(log.has_text("GetSettingsItemValue(Idle!dim_level_percent_lcd): no such setting in the table, answering size 0"));
}

TEST(Settings, DeviceNickname) {
  test::use_settings("[system]\nnickname = " + std::string(200, 'n') + "\n");
  auto sys = connect("set:sys");
  std::vector<std::uint8_t> big(256, 0xEE), small(10, 0xEE);
  Call a;
  a.out(big).run(*sys, 77);
  ASSERT_EQ(a.result, 0u);
  EXPECT_EQ(test::text_at(big, 0, 256), std::string(127, 'n'));
  EXPECT_EQ(big[127], 0);
  EXPECT_EQ(big[128], 0xEE);
  Call b;
  b.out(small).run(*connect("set"), 11);
  EXPECT_EQ(test::text_at(small, 0, 10), std::string(9, 'n'));
  Call none;
  none.run(*sys, 77);
  EXPECT_EQ(none.result, 0x65069u);
}

TEST(Settings, LockScreenAndColourSetSurviveUntilReset) {
  auto sys = connect("set:sys");
  auto other = connect("set:sys");
  Call().in_bytes("\x02", 1).run(*sys, 8);
  Call().in_u32(5).run(*sys, 24);
  Call lock;
  lock.run(*other, 7);
  EXPECT_EQ(lock.response.data, std::vector<std::uint8_t>{1});
  Call colour;
  colour.run(*other, 23);
  EXPECT_EQ(colour.u32(0), 5u);
  reset_settings();
  Call lock2, colour2;
  lock2.run(*other, 7);
  colour2.run(*other, 23);
  EXPECT_EQ(lock2.response.data, std::vector<std::uint8_t>{0});
  EXPECT_EQ(colour2.u32(0), 0u);
}

}  // namespace
}  // namespace vexa::services
