#pragma once
// What the plain, TIPC and domain request paths share.

#include <cstdint>

#include "diag/gauges.h"
#include "ipc/session.h"

namespace vexa::ipc::detail {

GaugeCounter& domain_objects();

// Copies handles and buffers of the parsed message into the request.
void fill_request(Request& request, GuestContext* ctx, const HipcMessage& message);
// One input object per moved handle: the session's service, or empty.
void objects_from_moved_handles(Request& request);
// Moved handles leave the handle table once the command ran.
void drop_moved_handles(const Request& request);

// The domain branch of SendSyncRequest, for a request type on a converted
// session; answers the supervisor call's result.
std::uint32_t domain_request(KSession& session, GuestContext* ctx, const HipcMessage& message,
                             std::uint32_t* buffer, std::size_t words, const std::shared_ptr<DomainState>& domain);

}  // namespace vexa::ipc::detail
