// Accounts: exactly one user, the host user from the title configuration.

#include "services/account/account_service.h"
#include "services/service_list.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "config/log.h"
#include "kernel/handle_table.h"
#include "title/title_config.h"

namespace vexa::services {
namespace {

constexpr std::uint64_t kProfileEditTime = 0x5C2AAD80;  // 2019-01-01 00:00:00 UTC
constexpr std::uint64_t kThumbnailSize = 0x24000;

struct AccountState {
  std::mutex mutex;
  std::vector<Uid> open_users;
};

AccountState& accounts() {
  static AccountState state;
  return state;
}

// A user id from the input data; false when there are fewer than 8 bytes.
bool request_uid(const ipc::Request& r, Uid& uid) {
  if (r.size < 8) return false;
  uid.first = r.u64(0);
  uid.second = r.size > 15 ? r.u64(8) : 0;
  return true;
}

bool present(const Uid& uid) { return uid.first != 0 || uid.second != 0; }

void write_user_list(const ipc::Request& r, const std::vector<Uid>& users) {
  std::uint64_t address = 0, size = 0;
  if (!r.b_buffers.empty() && r.b_buffers[0].address != 0) {
    address = r.b_buffers[0].address;
    size = r.b_buffers[0].size;
  } else if (!r.c_buffers.empty()) {
    address = r.c_buffers[0].address;
    size = r.c_buffers[0].size & 0xFFFFFFFFu;
  }
  if (address == 0) return;
  std::vector<std::uint8_t> block(std::min<std::uint64_t>(size, 160), 0);
  for (std::size_t i = 0; i < users.size() && 16 * (i + 1) <= block.size(); ++i) {
    std::memcpy(block.data() + 16 * i, &users[i].first, 8);
    std::memcpy(block.data() + 16 * i + 8, &users[i].second, 8);
  }
  if (!block.empty()) std::memcpy(reinterpret_cast<void*>(address), block.data(), block.size());
}

std::vector<Uid> open_users_copy() {
  std::lock_guard<std::mutex> lock(accounts().mutex);
  return accounts().open_users;
}

void push_uid(ipc::Response& out, const Uid& uid) {
  out.push_u64(uid.first);
  out.push_u64(uid.second);
}

// Opens an object for the request's user when that is the host user.
std::uint32_t open_for_user(ipc::Request& r, ipc::Response& out, std::shared_ptr<ipc::Service> (*make)(Uid)) {
  Uid uid;
  if (!request_uid(r, uid) || !present(uid)) return kResultNoUser;
  if (!(uid == host_user())) return kResultUnknownUser;
  out.objects.push_back(make(uid));
  return 0;
}

std::uint32_t initialize_application_info(ipc::Request&, ipc::Response&) {
  log::message(3, "acc", "InitializeApplicationInfo: accepted, no state kept");
  return 0;
}

std::uint32_t try_select_user(ipc::Request& r, ipc::Response& out) {
  if (r.size > 0 && r.data[0] != 0)
    log::message(3, "acc", "TrySelectUserWithoutInteraction: network service account required (not checked)");
  push_uid(out, host_user());
  return 0;
}

std::uint32_t list_host_user(ipc::Request& r, ipc::Response&) {
  write_user_list(r, {host_user()});
  return 0;
}

std::uint32_t list_open_users(ipc::Request& r, ipc::Response&) {
  write_user_list(r, open_users_copy());
  return 0;
}

void add_shared(ipc::Service& s, bool system) {
  s.add_command(0, "GetUserCount", [](ipc::Request&, ipc::Response& out) {
    out.push_u32(1);
    return 0u;
  });
  s.add_command(1, "GetUserExistence", [](ipc::Request& r, ipc::Response& out) {
    Uid uid;
    const bool exists = request_uid(r, uid) && present(uid) && uid == host_user();
    out.data.push_back(exists ? 1 : 0);
    return 0u;
  });
  s.add_command(2, "ListAllUsers", list_host_user);
  s.add_command(3, "ListOpenUsers", list_open_users);
  s.add_command(4, "GetLastOpenedUser", [](ipc::Request&, ipc::Response& out) {
    push_uid(out, host_user());
    return 0u;
  });
  s.add_command(5, "GetProfile", [](ipc::Request& r, ipc::Response& out) { return open_for_user(r, out, make_profile); });
  s.add_command(50, "IsUserRegistrationRequestPermitted", [system](ipc::Request&, ipc::Response& out) {
    out.data.push_back(system ? 1 : 0);
    return 0u;
  });
  s.add_command(51, "TrySelectUserWithoutInteractionDeprecated", try_select_user);
  s.add_command(52, "TrySelectUserWithoutInteraction", try_select_user);
  s.add_command(110, "StoreSaveDataThumbnail", [](ipc::Request& r, ipc::Response&) {
    Uid uid;
    if (!request_uid(r, uid) || !present(uid)) return kResultNoUser;
    std::uint64_t size = 0;
    if (!r.a_buffers.empty() && r.a_buffers[0].address != 0) {
      size = r.a_buffers[0].size;
    } else if (!r.x_buffers.empty()) {
      size = r.x_buffers[0].size & 0xFFFFFFFFu;
    } else {
      return kResultThumbnail;
    }
    return size == kThumbnailSize ? 0u : kResultThumbnail;
  });
  s.add_command(111, "ClearSaveDataThumbnail", [](ipc::Request& r, ipc::Response&) {
    Uid uid;
    return request_uid(r, uid) && present(uid) ? 0u : kResultNoUser;
  });
}

void setup_app(ipc::Service& s) {
  add_shared(s, false);
  s.add_command(100, "InitializeApplicationInfoV0", initialize_application_info);
  s.add_command(101, "GetBaasAccountManagerForApplication",
                [](ipc::Request& r, ipc::Response& out) { return open_for_user(r, out, make_manager); });
  s.add_command(130, "LoadOpenContext",
                [](ipc::Request& r, ipc::Response& out) { return open_for_user(r, out, make_manager); });
  s.add_command(131, "ListOpenContextStoredUsers", list_open_users);
  s.add_command(140, "InitializeApplicationInfo", initialize_application_info);
  s.add_command(141, "ListQualifiedUsers", list_host_user);
  s.add_command(150, "IsUserAccountSwitchLocked", [](ipc::Request&, ipc::Response& out) {
    out.data.push_back(0);
    return 0u;
  });
  s.add_command(160, "InitializeApplicationInfoV2", initialize_application_info);
}

void setup_sys(ipc::Service& s) {
  add_shared(s, true);
  s.add_command(140, "ListQualifiedUsers", list_host_user);
}

void push_profile_base(ipc::Response& out, const Uid& uid) {
  std::uint8_t base[56] = {};
  std::memcpy(base, &uid.first, 8);
  std::memcpy(base + 8, &uid.second, 8);
  std::memcpy(base + 16, &kProfileEditTime, 8);
  const std::string& nickname = title::config()->user_nickname;
  std::memcpy(base + 24, nickname.data(), std::min<std::size_t>(nickname.size(), 32));
  out.push_bytes(base, sizeof base);
}

}  // namespace

Uid host_user() {
  const auto* c = title::config();
  return {c->user_id[0], c->user_id[1]};
}

std::shared_ptr<ipc::Service> make_profile(Uid uid) {
  return ipc::make_service("IProfile", [uid](ipc::Service& s) {
    s.add_command(0, "Get", [uid](ipc::Request& r, ipc::Response& out) {
      std::uint64_t address = 0, size = 0;
      if (!r.b_buffers.empty() && r.b_buffers[0].address != 0) {
        address = r.b_buffers[0].address;
        size = r.b_buffers[0].size;
      } else if (!r.c_buffers.empty()) {
        address = r.c_buffers[0].address;
        size = r.c_buffers[0].size & 0xFFFFFFFFu;
      }
      if (address != 0 && size != 0) std::memset(reinterpret_cast<void*>(address), 0, std::min<std::uint64_t>(size, 128));
      push_profile_base(out, uid);
      return 0u;
    });
    s.add_command(1, "GetBase", [uid](ipc::Request&, ipc::Response& out) {
      push_profile_base(out, uid);
      return 0u;
    });
    s.add_command(10, "GetImageSize", [](ipc::Request&, ipc::Response& out) {
      out.push_u32(0);
      return 0u;
    });
    s.add_command(11, "LoadImage", [](ipc::Request&, ipc::Response& out) {
      out.push_u32(0);
      return 0u;
    });
  });
}

std::shared_ptr<ipc::Service> make_manager(Uid uid) {
  return ipc::make_service("IManagerForApplication", [uid](ipc::Service& s) {
    s.add_command(0, "CheckAvailability", [](ipc::Request&, ipc::Response&) { return 0u; });
    s.add_command(1, "GetAccountId", [uid](ipc::Request&, ipc::Response& out) {
      out.push_u64(uid.first ^ uid.second);
      return 0u;
    });
    s.add_command(2, "EnsureIdTokenCacheAsync", [](ipc::Request&, ipc::Response& out) {
      out.objects.push_back(make_async_context());
      return 0u;
    });
    s.add_command(3, "LoadIdTokenCacheDeprecated", [](ipc::Request&, ipc::Response&) { return kResultNoTokenCache; });
    s.add_command(4, "LoadIdTokenCache", [](ipc::Request&, ipc::Response&) { return kResultNoTokenCache; });
  });
}

std::shared_ptr<ipc::Service> make_async_context() {
  // The operation is finished at once, so its event starts signalled.
  auto event = kernel::make_event_state(true);
  return ipc::make_service("IAsyncContext", [event](ipc::Service& s) {
    s.add_command(0, "GetSystemEvent", [event](ipc::Request&, ipc::Response& out) {
      out.copy_handles.push_back(kernel::make_event(event));
      return 0u;
    });
    s.add_command(1, "Cancel", [](ipc::Request&, ipc::Response&) { return 0u; });
    s.add_command(2, "HasDone", [](ipc::Request&, ipc::Response& out) {
      out.data.push_back(1);
      return 0u;
    });
    s.add_command(3, "GetResult", [](ipc::Request&, ipc::Response&) { return kResultNotConnected; });
  });
}

void register_acc() {
  ipc::register_service("acc:u0", [] { return ipc::make_service("acc:u0", setup_app); });
  ipc::register_service("acc:u1", [] { return ipc::make_service("acc:u1", setup_sys); });
}

void reset_acc() {
  std::lock_guard<std::mutex> lock(accounts().mutex);
  accounts().open_users = {host_user()};
}

}  // namespace vexa::services
