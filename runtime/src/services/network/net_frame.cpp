// The network services' shared frame and their registration.
#include "services/network/net_frame.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "services/network/net_services.h"
#include "services/service_list.h"

namespace vexa::services {
namespace net {

NetState& net_state() {
  // Never destroyed: guest threads may still answer commands while the
  // process ends.
  static NetState* state = new NetState;
  return *state;
}

void cmd(ipc::Service& service, const char* tag, std::uint32_t id, const char* name, NetHandler handler) {
  service.add_command(id, name, [tag, id, name, handler = std::move(handler)](ipc::Request& rq, ipc::Response& rs) {
    bool fresh;
    {
      auto& s = net_state();
      std::lock_guard lock(s.mutex);
      fresh = s.first_use.insert(std::string(tag) + " " + std::to_string(id)).second;
    }
    if (fresh) log::message(log::kInfo, "net", "%s cmd %u %s: answered offline (first use)", tag, id, name);
    return handler(rq, rs);
  });
}

void rows(ipc::Service& service, const char* tag, std::span<const Row> table) {
  for (const Row& row : table)
    cmd(service, tag, row.id, row.name,
        [row](ipc::Request& rq, ipc::Response& rs) { return answer_row(row, rq, rs); });
}

std::uint32_t answer_row(const Row& row, const ipc::Request& request, ipc::Response& response) {
  switch (row.kind) {
    case Row::byte: {
      const auto b = static_cast<std::uint8_t>(row.value);
      response.push_bytes(&b, 1);
      return 0;
    }
    case Row::word32:
    case Row::count32:
      response.push_u32(static_cast<std::uint32_t>(row.value));
      return 0;
    case Row::word64:
      response.push_u64(row.value);
      return 0;
    case Row::result:
      return static_cast<std::uint32_t>(row.value);
    case Row::zero_bytes:
      response.data.insert(response.data.end(), row.size, 0);
      return 0;
    case Row::zero_buffer: {
      const ipc::Buffer out = output_buffer(request);
      if (out.address != 0) {
        const std::uint64_t n = std::min<std::uint64_t>(row.size, out.size);
        if (n != 0) std::memset(reinterpret_cast<void*>(out.address), 0, n);
      }
      return 0;
    }
    case Row::bsd_fail:
      response.push_u32(0xFFFFFFFFu);
      response.push_u32(100);
      for (std::uint32_t i = 0; i < row.size; ++i) response.push_u32(0);
      return 0;
    case Row::bsd_ok:
      response.push_u32(0);
      response.push_u32(0);
      return 0;
    default:
      return 0;
  }
}

void object_cmd(ipc::Service& service, const char* tag, std::uint32_t id, const char* name,
                std::function<std::shared_ptr<ipc::Service>()> make) {
  cmd(service, tag, id, name, [make = std::move(make)](ipc::Request&, ipc::Response& out) {
    out.objects.push_back(make());
    return 0u;
  });
}

void event_cmd(ipc::Service& service, const char* tag, std::uint32_t id, const char* name,
               std::shared_ptr<kernel::EventState> event) {
  cmd(service, tag, id, name, [event = std::move(event)](ipc::Request&, ipc::Response& out) {
    push_event(out, event);
    return 0u;
  });
}

std::shared_ptr<ipc::Service> make_tracked(const char* name, const std::function<void(ipc::Service&)>& setup,
                                           std::function<void()> close) {
  auto service = std::make_shared<Tracked>(name, std::move(close));
  setup(*service);
  return service;
}

ipc::Buffer output_buffer(const ipc::Request& request) {
  if (!request.b_buffers.empty() && request.b_buffers[0].address != 0) return request.b_buffers[0];
  if (!request.c_buffers.empty()) return request.c_buffers[0];
  return {};
}

ipc::Buffer input_buffer(const ipc::Request& request) {
  if (!request.a_buffers.empty() && request.a_buffers[0].address != 0) return request.a_buffers[0];
  if (!request.x_buffers.empty()) return request.x_buffers[0];
  return {};
}

void write_out(const ipc::Buffer& buffer, const void* bytes, std::size_t size) {
  const std::uint64_t n = std::min<std::uint64_t>(size, buffer.size);
  if (buffer.address == 0 || n == 0) return;
  std::memcpy(reinterpret_cast<void*>(buffer.address), bytes, n);
}

void echo(const ipc::Request& request) {
  const ipc::Buffer in = input_buffer(request);
  const ipc::Buffer out = output_buffer(request);
  if (in.size == 0 || in.address == 0 || out.address == 0) return;
  const std::uint64_t n = std::min(in.size, out.size);
  // The game may pass one memory block as both buffers.
  if (n != 0) std::memmove(reinterpret_cast<void*>(out.address), reinterpret_cast<const void*>(in.address), n);
}

void write_text(const ipc::Request& request, const char* text) {
  write_out(output_buffer(request), text, std::strlen(text) + 1);
}

void push_event(ipc::Response& response, const std::shared_ptr<kernel::EventState>& event) {
  response.copy_handles.push_back(kernel::make_event(event));
}

}  // namespace net

namespace {

using Maker = std::shared_ptr<ipc::Service> (*)();

std::shared_ptr<ipc::Service> make_bsdcfg() {
  return ipc::make_service("nn::bsdsocket::cfg::ServerInterface", [](ipc::Service&) {});
}

struct Entry {
  const char* name;
  Maker make;
};

const Entry kServices[] = {
    {"nifm:u", net::make_nifm_static},  {"nifm:a", net::make_nifm_static},
    {"nifm:s", net::make_nifm_static},  {"bsd:u", net::make_bsd},
    {"bsd:a", net::make_bsd},           {"bsd:s", net::make_bsd},
    {"bsdcfg", make_bsdcfg},            {"ssl", net::make_ssl_service},
    {"ssl:s", net::make_ssl_service},   {"nim:eca", net::make_nim_eca},
    {"friend:u", net::make_friend_creator}, {"friend:v", net::make_friend_creator},
    {"friend:m", net::make_friend_creator}, {"friend:s", net::make_friend_creator},
    {"friend:a", net::make_friend_creator}, {"prepo:u", net::make_prepo},
    {"prepo:a", net::make_prepo},       {"prepo:a2", net::make_prepo},
    {"pctl", net::make_pctl_factory},   {"pctl:s", net::make_pctl_factory},
    {"pctl:r", net::make_pctl_factory}, {"pctl:a", net::make_pctl_factory},
    {"bcat:u", net::make_bcat_creator}, {"bcat:a", net::make_bcat_creator},
    {"ldn:u", net::make_ldn_user_creator}, {"nsd:u", net::make_nsd},
    {"nsd:a", net::make_nsd},           {"sfdnsres", net::make_resolver},
    {"ntc", net::make_ntc_static},      {"ngct:u", net::make_ngct},
    {"ngc:u", net::make_ngc},           {"notif:a", net::make_notif},
};

}  // namespace

namespace net {
std::vector<std::string> service_names() {
  std::vector<std::string> names;
  for (const Entry& e : kServices) names.emplace_back(e.name);
  return names;
}
}  // namespace net

void register_network() {
  const bool offline = config::get_bool("net", "offline", true);
  // The setting is reported but changes nothing: there is no connection
  // either way.
  log::message(log::kInfo, "net", "network services: [net] offline=%s (no connection, no friends, no BCAT data in either mode)",
               offline ? "true" : "false");
  for (const Entry& e : kServices) ipc::register_service(e.name, e.make);
}

void reset_network() {
  auto& s = net::net_state();
  std::lock_guard lock(s.mutex);
  s.first_use.clear();
  s.next_client_id = 1;
  s.next_cancel_handle = 1;
  s.next_pki_id = 1;
  s.ldn_initialized = 0;
  s.ssl_contexts = 0;
}

}  // namespace vexa::services
