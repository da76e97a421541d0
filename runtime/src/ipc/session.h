#pragma once
// Sessions: the kernel object behind every handle the guest holds to a
// service, and the synchronous request path that decodes a message, runs the
// command on the requesting thread and writes the reply in place.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipc/hipc.h"
#include "ipc/service.h"
#include "kernel/guest_pointer.h"
#include "kernel/handle_table.h"
#include "plexon/ctx.h"

namespace vexa::ipc {

inline constexpr std::uint32_t kMagicSfci = 0x49434653;  // "SFCI"
inline constexpr std::uint32_t kMagicSfco = 0x4F434653;  // "SFCO"

inline constexpr std::uint32_t kResultInvalidPointer = 0xCC01;
inline constexpr std::uint32_t kResultOutOfHandles = 0xCE01;
inline constexpr std::uint32_t kResultInvalidHandle = 0xE401;
inline constexpr std::uint32_t kResultInvalidAddress = 0xE601;
inline constexpr std::uint32_t kResultInvalidMessage = 0xE801;
inline constexpr std::uint32_t kResultBadHeader = 0xF601;
inline constexpr std::uint32_t kResultInvalidState = 0xFA01;

// Objects of one domain, shared by a converted session and its clones.
// Guarded by the registry lock.
struct DomainState {
  std::map<std::uint32_t, std::shared_ptr<Service>> objects;
  std::uint32_t next_id = 1;
};

class KSession final : public kernel::KObject {
 public:
  explicit KSession(std::shared_ptr<Service> s) : service(std::move(s)) {}
  ~KSession() override;
  std::uint32_t kind() const override { return kernel::kKindSession; }

  std::shared_ptr<Service> service;  // fixed at creation
  std::uint8_t is_domain = 0;        // registry lock
  std::shared_ptr<DomainState> domain;  // registry lock
};

enum ReplyKind : int { kReplyPlain = 0, kReplyDomain = 1, kReplyTipc = 2 };

// 0 when the service is empty or the handle table is full.
std::uint32_t open_session(std::shared_ptr<Service> service);

// Host pointers: the supervisor call copies and checks the guest's name.
std::uint32_t ConnectToNamedPort(const char* name, std::uint32_t* handle);
// The message buffer must already be known to be guest memory of `size`
// bytes that the reply may overwrite; buffer descriptors inside it are
// checked here for the access their handler makes.
std::uint32_t SendSyncRequest(GuestContext* ctx, std::uint32_t handle, std::uint64_t message, std::uint64_t size);

std::uint32_t dispatch_command(Service& service, Request& request, Response& response);
void write_reply(std::uint32_t* message, std::size_t words, int kind, std::uint32_t result, Response* response,
                 const std::shared_ptr<DomainState>& domain);
std::uint32_t handle_control(KSession& session, const HipcMessage& message, Response& response);

std::vector<ServiceStats> stats_snapshot();
std::string stats_summary();

using mem::guest_range_ok;
using mem::guest_range_writable;

}  // namespace vexa::ipc
