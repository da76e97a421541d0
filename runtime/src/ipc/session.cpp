#include "ipc/session.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>

#include "config/log.h"
#include "diag/immortal.h"
#include "ipc/session_internal.h"

namespace vexa::ipc {
namespace detail {

GaugeCounter& domain_objects() {
  static diag::Immortal<GaugeCounter> g{"ipc.domain_objects"};
  return g.value;
}

}  // namespace detail

namespace {

GaugeCounter& requests_pending() {
  static diag::Immortal<GaugeCounter> g{"ipc.requests_pending"};
  return g.value;
}

// Both gauges exist from start-up on, not from the first request.
[[maybe_unused]] const bool g_gauges_registered = (requests_pending(), detail::domain_objects(), true);

struct PendingScope {
  PendingScope() { requests_pending().value.fetch_add(1, std::memory_order_relaxed); }
  ~PendingScope() { requests_pending().value.fetch_sub(1, std::memory_order_relaxed); }
};

std::uint32_t read_u32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t v = 0;
  if (offset + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

void put_u32(std::vector<std::uint8_t>& bytes, std::uint32_t v) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
  bytes.insert(bytes.end(), b, b + 4);
}

bool is_pseudo(std::uint32_t handle) {
  return handle == 0 || handle == kernel::kPseudoCurrentThread || handle == kernel::kPseudoCurrentProcess;
}

// A buffer the handler would follow that the guest may not hand over for the
// access the handler makes: the handler reads send (A) and pointer (X)
// buffers and writes receive (B), exchange (W) and receive-list (C) buffers.
// The name of its list, else null.
const char* bad_buffer(const HipcMessage& m, std::uint64_t* address, std::uint64_t* size) {
  auto bad = [&](std::uint64_t a, std::uint64_t s, bool write) {
    if (s == 0 || (write ? mem::guest_range_writable(a, s) : mem::guest_range_ok(a, s))) return false;
    *address = a;
    *size = s;
    return true;
  };
  for (const auto& d : m.x_descs)
    if (bad(d.address, d.size, false)) return "X";
  for (const auto& d : m.a_descs)
    if (bad(d.address, d.size, false)) return "A";
  for (const auto& d : m.b_descs)
    if (bad(d.address, d.size, true)) return "B";
  for (const auto& d : m.w_descs)
    if (bad(d.address, d.size, true)) return "W";
  for (const auto& d : m.c_descs)
    if (bad(d.address, d.size, true)) return "C";
  return nullptr;
}

// A success that carries handle 0 would hand the guest the calling thread.
bool has_null_handle(const Response& r) {
  auto zero = [](std::uint32_t h) { return h == 0; };
  return std::any_of(r.copy_handles.begin(), r.copy_handles.end(), zero) ||
         std::any_of(r.move_handles.begin(), r.move_handles.end(), zero);
}

// Handles a command moved into a response that will never reach the guest
// would stay in the table for the rest of the run.
void drop_moved(Response& r) {
  for (std::uint32_t h : r.move_handles)
    if (!is_pseudo(h)) kernel::remove_handle(h);
  r.move_handles.clear();
}

std::mutex g_null_handle_mutex;
std::set<std::pair<std::string, std::uint32_t>> g_null_handle_reported;

}  // namespace

KSession::~KSession() {
  {
    std::lock_guard lock(reg().lock);
    if (domain && domain.use_count() == 1) {
      detail::domain_objects().value.fetch_sub(static_cast<std::int64_t>(domain->objects.size()));
      long own_entries = 0;
      for (auto& [id, object] : domain->objects) {
        if (!object) continue;
        if (object == service)
          ++own_entries;
        else if (object.use_count() == 1)
          object->on_close();
      }
      if (service && service.use_count() == 1 + own_entries) service->on_close();
    } else if (service && service.use_count() == 1) {
      service->on_close();
    }
  }
  domain.reset();
  service.reset();
}

std::uint32_t open_session(std::shared_ptr<Service> service) {
  if (!service) return 0;
  return kernel::add_handle(std::make_shared<KSession>(std::move(service)));
}

std::uint32_t ConnectToNamedPort(const char* name, std::uint32_t* handle) {
  if (!name || !handle || name[0] == 0) return kResultInvalidPointer;
  const std::string port(name, strnlen(name, 12));
  auto service = port == "sm:" ? make_sm() : create_service(port);
  const std::uint32_t h = open_session(std::move(service));
  if (h == 0) return kResultOutOfHandles;
  *handle = h;
  log::message(log::kInfo, "ipc", "ConnectToNamedPort(%s) -> handle 0x%x", port.c_str(), h);
  return 0;
}

namespace detail {

void fill_request(Request& r, GuestContext* ctx, const HipcMessage& m) {
  r.ctx = ctx;
  r.type = m.type;
  r.tipc = m.type >= 16 ? 1 : 0;
  r.pid = m.has_pid ? m.pid : 0;
  r.copy_handles = m.copy_handles;
  r.move_handles = m.move_handles;
  auto copy = [](const std::vector<BufferDesc>& from, std::vector<Buffer>& to) {
    to.reserve(from.size());
    for (const auto& d : from) to.push_back({d.address, d.size});
  };
  copy(m.a_descs, r.a_buffers);
  copy(m.b_descs, r.b_buffers);
  copy(m.w_descs, r.w_buffers);
  r.x_buffers.reserve(m.x_descs.size());
  for (const auto& d : m.x_descs) r.x_buffers.push_back({d.address, d.size});
  r.c_buffers.reserve(m.c_descs.size());
  for (const auto& d : m.c_descs) r.c_buffers.push_back({d.address, d.size});
}

void objects_from_moved_handles(Request& r) {
  for (std::uint32_t h : r.move_handles) {
    auto session = is_pseudo(h) ? nullptr : kernel::get_object_as<KSession>(h);
    r.objects.push_back(session ? session->service : nullptr);
  }
}

void drop_moved_handles(const Request& r) {
  for (std::uint32_t h : r.move_handles)
    if (!is_pseudo(h)) kernel::remove_handle(h);
}

}  // namespace detail

std::uint32_t dispatch_command(Service& service, Request& request, Response& response) {
  {
    std::lock_guard lock(reg().lock);
    ++service.requests;
    ServiceStats& s = service_stats(service.name());
    ++s.requests;
    s.stub = service.is_stub();
  }
  std::uint32_t result;
  try {
    result = service.handle_request(request, response);
  } catch (const std::exception& e) {
    log::message(log::kError, "ipc", "service '%s' cmd %u threw: %s", service.name().c_str(), request.command,
                 e.what());
    drop_moved(response);
    response.clear();
    return kResultInvalidState;
  } catch (...) {
    log::message(log::kError, "ipc", "service '%s' cmd %u threw a non-standard exception", service.name().c_str(),
                 request.command);
    drop_moved(response);
    response.clear();
    return kResultInvalidState;
  }
  if (log::enabled(log::kTrace))
    log::message(log::kTrace, "ipc", "%s cmd %u (in %zu bytes, %zu copy, %zu move) -> 0x%x (out %zu bytes, %zu copy, %zu objects)",
                 service.name().c_str(), request.command, static_cast<std::size_t>(request.size),
                 request.copy_handles.size(), request.move_handles.size(), result, response.data.size(),
                 response.copy_handles.size(), response.objects.size());
  if (result == 0 && has_null_handle(response)) {
    bool first;
    {
      std::lock_guard lock(g_null_handle_mutex);
      first = g_null_handle_reported.emplace(service.name(), request.command).second;
    }
    if (first)
      log::message(log::kError, "ipc", "service '%s' cmd %u answered success with handle 0: answering 0x%x",
                   service.name().c_str(), request.command, kResultOutOfHandles);
    drop_moved(response);
    response.clear();
    return kResultOutOfHandles;
  }
  return result;
}

namespace {

std::size_t write_bare_reply(std::uint32_t* message, std::size_t words, int kind, std::uint32_t result,
                             const std::vector<std::uint8_t>* data, const std::vector<std::uint32_t>* ids,
                             const std::vector<std::uint32_t>* copies, const std::vector<std::uint32_t>* moves,
                             std::string* error) {
  HipcMessage out;
  out.type = kind == kReplyTipc ? 16 : 0;
  auto& raw = out.raw;
  raw.reserve(32 + (data ? data->size() : 0) + (ids ? 4 * ids->size() : 0));
  if (kind == kReplyDomain) {
    put_u32(raw, ids ? static_cast<std::uint32_t>(ids->size()) : 0);
    raw.resize(16, 0);
  }
  if (kind == kReplyTipc) {
    put_u32(raw, result);
  } else {
    put_u32(raw, kMagicSfco);
    put_u32(raw, 0);
    put_u32(raw, result);
    put_u32(raw, 0);
  }
  if (data) raw.insert(raw.end(), data->begin(), data->end());
  if (ids)
    for (std::uint32_t id : *ids) put_u32(raw, id);
  if (copies) out.copy_handles = *copies;
  if (moves) out.move_handles = *moves;
  const std::size_t n = WriteHipcResponse(out, message, words, error);
  if (n && kind == kReplyTipc) message[0] &= 0xFFFF0000u;
  return n;
}

}  // namespace

void write_reply(std::uint32_t* message, std::size_t words, int kind, std::uint32_t result, Response* response,
                 const std::shared_ptr<DomainState>& domain) {
  std::string error;
  if (result != 0 || !response) {
    if (response) drop_moved(*response);
    if (!write_bare_reply(message, words, kind, result, nullptr, nullptr, nullptr, nullptr, &error))
      log::message(log::kError, "ipc", "reply header does not fit the message buffer");
    return;
  }
  std::vector<std::uint32_t> new_handles, new_ids;
  for (auto& object : response->objects) {
    if (!object) continue;
    if (kind == kReplyDomain && domain) {
      std::lock_guard lock(reg().lock);
      const std::uint32_t id = domain->next_id++;
      domain->objects[id] = object;
      detail::domain_objects().value.fetch_add(1);
      new_ids.push_back(id);
    } else {
      const std::uint32_t h = open_session(object);
      if (h == 0) {
        error = "no free handle for a returned object";
        break;
      }
      new_handles.push_back(h);
    }
  }
  if (error.empty()) {
    std::vector<std::uint32_t> moves = response->move_handles;
    moves.insert(moves.end(), new_handles.begin(), new_handles.end());
    if (write_bare_reply(message, words, kind, 0, &response->data, kind == kReplyDomain ? &new_ids : nullptr,
                         &response->copy_handles, &moves, &error))
      return;
    if (error.empty()) error = "message buffer too small";
  }
  log::message(log::kError, "ipc", "reply does not fit the message buffer (%s): answering 0x%x", error.c_str(),
               kResultBadHeader);
  for (std::uint32_t h : new_handles) kernel::remove_handle(h);
  for (std::uint32_t h : response->move_handles)
    if (!is_pseudo(h)) kernel::remove_handle(h);
  std::vector<std::shared_ptr<Service>> dropped;
  if (domain && !new_ids.empty()) {
    std::lock_guard lock(reg().lock);
    for (std::uint32_t id : new_ids) {
      auto it = domain->objects.find(id);
      if (it == domain->objects.end()) continue;
      dropped.push_back(std::move(it->second));
      domain->objects.erase(it);
      detail::domain_objects().value.fetch_sub(1);
    }
  }
  response->objects.clear();
  for (auto& object : dropped)
    if (object.use_count() == 1) object->on_close();
  dropped.clear();
  if (!write_bare_reply(message, words, kind, kResultBadHeader, nullptr, nullptr, nullptr, nullptr, &error))
    log::message(log::kError, "ipc", "reply header does not fit the message buffer");
}

std::uint32_t SendSyncRequest(GuestContext* ctx, std::uint32_t handle, std::uint64_t message, std::uint64_t size) {
  PendingScope pending;
  auto session = is_pseudo(handle) ? nullptr : kernel::get_object_as<KSession>(handle);
  if (!session) return kResultInvalidHandle;
  if (!message) return kResultInvalidPointer;
  const std::size_t words = static_cast<std::size_t>(std::min<std::uint64_t>(size, 4096) / 4);
  auto* buffer = reinterpret_cast<std::uint32_t*>(message);
  HipcMessage m;
  std::string error;
  if (!ParseHipcRequest(buffer, words, m, &error)) {
    log::message(log::kError, "ipc", "SendSyncRequest(0x%x): malformed message (%zu bytes): %s", handle, words * 4,
                 error.c_str());
    return kResultInvalidMessage;
  }
  const std::uint16_t type = m.type;
  if (type == 2 || type == 15) {
    std::memset(buffer, 0, 8);
    return 0;
  }
  const bool request_type = type == 1 || type == 3 || type == 4 || type == 6;
  if (!(type == 5 || type == 7 || type >= 16 || request_type)) {
    log::message(log::kError, "ipc", "SendSyncRequest(0x%x): unknown message type %u", handle, type);
    return kResultInvalidMessage;
  }
  if (type < 16 && m.raw.size() < 16) return kResultInvalidMessage;
  if (type == 5 || type == 7) {
    Response response;
    const std::uint32_t result = handle_control(*session, m, response);
    write_reply(buffer, words, kReplyPlain, result, &response, nullptr);
    return 0;
  }
  std::uint64_t bad_address = 0, bad_size = 0;
  if (const char* list = bad_buffer(m, &bad_address, &bad_size)) {
    log::message(log::kWarn, "ipc", "SendSyncRequest(0x%x): %s buffer 0x%llx (%llu bytes) is not guest memory the service may use",
                 handle, list, static_cast<unsigned long long>(bad_address),
                 static_cast<unsigned long long>(bad_size));
    return kResultInvalidAddress;
  }
  Service& service = *session->service;
  if (type >= 16) {
    Request request;
    detail::fill_request(request, ctx, m);
    request.command = type - 16u;
    request.data = m.raw.data();
    request.size = m.raw.size();
    detail::objects_from_moved_handles(request);
    Response response;
    const std::uint32_t result = dispatch_command(service, request, response);
    detail::drop_moved_handles(request);
    write_reply(buffer, words, kReplyTipc, result, &response, nullptr);
    return 0;
  }
  std::shared_ptr<DomainState> domain;
  bool is_domain;
  {
    std::lock_guard lock(reg().lock);
    is_domain = session->is_domain != 0;
    if (is_domain) domain = session->domain;
  }
  if (is_domain) return detail::domain_request(*session, ctx, m, buffer, words, domain);
  const std::uint32_t magic = read_u32(m.raw, 0);
  if (magic != kMagicSfci) {
    log::message(log::kError, "ipc", "service '%s': bad SFCI magic 0x%08x", service.name().c_str(), magic);
    write_reply(buffer, words, kReplyPlain, kResultBadHeader, nullptr, nullptr);
    return 0;
  }
  Request request;
  detail::fill_request(request, ctx, m);
  request.command = read_u32(m.raw, 8);
  request.data = m.raw.data() + 16;
  request.size = m.raw.size() - 16;
  detail::objects_from_moved_handles(request);
  Response response;
  const std::uint32_t result = dispatch_command(service, request, response);
  detail::drop_moved_handles(request);
  write_reply(buffer, words, kReplyPlain, result, &response, nullptr);
  return 0;
}

std::vector<ServiceStats> stats_snapshot() {
  auto& r = reg();
  std::lock_guard lock(r.lock);
  std::vector<ServiceStats> out;
  out.reserve(r.stats.size());
  for (const auto& [name, s] : r.stats) out.push_back(s);
  return out;
}

std::string stats_summary() {
  const auto stats = stats_snapshot();
  if (stats.empty()) return "ipc: no service requests";
  std::string text;
  for (const auto& s : stats) {
    std::uint64_t unhandled = 0;
    for (const auto& [id, count] : s.unhandled) unhandled += count;
    char line[256];
    std::snprintf(line, sizeof line, "%s%s: %llu requests, %llu unhandled commands%s", text.empty() ? "" : "\n",
                  s.name.c_str(), static_cast<unsigned long long>(s.requests),
                  static_cast<unsigned long long>(unhandled), s.stub ? " (stub)" : "");
    text += line;
  }
  return text;
}

}  // namespace vexa::ipc
