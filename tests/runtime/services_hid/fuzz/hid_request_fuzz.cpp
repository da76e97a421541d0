// libFuzzer target for what the game hands the hid service: the raw input
// bytes and buffers of every command, and a shared-memory block whose ring
// headers the game has scribbled over before the writer's next tick.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hid/input_source.h"
#include "ipc/session.h"
#include "kernel/handle_table.h"
#include "runtime/support/fuzz_log.h"
#include "services/hid/hid.h"

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  template <class T>
  T take() {
    T v{};
    const std::size_t n = std::min(sizeof v, size - at);
    std::memcpy(&v, data + at, n);
    at += n;
    return v;
  }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, size - at);
    std::vector<std::uint8_t> out(data + at, data + at + n);
    at += n;
    return out;
  }
};

std::shared_ptr<vexa::ipc::Service> g_hid;
std::vector<std::uint32_t> g_ids;
std::uint8_t* g_block = nullptr;
std::shared_ptr<vexa::hid::ManualInputSource> g_source;

void run_command(Reader& r) {
  const std::uint32_t id = g_ids[r.take<std::uint16_t>() % g_ids.size()];
  const std::uint8_t shape = r.take<std::uint8_t>();
  std::vector<std::vector<std::uint8_t>> buffers;
  vexa::ipc::Request request;
  for (unsigned i = 0; i < (shape & 3u); ++i) {
    buffers.push_back(r.bytes(r.take<std::uint8_t>()));
    request.a_buffers.push_back({(shape & 0x10) ? 0 : reinterpret_cast<std::uint64_t>(buffers.back().data()),
                                 buffers.back().size()});
  }
  for (unsigned i = 0; i < ((shape >> 2) & 3u); ++i) {
    buffers.push_back(r.bytes(r.take<std::uint8_t>()));
    request.x_buffers.push_back({reinterpret_cast<std::uint64_t>(buffers.back().data()), buffers.back().size()});
  }
  if (shape & 0x20) request.copy_handles.push_back(r.take<std::uint32_t>());
  const std::vector<std::uint8_t> raw = r.bytes(r.size);
  request.command = id;
  request.data = raw.data();
  request.size = raw.size();
  vexa::ipc::Response response;
  vexa::ipc::dispatch_command(*g_hid, request, response);
  for (std::uint32_t h : response.copy_handles)
    if (h) vexa::kernel::remove_handle(h);
}

void run_tick(Reader& r) {
  auto& s = vexa::services::hid_state();
  {
    std::lock_guard lock(s.lock);
    const std::uint8_t flags = r.take<std::uint8_t>();
    s.npad_active = flags & 1;
    s.debug_pad_active = flags & 2;
    s.touch_active = flags & 4;
    s.mouse_active = flags & 8;
    s.keyboard_active = flags & 16;
    s.supported_styles = r.take<std::uint32_t>();
    s.supported_entries = r.take<std::uint32_t>();
    for (unsigned n = r.take<std::uint8_t>() & 15; n > 0; --n) {
      const std::uint32_t offset = r.take<std::uint32_t>() % (vexa::services::kHidSharedMemorySize - 8);
      const std::uint64_t value = r.take<std::uint64_t>();
      std::memcpy(g_block + offset, &value, 8);
    }
  }
  {
    std::lock_guard lock(g_source->mutex);
    auto& f = g_source->frame;
    const std::vector<std::uint8_t> pads = r.bytes(sizeof f.pads);
    if (!pads.empty()) std::memcpy(static_cast<void*>(f.pads), pads.data(), pads.size());
    f.touch_count = r.take<std::uint32_t>();
    f.mouse.connected = r.take<std::uint8_t>();
  }
  vexa::services::write_hid_shared_memory();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::testing::quiet_runtime_log();
  g_hid = vexa::ipc::make_service("nn::hid::IHidServer", vexa::services::setup_hid);
  for (std::uint32_t id = 0; id < 4000; ++id)
    if (g_hid->find_command(id)) g_ids.push_back(id);
  // A host block stands in for the kernel region's shared memory, so that no
  // command needs the guest's fixed addresses.
  g_block = static_cast<std::uint8_t*>(std::aligned_alloc(4096, vexa::services::kHidSharedMemorySize));
  auto memory = std::make_shared<vexa::kernel::KSharedMemory>();
  memory->address = reinterpret_cast<std::uint64_t>(g_block);
  memory->size = vexa::services::kHidSharedMemorySize;
  vexa::services::init_hid_shared_memory(memory->address);
  auto& s = vexa::services::hid_state();
  s.shared_memory = memory;
  s.running.store(false);  // ticks run on the fuzzing thread only
  g_source = std::make_shared<vexa::hid::ManualInputSource>();
  vexa::hid::set_input_source(g_source);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Reader r{data + 1, size - 1};
  if (data[0] & 1) run_tick(r);
  else run_command(r);
  return 0;
}
