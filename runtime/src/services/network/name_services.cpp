// nsd and sfdnsres: the directory hands every name back unchanged and every
// lookup fails as an unknown host.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "services/network/net_frame.h"
#include "services/network/net_services.h"

namespace vexa::services::net {
namespace {

constexpr const char* kNsd = "nsd";
constexpr const char* kResolver = "sfdnsres";

constexpr Row kNsdRows[] = {
    {15, "SetChangeEnvironmentIdentifierDisabled", Row::plain, 0, 0},
    {100, "GetApplicationServerEnvironmentType", Row::byte, 0, 0},
};

// The error code of the text commands; too short an input names no code.
bool error_code(const ipc::Request& in, std::int32_t& code) {
  if (in.size < 4) return false;
  code = static_cast<std::int32_t>(in.u32(0));
  return true;
}

const char* host_error_text(const ipc::Request& in) {
  std::int32_t code = 0;
  if (!error_code(in, code)) return "Unknown error";
  switch (code) {
    case 1: return "Unknown host";
    case 2: return "Temporary failure in name resolution";
    case 3: return "Non-recoverable failure in name resolution";
    case 4: return "No address associated with name";
    default: return "Unknown error";
  }
}

const char* gai_error_text(const ipc::Request& in) {
  static const char* const kTexts[] = {
      "Invalid value for ai_flags",
      "Name or service not known",
      "Temporary failure in name resolution",
      "Non-recoverable failure in name resolution",
      "No address associated with hostname",
      "ai_family not supported",
      "ai_socktype not supported",
      "Servicename not supported for ai_socktype",
      "Address family for hostname not supported",
      "Memory allocation failure",
      "System error",
  };
  std::int32_t code = 0;
  if (!error_code(in, code) || code > -1 || code < -11) return "Unknown error";
  return kTexts[-code - 1];
}

// Appends the words and succeeds.
NetHandler words(std::initializer_list<std::uint32_t> list) {
  std::vector<std::uint32_t> values(list);
  return [values](ipc::Request&, ipc::Response& out) {
    for (std::uint32_t v : values) out.push_u32(v);
    return 0u;
  };
}

}  // namespace

std::shared_ptr<ipc::Service> make_nsd() {
  return ipc::make_service("nn::nsd::detail::IManager", [](ipc::Service& s) {
    cmd(s, kNsd, 11, "GetEnvironmentIdentifier", [](ipc::Request& in, ipc::Response&) {
      static const char kIdentifier[8] = {'l', 'p', '1', 0, 0, 0, 0, 0};
      write_out(output_buffer(in), kIdentifier, sizeof kIdentifier);
      return 0u;
    });
    rows(s, kNsd, kNsdRows);
    cmd(s, kNsd, 20, "Resolve", [](ipc::Request& in, ipc::Response&) {
      echo(in);
      return 0u;
    });
    cmd(s, kNsd, 21, "ResolveEx", [](ipc::Request& in, ipc::Response& out) {
      echo(in);
      out.push_u32(0);
      return 0u;
    });
  });
}

std::shared_ptr<ipc::Service> make_resolver() {
  return ipc::make_service("nn::socket::resolver::IResolver", [](ipc::Service& s) {
    cmd(s, kResolver, 2, "GetHostByNameRequest", words({1, 100, 0}));
    cmd(s, kResolver, 3, "GetHostByAddrRequest", words({1, 100, 0}));
    cmd(s, kResolver, 4, "GetHostStringErrorRequest", [](ipc::Request& in, ipc::Response&) {
      write_text(in, host_error_text(in));
      return 0u;
    });
    cmd(s, kResolver, 5, "GetGaiStringErrorRequest", [](ipc::Request& in, ipc::Response&) {
      write_text(in, gai_error_text(in));
      return 0u;
    });
    cmd(s, kResolver, 6, "GetAddrInfoRequest", words({0, 0xFFFFFFFEu, 0}));
    cmd(s, kResolver, 8, "GetCancelHandleRequest", [](ipc::Request&, ipc::Response& out) {
      std::uint32_t handle;
      {
        auto& st = net_state();
        std::lock_guard lock(st.mutex);
        handle = st.next_cancel_handle++;
      }
      out.push_u32(handle);
      return 0u;
    });
    cmd(s, kResolver, 9, "CancelRequest", words({}));
    cmd(s, kResolver, 10, "GetHostByNameRequestWithOptions", words({0, 1, 100}));
    cmd(s, kResolver, 11, "GetHostByAddrRequestWithOptions", words({0, 1, 100}));
    cmd(s, kResolver, 12, "GetAddrInfoRequestWithOptions", words({0, 0xFFFFFFFEu, 0, 0}));
    cmd(s, kResolver, 14, "ResolverSetOptionRequest", words({0, 0}));
  });
}

}  // namespace vexa::services::net
