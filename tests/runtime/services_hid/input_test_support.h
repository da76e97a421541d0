#pragma once
// Capturing the log, and a host block standing in for the shared memory the
// kernel region would give (so the writer tests need no fixed addresses).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "services/hid/hid.h"
#include "hid/input_source.h"
#include "ipc/service.h"
#include "ipc/session.h"
#include "kernel/handle_table.h"
#include "runtime/support/log_capture.h"
#include "runtime/support/service_call.h"
#include "title/title_config.h"

namespace vexa::services::test {

using LogCapture = vexa::testing::LogCapture;

inline void use_settings(const std::string& ini) {
  config::load_text(ini);
  title::reload_config();
}

inline std::shared_ptr<ipc::Service> hid_server() { return ipc::make_service("nn::hid::IHidServer", setup_hid); }

// A 0x40000-byte host block installed as the hid shared memory.
struct HostSharedMemory {
  std::uint8_t* data = nullptr;
  std::shared_ptr<kernel::KSharedMemory> memory;
  HostSharedMemory() {
    data = static_cast<std::uint8_t*>(std::aligned_alloc(4096, kHidSharedMemorySize));
    std::memset(data, 0xCC, kHidSharedMemorySize);
    memory = std::make_shared<kernel::KSharedMemory>();
    memory->address = reinterpret_cast<std::uint64_t>(data);
    memory->size = kHidSharedMemorySize;
    memory->name = "hid";
    HidState& s = hid_state();
    std::lock_guard lock(s.lock);
    s.shared_memory = memory;
    init_hid_shared_memory(memory->address);
  }
  ~HostSharedMemory() {
    reset_hid();
    {
      HidState& s = hid_state();
      std::lock_guard lock(s.lock);
      s.shared_memory.reset();
    }
    std::free(data);
  }
  // A word the writer publishes (sequence, tail, count), read as the game
  // would while the writer thread runs.
  std::uint64_t published(std::uint64_t offset) const {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(data + offset)).load(std::memory_order_acquire);
  }
  template <class T>
  T at(std::uint64_t offset) const {
    T v;
    std::memcpy(&v, data + offset, sizeof v);
    return v;
  }
};

// A manual source installed as the active one for the life of the object.
struct ActiveSource {
  std::shared_ptr<hid::ManualInputSource> source = std::make_shared<hid::ManualInputSource>();
  ActiveSource() { hid::set_input_source(source); }
  ~ActiveSource() { hid::set_input_source(nullptr); }
  template <class Fn>
  void edit(Fn fn) {
    std::lock_guard lock(source->mutex);
    fn(source->frame);
  }
};

inline constexpr std::uint64_t kNpad = 0x9A00, kNpadStride = 0x5000;
inline std::uint64_t npad(unsigned entry) { return kNpad + entry * kNpadStride; }
inline std::uint64_t common_lifo(unsigned entry, unsigned k) { return npad(entry) + 0x28 + k * 0x350; }
inline std::uint64_t six_axis_lifo(unsigned entry, unsigned k) { return npad(entry) + 0x1758 + k * 0x708; }

}  // namespace vexa::services::test
