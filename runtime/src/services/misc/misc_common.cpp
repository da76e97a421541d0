// The misc registrar, the handler factories and events the small services
// share, and the streamplay service.
#include <array>
#include <cstring>
#include <mutex>

#include "config/log.h"
#include "services/misc/misc_services.h"
#include "services/screenshot/screenshot_service.h"
#include "services/service_list.h"

namespace vexa::services {

ipc::Handler streamplay_ok(const char* name) {
  return [name](ipc::Request&, ipc::Response&) -> std::uint32_t {
    log::message(log::kInfo, "streamplay", "%s: accepted (no GameShare session here)", name);
    return 0;
  };
}

ipc::Handler accept(const char* tag, const char* name) {
  return [tag, name](ipc::Request& request, ipc::Response&) -> std::uint32_t {
    if (log::enabled(log::kDebug)) log::message(log::kDebug, tag, "%s (cmd %u) accepted and ignored", name, request.command);
    return 0;
  };
}

ipc::Handler refuse(std::uint32_t result, const char* tag, const char* name) {
  return [result, tag, name](ipc::Request& request, ipc::Response&) -> std::uint32_t {
    log::message(log::kWarn, tag, "%s (cmd %u) answered with 0x%X", name, request.command, result);
    return result;
  };
}

namespace {
std::array<std::shared_ptr<kernel::EventState>, 8>& misc_events() {
  static std::array<std::shared_ptr<kernel::EventState>, 8> events = [] {
    std::array<std::shared_ptr<kernel::EventState>, 8> e;
    for (auto& s : e) s = kernel::make_event_state(false);
    return e;
  }();
  return events;
}
}  // namespace

std::shared_ptr<kernel::EventState> misc_event(int number) {
  return number >= 1 && number <= 8 ? misc_events()[number - 1] : nullptr;
}

std::uint32_t hand_out_event(const std::shared_ptr<kernel::EventState>& state, ipc::Response& response) {
  const std::uint32_t handle = kernel::make_event(state);
  if (handle == 0) return 0xD201;
  response.copy_handles.push_back(handle);
  return 0;
}

namespace {
// Kernel blocks of shared memory objects these services made. The kernel
// region never takes a block back, so a block whose object is gone (its last
// handle closed) serves the next object of that size instead of a new one.
struct PooledBlock {
  std::weak_ptr<kernel::KSharedMemory> owner;
  std::uint64_t block = 0;
  std::uint64_t size = 0;
};
std::mutex g_pool_lock;
std::vector<PooledBlock>& pool() {
  static std::vector<PooledBlock> blocks;
  return blocks;
}

std::shared_ptr<kernel::KSharedMemory> pooled_shared_memory(std::uint64_t size, const char* name) {
  const std::uint64_t rounded = (size + 0xFFF) & ~std::uint64_t{0xFFF};
  std::lock_guard lock(g_pool_lock);
  for (auto& p : pool()) {
    if (p.size != rounded || !p.owner.expired()) continue;
    // The object died mapped or not: nothing reaches the block through it now.
    std::memset(reinterpret_cast<void*>(p.block), 0, static_cast<std::size_t>(rounded));
    auto memory = std::make_shared<kernel::KSharedMemory>();
    memory->size = rounded;
    memory->address = p.block;
    memory->name = name;
    p.owner = memory;
    return memory;
  }
  auto memory = kernel::make_shared_memory(size, name);
  if (memory) pool().push_back({memory, memory->address, memory->size});
  return memory;
}
}  // namespace

std::uint32_t hand_out_shared_memory(std::uint64_t size, const char* name, ipc::Response& response,
                                     std::uint64_t* out_size) {
  auto memory = pooled_shared_memory(size, name);
  if (!memory) return 0x20B;
  const std::uint32_t handle = kernel::share_handle(memory);
  if (handle == 0) return 0xD201;
  if (out_size) *out_size = memory->size;
  response.copy_handles.push_back(handle);
  return 0;
}

const ipc::Buffer* input_buffer(const ipc::Request& request) {
  if (!request.a_buffers.empty() && request.a_buffers[0].address != 0) return &request.a_buffers[0];
  if (!request.x_buffers.empty()) return &request.x_buffers[0];
  return nullptr;
}

const ipc::Buffer* output_buffer(const ipc::Request& request) {
  if (!request.b_buffers.empty() && request.b_buffers[0].address != 0) return &request.b_buffers[0];
  if (!request.c_buffers.empty()) return &request.c_buffers[0];
  return nullptr;
}

void zero_output(const ipc::Request& request) {
  const ipc::Buffer* out = output_buffer(request);
  if (out && out->address != 0 && out->size != 0)
    std::memset(reinterpret_cast<void*>(out->address), 0, static_cast<std::size_t>(out->size));
}

namespace {

struct StreamplayState {
  std::mutex lock;
  std::uint8_t type = 0;
  std::uint8_t mode = 0;
  std::shared_ptr<kernel::EventState> connection = kernel::make_event_state(false);
};

StreamplayState& streamplay() {
  static StreamplayState state;
  return state;
}

std::uint8_t byte_at(const ipc::Request& r, std::size_t offset) { return r.size > offset ? r.data[offset] : 0; }

std::uint32_t required_memory_size(ipc::Request& r, ipc::Response& out) {
  std::uint32_t guests = r.size >= 8 ? r.u32(4) : 0;
  if (guests > 3) guests = 3;
  std::uint32_t size = 0x1000;
  if (r.size != 0) size = byte_at(r, 0) == 1 ? guests * 0x1000 : 0x1000 + guests * 0x3000;
  out.push_u32(size);
  return 0;
}

std::uint32_t streamplay_initialize(ipc::Request& r, ipc::Response&) {
  const std::uint8_t type = byte_at(r, 0);
  const std::uint8_t mode = r.size >= 2 ? byte_at(r, 1) : 0;
  const std::uint32_t guests = r.size >= 8 ? r.u32(4) : 0;
  {
    std::lock_guard lock(streamplay().lock);
    streamplay().type = type;
    streamplay().mode = mode;
  }
  log::message(log::kInfo, "streamplay", "Initialize(type %u, mode %u, %u guests): accepted, no guest will connect",
               type, mode, guests);
  return 0;
}

}  // namespace

std::shared_ptr<ipc::Service> make_streamplay_user_service() {
  return ipc::make_service("nn::streamplay::detail::IUserService", [](ipc::Service& s) {
    s.add_command(1, "GetRequiredMemorySize", required_memory_size);
    s.add_command(2, "Initialize", streamplay_initialize);
    s.add_command(3, "Finalize", streamplay_ok("Finalize"));
    s.add_command(5, "CloseSession", streamplay_ok("CloseSession"));
    s.add_command(7, "GetConnectionStateChangedEvent", [](ipc::Request&, ipc::Response& out) {
      return hand_out_event(streamplay().connection, out);
    });
    s.add_command(8, "GetConnectionState", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
      out.push_u64(0);
      return 0;
    });
    s.add_command(9, "GetWorkBufferSizes", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
      for (int i = 0; i < 4; ++i) out.push_u64(0x1000);
      return 0;
    });
    s.add_command(25, "SetSupportedGuestNpadStyleSet", streamplay_ok("SetSupportedGuestNpadStyleSet"));
    s.add_command(27, "SetGuestNpadJoyHoldType", streamplay_ok("SetGuestNpadJoyHoldType"));
    s.add_command(300, "GetHidSharedMemory", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
      ipc::Response handles;
      if (hand_out_shared_memory(0x84000, "streamplay.hid", handles, nullptr) != 0) return 0x20B;
      out.push_u64(0x84000);
      out.push_u64(0);
      out.copy_handles = handles.copy_handles;
      return 0;
    });
    s.add_command(502, "GetStreamPlayType", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
      std::lock_guard lock(streamplay().lock);
      out.data.push_back(streamplay().type);
      return 0;
    });
    s.add_command(503, "GetStreamingMode", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
      std::lock_guard lock(streamplay().lock);
      out.data.push_back(streamplay().mode);
      return 0;
    });
    s.add_command(504, "PrepareMatchmake", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
      log::message(log::kInfo, "streamplay",
                   "matchmaking requested: the matchmaking applet comes next (it ends as cancelled)");
      out.data.insert(out.data.end(), 128, 0);
      return 0;
    });
    s.add_command(505, "SetWorkBuffer", streamplay_ok("SetWorkBuffer (cmd 505)"));
    s.add_command(506, "SetGuestWorkBuffer", streamplay_ok("SetGuestWorkBuffer (cmd 506)"));
    s.add_command(507, "Cmd507", streamplay_ok("cmd 507"));
    s.add_command(509, "Cmd509", streamplay_ok("cmd 509"));
    s.add_command(510, "SetAudioOutputVolumes", streamplay_ok("SetAudioOutputVolumes (cmd 510)"));
  });
}

std::shared_ptr<ipc::Service> make_streamplay_user() {
  return ipc::make_service("stpl:u", [](ipc::Service& s) {
    s.add_command(0, "CreateUserService", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
      out.objects.push_back(make_streamplay_user_service());
      return 0;
    });
  });
}

namespace {
struct MiscEntry {
  const char* name;
  ipc::Factory factory;
};

const std::vector<MiscEntry>& misc_entries() {
  static const std::vector<MiscEntry> entries = {
      {"stpl:u", make_streamplay_user},
      {"csrng", make_csrng},
      {"ldr:ro", make_ro},
      {"mm:u", make_mm},
      {"hwopus", make_hwopus},
      {"aoc:u", make_aoc},
      {"caps:u", make_album_app},
      {"caps:su", make_screenshot_app},
      {"mii:u", make_mii_static},
      {"irs", make_irs},
      {"nfc:user", make_nfc_user_manager},
      {"nfc:mf:u", make_mifare_user_manager},
      {"nfp:user", make_nfp_user_manager},
      {"ectx:aw", make_ectx},
      {"pcm", [] { return ipc::make_service("pcm", [](ipc::Service&) {}); }},
      {"banana", []() -> std::shared_ptr<ipc::Service> { return std::make_shared<BananaService>("banana"); }},
      {"htc", make_tma_htc},
      {"htc:tenv", make_tma_tenv},
      {"htcs", make_tma_htcs},
      {"olsc:u", make_olsc},
  };
  return entries;
}
}  // namespace

std::vector<std::string> misc_service_names() {
  std::vector<std::string> names;
  for (const auto& e : misc_entries()) names.emplace_back(e.name);
  return names;
}

void register_misc() {
  for (const auto& e : misc_entries()) ipc::register_service(e.name, e.factory);
}

void reset_misc() {
  reset_clock_requests();
  for (int n = 1; n <= 8; ++n) kernel::clear_event(*misc_event(n));
}

}  // namespace vexa::services
