// bsd, bsdcfg and ssl: every socket call fails with a network error in its
// data, and TLS fails wherever it would talk to a peer.
#include <atomic>
#include <cstdint>

#include "services/network/net_frame.h"
#include "services/network/net_services.h"

namespace vexa::services::net {
namespace {

constexpr const char* kBsd = "bsd";
constexpr const char* kSsl = "ssl";
constexpr std::uint64_t kTlsFailed = 0xD47B;
constexpr std::uint64_t kNotSupported = 0xFC7B;

constexpr Row kBsdRows[] = {
    {1, "StartMonitoring", Row::plain, 0, 0},
    {2, "Socket", Row::bsd_fail, 0, 0},
    {3, "SocketExempt", Row::bsd_fail, 0, 0},
    {4, "Open", Row::bsd_fail, 0, 0},
    {5, "Select", Row::bsd_fail, 0, 0},
    {6, "Poll", Row::bsd_fail, 0, 0},
    {7, "Sysctl", Row::bsd_fail, 0, 1},
    {8, "Recv", Row::bsd_fail, 0, 0},
    {9, "RecvFrom", Row::bsd_fail, 0, 1},
    {10, "Send", Row::bsd_fail, 0, 0},
    {11, "SendTo", Row::bsd_fail, 0, 0},
    {12, "Accept", Row::bsd_fail, 0, 1},
    {13, "Bind", Row::bsd_fail, 0, 0},
    {14, "Connect", Row::bsd_fail, 0, 0},
    {15, "GetPeerName", Row::bsd_fail, 0, 1},
    {16, "GetSockName", Row::bsd_fail, 0, 1},
    {17, "GetSockOpt", Row::bsd_fail, 0, 1},
    {18, "Listen", Row::bsd_fail, 0, 0},
    {19, "Ioctl", Row::bsd_fail, 0, 0},
    {20, "Fcntl", Row::bsd_fail, 0, 0},
    {21, "SetSockOpt", Row::bsd_fail, 0, 0},
    {22, "Shutdown", Row::bsd_fail, 0, 0},
    {23, "ShutdownAllSockets", Row::bsd_fail, 0, 0},
    {24, "Write", Row::bsd_fail, 0, 0},
    {25, "Read", Row::bsd_fail, 0, 0},
    {26, "Close", Row::bsd_ok, 0, 0},
    {27, "DuplicateSocket", Row::bsd_fail, 0, 0},
    {28, "GetResourceStatistics", Row::zero_bytes, 0, 8},
    {29, "RecvMMsg", Row::bsd_fail, 0, 0},
    {30, "SendMMsg", Row::bsd_fail, 0, 0},
    {31, "EventFd", Row::bsd_fail, 0, 0},
    {32, "RegisterResourceStatisticsName", Row::word32, 0, 0},
    {33, "RegisterClientShared", Row::word32, 0, 0},
    {34, "GetSocketStatistics", Row::bsd_fail, 0, 0},
    {35, "NifIoctl", Row::bsd_fail, 0, 0},
    {36, "Cmd36", Row::word32, 0, 0},
    {37, "SetSocketBufferAttribute", Row::bsd_fail, 0, 0},
    {38, "Cmd38", Row::bsd_fail, 0, 0},
    {39, "NoSfEventFd", Row::bsd_fail, 0, 0},
    {40, "ShutdownAllSockets", Row::bsd_fail, 0, 0},
    {41, "Cmd41", Row::bsd_fail, 0, 0},
    {42, "SendMMsgNoMem", Row::bsd_fail, 0, 0},
    {43, "RecvMMsgNoMem", Row::bsd_fail, 0, 0},
    {44, "Cmd44", Row::bsd_fail, 0, 0},
    {200, "SetThreadCoreMask", Row::plain, 0, 0},
    {201, "GetThreadCoreMask", Row::word32, 0, 0},
};

constexpr Row kSslServiceRows[] = {
    {2, "GetCertificates", Row::word32, 0, 0},
    {3, "GetCertificateBufSize", Row::word32, 0, 0},
    {4, "DebugIoctl", Row::result, kNotSupported, 0},
    {5, "SetInterfaceVersion", Row::plain, 0, 0},
    {6, "FlushSessionCache", Row::word32, 0, 0},
    {7, "SetDebugOption", Row::plain, 0, 0},
    {8, "GetDebugOption", Row::zero_buffer, 0, 1},
    {9, "ClearTls12FallbackFlag", Row::plain, 0, 0},
    {10, "GetCertificateByIndex", Row::plain, 0, 0},
    {11, "GetTrustedCertificateCount", Row::word32, 0, 0},
};

constexpr Row kContextRows[] = {
    {0, "SetOption", Row::plain, 0, 0},
    {1, "GetOption", Row::count32, 0, 0},
    {6, "RemoveServerPki", Row::plain, 0, 0},
    {7, "RemoveClientPki", Row::plain, 0, 0},
    {9, "AddPolicyOid", Row::plain, 0, 0},
    {11, "RemoveCrl", Row::plain, 0, 0},
    {13, "GeneratePrivateKeyAndCert", Row::result, kNotSupported, 0},
};

constexpr Row kConnectionRows[] = {
    {0, "SetSocketDescriptor", Row::result, kTlsFailed, 0},
    {1, "SetHostName", Row::plain, 0, 0},
    {2, "SetVerifyOption", Row::plain, 0, 0},
    {3, "SetIoMode", Row::plain, 0, 0},
    {4, "GetSocketDescriptor", Row::count32, 0xFFFFFFFFu, 0},
    {5, "GetHostName", Row::word32, 0, 0},
    {6, "GetVerifyOption", Row::word32, 0, 0},
    {7, "GetIoMode", Row::word32, 0, 0},
    {8, "DoHandshake", Row::result, kTlsFailed, 0},
    {9, "DoHandshakeGetServerCert", Row::result, kTlsFailed, 0},
    {10, "Read", Row::result, kTlsFailed, 0},
    {11, "Write", Row::result, kTlsFailed, 0},
    {12, "Pending", Row::count32, 0, 0},
    {13, "Peek", Row::result, kTlsFailed, 0},
    {14, "Poll", Row::word32, 0, 0},
    {15, "GetVerifyCertError", Row::word32, 0, 0},
    {16, "GetNeededServerCertBufferSize", Row::word32, 0, 0},
    {17, "SetSessionCacheMode", Row::plain, 0, 0},
    {18, "GetSessionCacheMode", Row::word32, 0, 0},
    {19, "FlushSessionCache", Row::plain, 0, 0},
    {20, "SetRenegotiationMode", Row::plain, 0, 0},
    {21, "GetRenegotiationMode", Row::word32, 0, 0},
    {22, "SetOption", Row::plain, 0, 0},
    {23, "GetOption", Row::byte, 0, 0},
    {24, "GetVerifyCertErrors", Row::plain, 0, 0},
    {25, "GetCipherInfo", Row::result, kTlsFailed, 0},
    {26, "SetNextAlpnProto", Row::plain, 0, 0},
    {27, "GetNextAlpnProto", Row::zero_bytes, 0, 8},
    {28, "SetDtlsSocketDescriptor", Row::result, kTlsFailed, 0},
    {29, "GetDtlsHandshakeTimeout", Row::word64, 0, 0},
    {30, "SetPrivateOption", Row::plain, 0, 0},
    {31, "SetSrtpCiphers", Row::plain, 0, 0},
    {32, "GetSrtpCipher", Row::word32, 0, 0},
    {33, "ExportKeyingMaterial", Row::result, kTlsFailed, 0},
    {34, "SetIoTimeout", Row::plain, 0, 0},
    {35, "GetIoTimeout", Row::word64, 0, 0},
    {36, "GetSessionTicket", Row::word32, 0, 0},
    {37, "SetSessionTicket", Row::plain, 0, 0},
};

using Count = std::shared_ptr<std::atomic<std::uint32_t>>;

std::shared_ptr<ipc::Service> make_ssl_connection(Count connections) {
  return make_tracked(
      "nn::ssl::sf::ISslConnection", [](ipc::Service& s) { rows(s, kSsl, kConnectionRows); },
      [connections] {
        // Never below 0, whatever order closes come in.
        std::uint32_t n = connections->load();
        while (n != 0 && !connections->compare_exchange_weak(n, n - 1)) {
        }
      });
}

std::uint32_t push_pki_id(ipc::Request&, ipc::Response& out) {
  std::uint64_t id;
  {
    auto& st = net_state();
    std::lock_guard lock(st.mutex);
    id = st.next_pki_id++;
  }
  out.push_u64(id);
  return 0;
}

std::shared_ptr<ipc::Service> make_ssl_context() {
  auto connections = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto setup = [connections](ipc::Service& s) {
    rows(s, kSsl, std::span(kContextRows).first(2));
    cmd(s, kSsl, 2, "CreateConnection", [connections](ipc::Request&, ipc::Response& out) {
      connections->fetch_add(1);
      out.objects.push_back(make_ssl_connection(connections));
      return 0u;
    });
    cmd(s, kSsl, 3, "GetConnectionCount", [connections](ipc::Request&, ipc::Response& out) {
      out.push_u32(connections->load());
      return 0u;
    });
    cmd(s, kSsl, 4, "ImportServerPki", push_pki_id);
    cmd(s, kSsl, 5, "ImportClientPki", push_pki_id);
    cmd(s, kSsl, 8, "RegisterInternalPki", push_pki_id);
    cmd(s, kSsl, 10, "ImportCrl", push_pki_id);
    cmd(s, kSsl, 12, "ImportClientCertKeyPki", push_pki_id);
    rows(s, kSsl, std::span(kContextRows).subspan(2));
  };
  return make_tracked("nn::ssl::sf::ISslContext", setup, [] {
    auto& st = net_state();
    std::lock_guard lock(st.mutex);
    if (st.ssl_contexts != 0) --st.ssl_contexts;
  });
}

}  // namespace

std::shared_ptr<ipc::Service> make_bsd() {
  return ipc::make_service("nn::socket::sf::IClient", [](ipc::Service& s) {
    cmd(s, kBsd, 0, "RegisterClient", [](ipc::Request&, ipc::Response& out) {
      out.push_u32(0);
      return 0u;
    });
    rows(s, kBsd, kBsdRows);
  });
}

std::shared_ptr<ipc::Service> make_ssl_service() {
  return ipc::make_service("nn::ssl::sf::ISslService", [](ipc::Service& s) {
    cmd(s, kSsl, 0, "CreateContext", [](ipc::Request&, ipc::Response& out) {
      {
        auto& st = net_state();
        std::lock_guard lock(st.mutex);
        ++st.ssl_contexts;
      }
      out.objects.push_back(make_ssl_context());
      return 0u;
    });
    cmd(s, kSsl, 1, "GetContextCount", [](ipc::Request&, ipc::Response& out) {
      std::uint32_t n;
      {
        auto& st = net_state();
        std::lock_guard lock(st.mutex);
        n = st.ssl_contexts;
      }
      out.push_u32(n);
      return 0u;
    });
    rows(s, kSsl, kSslServiceRows);
  });
}

}  // namespace vexa::services::net
