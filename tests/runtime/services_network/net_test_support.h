#pragma once
// Network service calls with host buffers, and the objects their commands
// hand out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/handle_table.h"
#include "runtime/guest/log_capture.h"
#include "runtime/services_sys/services_test_support.h"
#include "services/network/net_frame.h"
#include "services/network/net_services.h"
#include "services/service_list.h"

namespace vexa::services::test {

inline std::shared_ptr<kernel::EventState> event_of(std::uint32_t handle) {
  auto event = kernel::get_object_as<kernel::KEvent>(handle);
  EXPECT_TRUE(event) << "handle " << handle;
  return event ? event->state : nullptr;
}

inline bool signalled(std::uint32_t handle) {
  auto state = event_of(handle);
  return state && kernel::event_signalled(*state);
}

inline void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
inline void put64(std::vector<std::uint8_t>& v, std::uint64_t x) {
  for (int i = 0; i < 8; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

inline std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> v;
  for (int b : list) v.push_back(static_cast<std::uint8_t>(b));
  return v;
}

using Maker = std::function<std::shared_ptr<ipc::Service>()>;

// A fresh object of each interface, reached the way the guest reaches it.
inline const std::map<std::string, Maker>& makers() {
  static const std::map<std::string, Maker> m = [] {
    std::map<std::string, Maker> m;
    auto add = [&](Maker make) {
      auto probe = make();
      m[probe->name()] = make;
    };
    auto from = [](Maker parent, std::uint32_t id) { return [parent, id] { return object_of(*parent(), id); }; };
    Maker nifm = net::make_nifm_static;
    Maker general = from(nifm, 5);
    add(general);
    add(from(general, 2));
    add(from(general, 4));
    add(net::make_bsd);
    Maker ssl = net::make_ssl_service;
    add(ssl);
    Maker context = from(ssl, 0);
    add(context);
    add(from(context, 2));
    add(net::make_nim_eca);
    Maker friends = net::make_friend_creator;
    add(from(friends, 0));
    add(from(friends, 1));
    add(net::make_prepo);
    add(from(net::make_pctl_factory, 0));
    Maker bcat = net::make_bcat_creator;
    add(from(from(bcat, 0), 10100));
    Maker storage = from(bcat, 1);
    add(storage);
    add(from(storage, 0));
    add(from(storage, 1));
    Maker ldn = net::make_ldn_user_creator;
    add(from(ldn, 0));
    add(from(ldn, 1));
    add(net::make_nsd);
    add(net::make_resolver);
    add(net::make_ngct);
    add(net::make_ngc);
    add(net::make_notif);
    add(nifm);
    add(from(from(bcat, 0), 20300));
    add(from(bcat, 0));
    add(net::make_ntc_static);
    add(from(net::make_ntc_static, 0));
    add(friends);
    add(bcat);
    add(ldn);
    add(net::make_pctl_factory);
    add(from(net::make_nim_eca, 0));
    return m;
  }();
  return m;
}

}  // namespace vexa::services::test
