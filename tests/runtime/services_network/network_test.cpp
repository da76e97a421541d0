// The network services answer as a console without a connection.
#include <algorithm>
#include <cstring>
#include <thread>

#include "config/settings.h"
#include "ipc/session.h"
#include "net_test_support.h"

namespace vexa::services::test {
namespace {

using net::Row;

class Network : public ::testing::Test {
 protected:
  void SetUp() override { reset_network(); }
};

TEST_F(Network, RegistersEveryNameInOrderAndLogsTheOfflineSetting) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"nifm:u", "nn::nifm::detail::IStaticService"}, {"nifm:a", "nn::nifm::detail::IStaticService"},
      {"nifm:s", "nn::nifm::detail::IStaticService"}, {"bsd:u", "nn::socket::sf::IClient"},
      {"bsd:a", "nn::socket::sf::IClient"}, {"bsd:s", "nn::socket::sf::IClient"},
      {"bsdcfg", "nn::bsdsocket::cfg::ServerInterface"}, {"ssl", "nn::ssl::sf::ISslService"},
      {"ssl:s", "nn::ssl::sf::ISslService"}, {"nim:eca", "nn::nim::detail::IShopServiceAccessServerInterface"},
      {"friend:u", "nn::friends::detail::ipc::IServiceCreator"},
      {"friend:v", "nn::friends::detail::ipc::IServiceCreator"},
      {"friend:m", "nn::friends::detail::ipc::IServiceCreator"},
      {"friend:s", "nn::friends::detail::ipc::IServiceCreator"},
      {"friend:a", "nn::friends::detail::ipc::IServiceCreator"},
      {"prepo:u", "nn::prepo::detail::ipc::IPrepoService"}, {"prepo:a", "nn::prepo::detail::ipc::IPrepoService"},
      {"prepo:a2", "nn::prepo::detail::ipc::IPrepoService"},
      {"pctl", "nn::pctl::detail::ipc::IParentalControlServiceFactory"},
      {"pctl:s", "nn::pctl::detail::ipc::IParentalControlServiceFactory"},
      {"pctl:r", "nn::pctl::detail::ipc::IParentalControlServiceFactory"},
      {"pctl:a", "nn::pctl::detail::ipc::IParentalControlServiceFactory"},
      {"bcat:u", "nn::bcat::detail::ipc::IServiceCreator"}, {"bcat:a", "nn::bcat::detail::ipc::IServiceCreator"},
      {"ldn:u", "nn::ldn::detail::IUserServiceCreator"}, {"nsd:u", "nn::nsd::detail::IManager"},
      {"nsd:a", "nn::nsd::detail::IManager"}, {"sfdnsres", "nn::socket::resolver::IResolver"},
      {"ntc", "nn::ntc::detail::IStaticService"}, {"ngct:u", "nn::ngct::detail::IService"},
      {"ngc:u", "nn::ngc::detail::IService"}, {"notif:a", "nn::notification::INotificationServicesForApplication"},
  };
  std::vector<std::string> names;
  for (const auto& e : expected) names.push_back(e.first);
  EXPECT_EQ(net::service_names(), names);

  for (const char* setting : {"true", "false"}) {
    ipc::reset_registry();
    config::load_text(std::string("[net]\noffline=") + setting + "\n");
    LogCapture log;
    register_network();
    EXPECT_EQ(log.messages("net", "network services:"),
              std::vector<std::string>{std::string("network services: [net] offline=") + setting +
                                       " (no connection, no friends, no BCAT data in either mode)"});
    for (const auto& [name, interface] : expected) {
      ASSERT_TRUE(ipc::is_registered(name)) << name;
      auto a = ipc::create_service(name);
      auto b = ipc::create_service(name);
      EXPECT_EQ(a->name(), interface);
      EXPECT_FALSE(a->is_stub());
      EXPECT_NE(a, b) << name << ": a new object per connection";
    }
    // The setting changes nothing but the word in the line.
    auto nifm = ipc::create_service("nifm:u");
    auto general = object_of(*nifm, 5);
    EXPECT_EQ(run(*general, 5).result, 0x2586Eu);
    auto bsd = ipc::create_service("bsd:u");
    EXPECT_EQ(run(*bsd, 2).response.data, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x64, 0, 0, 0}));
  }
  config::load_text("");
  auto cfg = ipc::create_service("bsdcfg");
  for (std::uint32_t id = 0; id < 300; ++id) EXPECT_EQ(cfg->find_command(id), nullptr) << id;
  ipc::reset_registry();
}

TEST_F(Network, FirstUseIsLoggedOncePerTagAndIdUntilReset) {
  LogCapture log;
  auto nifm = net::make_nifm_static();
  // CreateGeneralService is nifm command 5 too: the old one leaves 5 unused.
  auto general = object_of(*nifm, 4);
  const std::string line = "nifm cmd 5 GetCurrentNetworkProfile: answered offline (first use)";
  run(*general, 5);
  run(*general, 5);
  EXPECT_EQ(log.messages("net", "nifm cmd 5 ").size(), 1u);
  EXPECT_EQ(log.messages("net", line).size(), 1u);
  // Command 5 of another nifm interface shares the key.
  auto request = object_of(*general, 4);
  run(*request, 5);
  EXPECT_EQ(log.messages("net", "nifm cmd 5 ").size(), 1u);
  reset_network();
  run(*general, 5);
  EXPECT_EQ(log.messages("net", line).size(), 2u);

  // Ids are decimal in the key and the line; tags keep separate families.
  auto ssl = net::make_ssl_service();
  auto context = object_of(*ssl, 0);
  auto connection = object_of(*context, 2);
  run(*connection, 13);
  EXPECT_EQ(log.messages("net", "ssl cmd 13 Peek: answered offline (first use)").size(), 1u);
  auto pctl = object_of(*net::make_pctl_factory(), 0);
  run(*pctl, 1);
  run(*general, 1);
  EXPECT_EQ(log.messages("net", "pctl cmd 1 Initialize").size(), 1u);
  EXPECT_EQ(log.messages("net", "nifm cmd 1 GetClientId").size(), 1u);
}

TEST(NetFrame, RowKinds) {
  ipc::Request request;
  ipc::Response response;
  const Row zero{8, "Z", Row::zero_buffer, 0, 1};

  std::vector<std::uint8_t> b(16, 0xAA), c(16, 0xAA);
  request.b_buffers.push_back({reinterpret_cast<std::uint64_t>(b.data()), b.size()});
  request.c_buffers.push_back({reinterpret_cast<std::uint64_t>(c.data()), c.size()});
  EXPECT_EQ(net::answer_row(zero, request, response), 0u);
  EXPECT_EQ(b[0], 0);
  EXPECT_TRUE(std::all_of(b.begin() + 1, b.end(), [](auto x) { return x == 0xAA; }));
  EXPECT_EQ(c[0], 0xAA);

  request.b_buffers[0].size = 0;
  b[0] = 0xAA;
  EXPECT_EQ(net::answer_row(zero, request, response), 0u);
  EXPECT_EQ(b[0], 0xAA);

  request.b_buffers.clear();
  Row wide{8, "Z", Row::zero_buffer, 0, 64};
  EXPECT_EQ(net::answer_row(wide, request, response), 0u);
  EXPECT_EQ(c, std::vector<std::uint8_t>(16, 0));
  // A B buffer at address 0 falls back to the C buffer; neither: nothing.
  request.c_buffers.clear();
  EXPECT_EQ(net::answer_row(wide, request, response), 0u);
  EXPECT_TRUE(response.data.empty());

  const struct {
    Row row;
    std::uint32_t result;
    std::vector<std::uint8_t> data;
  } cases[] = {
      {{1, "a", Row::plain, 7, 3}, 0, {}},
      {{1, "a", Row::byte, 0x1FF, 0}, 0, {0xFF}},
      {{1, "a", Row::word32, 0x1122334455ull, 0}, 0, {0x55, 0x44, 0x33, 0x22}},
      {{1, "a", Row::count32, 2, 0}, 0, {2, 0, 0, 0}},
      {{1, "a", Row::word64, 0x0102030405060708ull, 0}, 0, {8, 7, 6, 5, 4, 3, 2, 1}},
      {{1, "a", Row::result, 0x1'0000D47Bull, 0}, 0xD47B, {}},
      {{1, "a", Row::zero_bytes, 9, 3}, 0, {0, 0, 0}},
      {{1, "a", Row::bsd_fail, 0, 1}, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0x64, 0, 0, 0, 0, 0, 0, 0}},
      {{1, "a", Row::bsd_ok, 5, 5}, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {{1, "a", 42, 5, 5}, 0, {}},
  };
  for (const auto& k : cases) {
    ipc::Response out;
    EXPECT_EQ(net::answer_row(k.row, request, out), k.result) << int(k.row.kind);
    EXPECT_EQ(out.data, k.data) << int(k.row.kind);
  }
}

TEST_F(Network, NifmAnswersAsDisconnected) {
  auto nifm = net::make_nifm_static();
  auto first = object_of(*nifm, 5);
  auto second = object_of(*nifm, 4);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->name(), "nn::nifm::detail::IGeneralService");

  std::vector<std::uint8_t> id4(4, 0xAA), id2(2, 0xAA), tail(3, 0xAA);
  Call c;
  c.out(id4).run(*second, 1);
  EXPECT_EQ(id4, bytes({2, 0, 0, 0}));
  EXPECT_TRUE(c.response.data.empty());
  Call(). out(id2).run(*second, 1);
  EXPECT_EQ(id2, bytes({2, 0}));
  Call().out(id4).run(*first, 1);
  EXPECT_EQ(id4, bytes({1, 0, 0, 0}));

  auto request = object_of(*first, 4);
  EXPECT_EQ(run(*request, 0).u32(0), 1u);
  EXPECT_EQ(run(*request, 4).result, 0u);
  EXPECT_EQ(run(*request, 0).u32(0), 1u);
  EXPECT_EQ(run(*request, 1).result, 0x2586Eu);
  const Call info = run(*request, 21);
  EXPECT_EQ(info.response.data, bytes({14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  const Call profile = run(*first, 5);
  EXPECT_EQ(profile.result, 0x2586Eu);
  EXPECT_TRUE(profile.response.data.empty());
  EXPECT_EQ(run(*first, 17).response.data, bytes({1}));
  EXPECT_EQ(run(*first, 20).response.data, bytes({0}));

  // Every event handle is new, and none fires.
  auto scan = object_of(*first, 2);
  EXPECT_EQ(run(*scan, 1).response.data, bytes({0}));
  std::vector<std::uint32_t> handles;
  for (int i = 0; i < 2; ++i) {
    for (auto h : run(*request, 2).response.copy_handles) handles.push_back(h);
    for (auto h : run(*scan, 3).response.copy_handles) handles.push_back(h);
    for (auto h : run(*first, 31).response.copy_handles) handles.push_back(h);
  }
  ASSERT_EQ(handles.size(), 8u);
  auto sorted = handles;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (auto h : handles) {
    EXPECT_NE(h, 0u);
    EXPECT_FALSE(signalled(h));
  }
  // The request's two events are distinct; repeated calls share them.
  const auto pair = run(*request, 2).response.copy_handles;
  EXPECT_NE(event_of(pair[0]), event_of(pair[1]));
  EXPECT_EQ(event_of(pair[0]), event_of(handles[0]));
}

TEST_F(Network, SocketsFailInTheirDataAndTlsFails) {
  auto bsd = net::make_bsd();
  EXPECT_EQ(run(*bsd, 0).response.data, bytes({0, 0, 0, 0}));
  const Call socket = run(*bsd, 2), accept = run(*bsd, 12), close = run(*bsd, 26);
  EXPECT_EQ(socket.result, 0u);
  EXPECT_EQ(socket.response.data, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x64, 0, 0, 0}));
  EXPECT_EQ(accept.result, 0u);
  EXPECT_EQ(accept.response.data, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x64, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(close.result, 0u);
  EXPECT_EQ(close.response.data, std::vector<std::uint8_t>(8, 0));

  auto ssl = net::make_ssl_service();
  auto a = object_of(*ssl, 0);
  auto b = object_of(*ssl, 0);
  EXPECT_EQ(run(*ssl, 1).u32(0), 2u);
  a->on_close();
  EXPECT_EQ(run(*ssl, 1).u32(0), 1u);
  b->on_close();
  b->on_close();  // never below 0
  EXPECT_EQ(run(*ssl, 1).u32(0), 0u);

  EXPECT_EQ(run(*a, 4).u64(0), 1u);
  EXPECT_EQ(run(*b, 4).u64(0), 2u);
  EXPECT_EQ(run(*b, 10).u64(0), 3u);
  EXPECT_EQ(run(*a, 13).result, 0xFC7Bu);
  EXPECT_EQ(run(*ssl, 4).result, 0xFC7Bu);

  auto c1 = object_of(*a, 2);
  auto c2 = object_of(*a, 2);
  EXPECT_EQ(run(*a, 3).u32(0), 2u);
  c1->on_close();
  EXPECT_EQ(run(*a, 3).u32(0), 1u);
  EXPECT_EQ(run(*b, 3).u32(0), 0u);
  const Call handshake = run(*c2, 8);
  EXPECT_EQ(handshake.result, 0xD47Bu);
  EXPECT_TRUE(handshake.response.data.empty());
  EXPECT_EQ(run(*c2, 4).u32(0), 0xFFFFFFFFu);

  std::vector<std::uint8_t> option(4, 0xAA);
  Call().out(option).run(*ssl, 8);
  EXPECT_EQ(option, bytes({0, 0xAA, 0xAA, 0xAA}));

  // A reset starts the counters over; contexts closed later count nothing.
  reset_network();
  EXPECT_EQ(run(*ssl, 1).u32(0), 0u);
  c2->on_close();
  EXPECT_EQ(run(*ssl, 1).u32(0), 0u);
  EXPECT_EQ(run(*a, 5).u64(0), 1u);
}

// Closing the guest's last session to a context is what counts it out.
TEST_F(Network, ClosingTheSessionClosesTheContext) {
  auto ssl = net::make_ssl_service();
  auto context = object_of(*ssl, 0);
  const std::uint32_t handle = ipc::open_session(context);
  ASSERT_NE(handle, 0u);
  context.reset();
  EXPECT_EQ(run(*ssl, 1).u32(0), 1u);
  kernel::remove_handle(handle);
  EXPECT_EQ(run(*ssl, 1).u32(0), 0u);
}

TEST_F(Network, ConnectionCountSurvivesConcurrentCloses) {
  auto context = object_of(*net::make_ssl_service(), 0);
  std::vector<std::shared_ptr<ipc::Service>> connections;
  for (int i = 0; i < 64; ++i) connections.push_back(object_of(*context, 2));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < 64; i += 4) connections[i]->on_close();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(run(*context, 3).u32(0), 0u);
}

TEST_F(Network, ResolverFailsWithFixedTexts) {
  auto resolver = net::make_resolver();
  std::vector<std::uint8_t> out(64, 0xAA);
  Call().in_u32(static_cast<std::uint32_t>(-2)).out(out).run(*resolver, 5);
  const std::string text = "Name or service not known";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data())), text);
  EXPECT_EQ(out[25], 0);
  EXPECT_TRUE(std::all_of(out.begin() + 26, out.end(), [](auto x) { return x == 0xAA; }));

  std::vector<std::uint8_t> small(10, 0xAA);
  Call().in_u32(static_cast<std::uint32_t>(-2)).out(small).run(*resolver, 5);
  EXPECT_EQ(std::string(small.begin(), small.end()), text.substr(0, 10));

  const struct {
    std::uint32_t command;
    std::vector<std::uint8_t> input;
    const char* text;
  } texts[] = {
      {4, bytes({1, 0}), "Unknown error"},
      {4, bytes({0, 0, 0, 0}), "Unknown error"},
      {4, bytes({5, 0, 0, 0}), "Unknown error"},
      {4, bytes({1, 0, 0, 0}), "Unknown host"},
      {4, bytes({4, 0, 0, 0}), "No address associated with name"},
      {5, bytes({1, 0, 0, 0}), "Unknown error"},
      {5, bytes({0xFF, 0xFF, 0xFF, 0xFF}), "Invalid value for ai_flags"},
      {5, bytes({0xF5, 0xFF, 0xFF, 0xFF}), "System error"},
      {5, bytes({0xF4, 0xFF, 0xFF, 0xFF}), "Unknown error"},
      {5, bytes({0, 0, 0, 0x80}), "Unknown error"},
  };
  for (const auto& t : texts) {
    std::vector<std::uint8_t> o(64, 0xAA);
    const Call c = Call().in_bytes(t.input.data(), t.input.size()).out(o).run(*resolver, t.command);
    EXPECT_EQ(c.result, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(o.data())), t.text) << t.command;
  }
  // No output buffer: nothing written, still success.
  EXPECT_EQ(Call().in_u32(1).run(*resolver, 4).result, 0u);

  auto other = net::make_resolver();
  EXPECT_EQ(run(*resolver, 8).u32(0), 1u);
  EXPECT_EQ(run(*other, 8).u32(0), 2u);
  EXPECT_EQ(run(*other, 6).response.data, bytes({0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  EXPECT_EQ(run(*other, 2).response.data, bytes({1, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(run(*other, 10).response.data, bytes({0, 0, 0, 0, 1, 0, 0, 0, 100, 0, 0, 0}));
  EXPECT_EQ(run(*other, 12).response.data.size(), 16u);
  EXPECT_EQ(run(*other, 14).response.data, std::vector<std::uint8_t>(8, 0));

  auto nsd = net::make_nsd();
  std::vector<std::uint8_t> env(4, 0xAA);
  Call().out(env).run(*nsd, 11);
  EXPECT_EQ(env, bytes({'l', 'p', '1', 0}));

  // Resolve echoes the name, cut to the output; an A buffer at 0 yields to X.
  std::string name(32, 0);
  std::memcpy(name.data(), "example.test.host.name.long.text", 32);
  std::vector<std::uint8_t> c16(16, 0xAA);
  Call resolve;
  resolve.request.a_buffers.push_back({reinterpret_cast<std::uint64_t>(name.data()), 32});
  resolve.request.c_buffers.push_back({reinterpret_cast<std::uint64_t>(c16.data()), 16});
  resolve.run(*nsd, 20);
  EXPECT_EQ(std::string(c16.begin(), c16.end()), name.substr(0, 16));
  EXPECT_TRUE(resolve.response.data.empty());

  std::vector<std::uint8_t> o2(64, 0xAA);
  Call ex;
  ex.request.a_buffers.push_back({0, 32});
  ex.request.x_buffers.push_back({reinterpret_cast<std::uint64_t>(name.data()), 8});
  ex.out(o2).run(*nsd, 21);
  EXPECT_EQ(std::string(o2.begin(), o2.begin() + 8), name.substr(0, 8));
  EXPECT_EQ(o2[8], 0xAA);
  EXPECT_EQ(ex.response.data, bytes({0, 0, 0, 0}));
}

TEST_F(Network, OnlineServicesHaveNothing) {
  auto nim = net::make_nim_eca();
  auto s1 = object_of(*nim, 0), s2 = object_of(*nim, 5);
  EXPECT_NE(s1, s2);
  EXPECT_EQ(s1->name(), "nn::ec::IShopServiceAccessServer");
  const Call large = run(*nim, 4);
  EXPECT_EQ(large.result, 0u);
  EXPECT_EQ(large.response.data, bytes({0}));
  auto async = object_of(*object_of(*s1, 0), 0);
  EXPECT_EQ(async->name(), "nn::ec::IShopServiceAsync");
  EXPECT_EQ(async->find_command(0), nullptr);

  auto creator = net::make_friend_creator();
  auto friends = object_of(*creator, 0);
  const auto h1 = run(*friends, 0).response.copy_handles;
  const auto h2 = run(*friends, 0).response.copy_handles;
  ASSERT_EQ(h1.size(), 1u);
  ASSERT_EQ(h2.size(), 1u);
  EXPECT_NE(h1[0], h2[0]);
  EXPECT_TRUE(signalled(h1[0]));
  EXPECT_TRUE(signalled(h2[0]));
  EXPECT_EQ(run(*friends, 20100).response.data, std::vector<std::uint8_t>(4, 0));
  auto notification = object_of(*creator, 1);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run(*notification, 2).response.data, std::vector<std::uint8_t>(16, 0));
  EXPECT_FALSE(signalled(run(*notification, 0).response.copy_handles.at(0)));
  EXPECT_EQ(object_of(*creator, 2)->find_command(0), nullptr);

  auto pctl = object_of(*net::make_pctl_factory(), 1);
  EXPECT_EQ(run(*pctl, 1031).response.data, bytes({0}));
  EXPECT_EQ(run(*pctl, 1018).response.data, bytes({1}));
  const Call pin = run(*pctl, 1206);
  EXPECT_EQ(pin.result, 0u);
  EXPECT_TRUE(pin.response.data.empty());
  std::vector<std::shared_ptr<kernel::EventState>> events;
  for (std::uint32_t id : {1207u, 1432u, 1457u, 1473u}) {
    const auto h = run(*pctl, id).response.copy_handles.at(0);
    EXPECT_FALSE(signalled(h));
    events.push_back(event_of(h));
  }
  const auto again = run(*pctl, 1207).response.copy_handles.at(0);
  EXPECT_EQ(event_of(again), events[0]);
  std::sort(events.begin(), events.end());
  EXPECT_EQ(std::unique(events.begin(), events.end()), events.end());
  EXPECT_EQ(run(*net::make_prepo(), 10400).response.data, std::vector<std::uint8_t>(8, 0));

  auto bcat = net::make_bcat_creator();
  auto progress = object_of(*object_of(*bcat, 0), 10100);
  EXPECT_TRUE(signalled(run(*progress, 0).response.copy_handles.at(0)));
  std::vector<std::uint8_t> record(1024, 0xAA);
  EXPECT_EQ(Call().out(record).run(*progress, 1).result, 0u);
  EXPECT_TRUE(std::all_of(record.begin(), record.begin() + 512, [](auto x) { return x == 0; }));
  EXPECT_TRUE(std::all_of(record.begin() + 512, record.end(), [](auto x) { return x == 0xAA; }));
  EXPECT_EQ(run(*progress, 1).result, 0u);
  auto storage = object_of(*bcat, 1);
  EXPECT_EQ(run(*object_of(*storage, 0), 0).result, 0x7D402u);
  EXPECT_EQ(run(*object_of(*storage, 1), 0).result, 0x7D402u);
  auto notifier = object_of(*object_of(*bcat, 0), 20300);
  EXPECT_FALSE(signalled(run(*notifier, 0).response.copy_handles.at(0)));
}

TEST_F(Network, LocalWirelessKeepsOnlyTheInitialisedFlag) {
  auto creator = net::make_ldn_user_creator();
  auto a = object_of(*creator, 0), b = object_of(*creator, 0);
  EXPECT_EQ(run(*a, 0).response.data, bytes({0, 0, 0, 0}));
  EXPECT_EQ(run(*a, 202).result, 0x40CBu);
  EXPECT_EQ(run(*a, 400).result, 0u);
  EXPECT_EQ(run(*b, 0).u32(0), 1u);
  EXPECT_EQ(run(*b, 203).result, 0x20CBu);
  EXPECT_EQ(run(*b, 302).result, 0x82CBu);
  EXPECT_EQ(run(*b, 401).result, 0u);
  EXPECT_EQ(run(*a, 0).u32(0), 0u);
  EXPECT_EQ(run(*a, 402).result, 0u);
  reset_network();
  EXPECT_EQ(run(*a, 0).u32(0), 0u);
  EXPECT_FALSE(signalled(run(*a, 100).response.copy_handles.at(0)));
  EXPECT_EQ(object_of(*creator, 1)->name(), "nn::ldn::detail::IClientProcessMonitor");
}

TEST_F(Network, ClockTaskEndsAtOnceAndFiltersEcho) {
  auto task = object_of(*net::make_ntc_static(), 0);
  const auto finish = run(*task, 1).response.copy_handles.at(0);
  EXPECT_EQ(run(*task, 2).result, 0u);
  EXPECT_FALSE(signalled(finish));
  EXPECT_EQ(run(*task, 0).result, 0x7D074u);
  EXPECT_TRUE(signalled(finish));
  EXPECT_EQ(run(*task, 2).result, 0x7D074u);
  EXPECT_EQ(run(*task, 3).result, 0u);
  EXPECT_EQ(run(*task, 2).result, 0x7D674u);
  EXPECT_TRUE(signalled(run(*task, 1).response.copy_handles.at(0)));

  auto ngc = net::make_ngc();
  const std::string text = "twelve bytes";
  std::vector<std::uint8_t> out(64, 0xAA);
  Call mask;
  mask.in_buffer(text.data(), 12).out(out).run(*ngc, 2);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 12), text);
  EXPECT_EQ(out[12], 0xAA);
  EXPECT_EQ(mask.response.data, bytes({0, 0, 0, 0}));
  EXPECT_EQ(run(*ngc, 0).response.data, bytes({1, 0, 0, 0}));
  std::vector<std::uint8_t> filtered(4, 0xAA);
  Call().in_buffer(text.data(), 12).out(filtered).run(*net::make_ngct(), 1);
  EXPECT_EQ(std::string(filtered.begin(), filtered.end()), "twel");
}

// StartTask, Cancel and GetResult race on guest threads; each answer is one
// of the task's states (the sanitizer build checks the access itself).
TEST_F(Network, ClockTaskIsSafeAcrossThreads) {
  auto task = object_of(*net::make_ntc_static(), 0);
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::uint32_t id = t == 0 ? 0 : t == 1 ? 3 : 2;
        const std::uint32_t r = run(*task, id).result;
        if (r != 0 && r != 0x7D074u && r != 0x7D674u) bad = true;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace vexa::services::test
