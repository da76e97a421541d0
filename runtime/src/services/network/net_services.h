#pragma once
// The network service objects the guest reaches by name or through another
// object's command.

#include <memory>

#include "ipc/service.h"

namespace vexa::services::net {

std::shared_ptr<ipc::Service> make_nifm_static();
std::shared_ptr<ipc::Service> make_bsd();
std::shared_ptr<ipc::Service> make_ssl_service();
std::shared_ptr<ipc::Service> make_nim_eca();
std::shared_ptr<ipc::Service> make_friend_creator();
std::shared_ptr<ipc::Service> make_prepo();
std::shared_ptr<ipc::Service> make_pctl_factory();
std::shared_ptr<ipc::Service> make_bcat_creator();
std::shared_ptr<ipc::Service> make_ldn_user_creator();
std::shared_ptr<ipc::Service> make_nsd();
std::shared_ptr<ipc::Service> make_resolver();
std::shared_ptr<ipc::Service> make_ntc_static();
std::shared_ptr<ipc::Service> make_ngct();
std::shared_ptr<ipc::Service> make_ngc();
std::shared_ptr<ipc::Service> make_notif();

}  // namespace vexa::services::net
