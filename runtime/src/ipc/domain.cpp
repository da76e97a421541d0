// Domains (one session carrying many objects, each addressed by a small id)
// and the control messages that convert, copy and clone sessions.

#include <cstring>
#include <mutex>

#include "config/log.h"
#include "ipc/session.h"
#include "ipc/session_internal.h"

namespace vexa::ipc {
namespace {

constexpr std::uint32_t kResultUnknownControl = 0x4201;
constexpr std::uint32_t kPointerBufferSize = 0x8000;

std::uint32_t u32_at(const std::vector<std::uint8_t>& raw, std::size_t offset) {
  std::uint32_t v = 0;
  if (offset + 4 <= raw.size()) std::memcpy(&v, raw.data() + offset, 4);
  return v;
}

std::uint32_t clone_session(KSession& session, Response& response) {
  auto clone = std::make_shared<KSession>(session.service);
  {
    std::lock_guard lock(reg().lock);
    clone->is_domain = session.is_domain;
    clone->domain = session.domain;
  }
  const std::uint32_t h = kernel::add_handle(std::move(clone));
  if (h == 0) return kResultOutOfHandles;
  response.move_handles.push_back(h);
  return 0;
}

}  // namespace

std::uint32_t handle_control(KSession& session, const HipcMessage& message, Response& response) {
  const std::uint32_t magic = u32_at(message.raw, 0);
  if (magic != kMagicSfci) {
    log::message(log::kError, "ipc", "control message without an SFCI header (magic 0x%08x)", magic);
    return kResultBadHeader;
  }
  const std::uint32_t command = u32_at(message.raw, 8);
  switch (command) {
    case 0: {
      std::lock_guard lock(reg().lock);
      if (!session.is_domain) {
        session.domain = std::make_shared<DomainState>();
        session.domain->objects[1] = session.service;
        session.domain->next_id = 2;
        detail::domain_objects().value.fetch_add(1);
        session.is_domain = 1;
      }
      response.push_u32(1);
      return 0;
    }
    case 1: {
      std::shared_ptr<Service> object;
      {
        std::lock_guard lock(reg().lock);
        if (!session.is_domain || !session.domain) return kResultInvalidState;
        const std::uint32_t id = message.raw.size() >= 20 ? u32_at(message.raw, 16) : 0;
        auto it = session.domain->objects.find(id);
        if (it == session.domain->objects.end() || !it->second) return kResultBadHeader;
        object = it->second;
      }
      const std::uint32_t h = open_session(std::move(object));
      if (h == 0) return kResultOutOfHandles;
      response.move_handles.push_back(h);
      return 0;
    }
    case 2:
    case 4:
      return clone_session(session, response);
    case 3:
      response.push_u32(kPointerBufferSize);
      return 0;
    default:
      log::message(log::kWarn, "ipc", "control command %u not implemented", command);
      return kResultUnknownControl;
  }
}

namespace detail {

std::uint32_t domain_request(KSession& session, GuestContext* ctx, const HipcMessage& m, std::uint32_t* buffer,
                             std::size_t words, const std::shared_ptr<DomainState>& domain) {
  const auto& raw = m.raw;
  const std::uint8_t kind = raw[0];
  const std::uint8_t input_count = raw[1];
  std::uint16_t payload = 0;
  std::memcpy(&payload, raw.data() + 2, 2);
  const std::uint32_t target = u32_at(raw, 4);
  const char* service_name = session.service ? session.service->name().c_str() : "?";

  if (kind == 2) {
    std::shared_ptr<Service> closed;
    {
      std::lock_guard lock(reg().lock);
      auto it = domain->objects.find(target);
      if (it != domain->objects.end()) {
        closed = std::move(it->second);
        domain->objects.erase(it);
        domain_objects().value.fetch_sub(1);
      }
    }
    if (closed && closed.use_count() == 1) closed->on_close();
    closed.reset();
    Response empty;
    write_reply(buffer, words, kReplyDomain, 0, &empty, domain);
    return 0;
  }
  if (kind != 1) {
    log::message(log::kError, "ipc", "domain request kind %u not supported", kind);
    write_reply(buffer, words, kReplyDomain, kResultBadHeader, nullptr, domain);
    return 0;
  }
  if (payload < 16 || raw.size() < 16u + payload + 4u * input_count) return kResultInvalidMessage;

  Request request;
  {
    std::lock_guard lock(reg().lock);
    for (std::uint32_t i = 0; i < input_count; ++i) {
      auto it = domain->objects.find(u32_at(raw, 16u + payload + 4u * i));
      request.objects.push_back(it == domain->objects.end() ? nullptr : it->second);
    }
  }
  const std::uint32_t magic = u32_at(raw, 16);
  if (magic != kMagicSfci) {
    log::message(log::kError, "ipc", "domain request to object %u: bad SFCI magic 0x%08x", target, magic);
    write_reply(buffer, words, kReplyDomain, kResultBadHeader, nullptr, domain);
    return 0;
  }
  std::shared_ptr<Service> object;
  {
    std::lock_guard lock(reg().lock);
    auto it = domain->objects.find(target);
    if (it != domain->objects.end()) object = it->second;
  }
  if (!object) {
    log::message(log::kWarn, "ipc", "service '%s': domain object %u not found", service_name, target);
    write_reply(buffer, words, kReplyDomain, kResultBadHeader, nullptr, domain);
    return 0;
  }
  fill_request(request, ctx, m);
  request.command = u32_at(raw, 24);
  request.data = raw.data() + 32;
  request.size = payload - 16u;
  Response response;
  const std::uint32_t result = dispatch_command(*object, request, response);
  drop_moved_handles(request);
  write_reply(buffer, words, kReplyDomain, result, &response, domain);
  return 0;
}

}  // namespace detail
}  // namespace vexa::ipc
