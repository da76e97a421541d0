// The account services: the one host user.

#include <gtest/gtest.h>

#include "services/account/account_service.h"
#include "services_test_support.h"

namespace vexa::services {
namespace {

using test::Call;

std::shared_ptr<ipc::Service> connect(const char* name) {
  register_acc();
  return ipc::create_service(name);
}

TEST(Accounts, UserLists) {
  test::use_settings("");
  auto acc = connect("acc:u0");
  std::vector<std::uint8_t> big(2048, 0xEE), tiny(8, 0xEE);
  Call all;
  all.out(big).run(*acc, 2);
  ASSERT_EQ(all.result, 0u);
  EXPECT_TRUE(all.response.data.empty());
  std::uint64_t words[2];
  std::memcpy(words, big.data(), 16);
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(words[1], 0x7665786175736572u);
  EXPECT_EQ(std::vector<std::uint8_t>(big.begin() + 16, big.begin() + 160), std::vector<std::uint8_t>(144, 0));
  EXPECT_EQ(big[160], 0xEE);
  Call small;
  small.out(tiny).run(*acc, 2);
  EXPECT_EQ(tiny, std::vector<std::uint8_t>(8, 0));

  std::vector<std::uint8_t> open(160, 0xEE);
  Call before;
  before.out(open).run(*acc, 3);
  EXPECT_EQ(open, std::vector<std::uint8_t>(160, 0));  // nobody opened until a reset
  reset_acc();
  Call after;
  after.out(open).run(*acc, 131);
  std::memcpy(words, open.data(), 16);
  EXPECT_EQ(words[0], 1u);
}

TEST(Accounts, UserIdsAreChecked) {
  test::use_settings("");
  auto acc = connect("acc:u0");
  const std::uint64_t host[2] = {1, 0x7665786175736572};
  Call exists;
  exists.in_bytes(host, 16).run(*acc, 1);
  EXPECT_EQ(exists.response.data, std::vector<std::uint8_t>{1});
  Call first_word_only;
  first_word_only.in_u64(1).run(*acc, 1);
  EXPECT_EQ(first_word_only.response.data, std::vector<std::uint8_t>{0});
  Call zero;
  zero.in_u64(0).in_u64(0).run(*acc, 5);
  EXPECT_EQ(zero.result, 0x287Cu);
  Call none;
  none.run(*acc, 5);
  EXPECT_EQ(none.result, 0x287Cu);
  Call other;
  other.in_u64(2).in_u64(3).run(*acc, 5);
  EXPECT_EQ(other.result, 0xC87Cu);
  EXPECT_TRUE(other.response.objects.empty());
}

TEST(Accounts, ProfileAndManager) {
  test::use_settings("[account]\nnickname = " + std::string(40, 'k') + "\n");
  auto acc = connect("acc:u0");
  const std::uint64_t host[2] = {1, 0x7665786175736572};
  Call profile;
  profile.in_bytes(host, 16).run(*acc, 5);
  ASSERT_EQ(profile.result, 0u);
  ASSERT_EQ(profile.response.objects.size(), 1u);
  Call base;
  base.run(*profile.response.objects[0], 1);
  ASSERT_EQ(base.response.data.size(), 56u);
  EXPECT_EQ(base.u64(16), 0x5C2AAD80u);
  EXPECT_EQ(std::string(base.response.data.begin() + 24, base.response.data.end()), std::string(32, 'k'));

  Call manager;
  manager.in_bytes(host, 16).run(*acc, 101);
  ASSERT_EQ(manager.result, 0u);
  Call id;
  id.run(*manager.response.objects[0], 1);
  EXPECT_EQ(id.u64(0), 0x7665786175736573u);
  Call token;
  token.run(*manager.response.objects[0], 4);
  EXPECT_EQ(token.result, 0x1907Cu);
  Call async;
  async.run(*manager.response.objects[0], 2);
  ASSERT_EQ(async.response.objects.size(), 1u);
  Call done, result;
  done.run(*async.response.objects[0], 2);
  result.run(*async.response.objects[0], 3);
  EXPECT_EQ(done.response.data, std::vector<std::uint8_t>{1});
  EXPECT_EQ(result.result, 0x2586Eu);
}

TEST(Accounts, ThumbnailSizeAndSystemFlag) {
  test::use_settings("");
  auto app = connect("acc:u0");
  auto sys = connect("acc:u1");
  std::vector<std::uint8_t> image(147456, 0);
  Call good;
  good.in_u64(1).in_u64(0x7665786175736572).in_buffer(image.data(), image.size()).run(*app, 110);
  EXPECT_EQ(good.result, 0u);
  Call bad;
  bad.in_u64(1).in_u64(0x7665786175736572).in_buffer(image.data(), image.size() - 1).run(*app, 110);
  EXPECT_EQ(bad.result, 0x407Cu);
  Call no_user;
  no_user.in_buffer(image.data(), image.size()).run(*app, 110);
  EXPECT_EQ(no_user.result, 0x287Cu);
  Call flag_app, flag_sys;
  flag_app.run(*app, 50);
  flag_sys.run(*sys, 50);
  EXPECT_EQ(flag_app.response.data, std::vector<std::uint8_t>{0});
  EXPECT_EQ(flag_sys.response.data, std::vector<std::uint8_t>{1});
}

}  // namespace
}  // namespace vexa::services
