#pragma once
// A diagnostic for the default title: finds the guest code that writes the
// game's render size. The render-size hook calls watch_render_size with the
// render-size record (width: u32 at +24, height: u32 at +28); the watch
// write-protects the pages of the two fields, catches the next write in the
// fault handler, lets the write finish under single-step and logs it on the
// hook's next call. With ZM4_RENDER_SIZE_WRITE_PIN the size is held to a
// floor.

#include <atomic>
#include <cstdint>

#include "platform/fault.h"
#include "platform/vm.h"

namespace vexa {

struct RenderSizeEvent {
  std::uint64_t instruction = 0;
  std::uint64_t data = 0;
  std::uint32_t old_width = 0, old_height = 0;
  std::uint32_t new_width = 0, new_height = 0;
};

struct RenderSizeWatchState {
  static constexpr int kRingSize = 32;
  static constexpr std::uint64_t kPageSize = 4096;

  std::atomic<std::uint8_t> started{0};
  std::atomic<std::uint64_t> record{0};
  std::uint64_t pages[2] = {0, 0};
  std::int32_t page_count = 0;
  std::atomic<bool> armed{false};
  std::uint8_t pin = 0;
  std::uint32_t pin_width = 0, pin_height = 0;
  std::atomic<std::uint64_t> other_writes{0};
  std::atomic<std::uint64_t> rearms{0};
  std::uint8_t warned = 0;
  RenderSizeEvent ring[kRingSize];
  std::atomic<std::uint64_t> write_count{0};
  std::uint64_t read_count = 0;
};

// Arms on the first call, then logs the writes caught since the last call
// and re-arms. Calls from several threads are serialised.
void watch_render_size(std::uint64_t record);

// The fault handler (the platform's write-watch slot).
platform::FaultAction render_size_write_handler(const platform::FaultInfo& fault, void* user);

// Applies the access to every watched page; failures are logged.
void protect_watched_pages(platform::Access access);
void record_render_size_event(const RenderSizeEvent& event);
bool watched_page_test(std::uint64_t address);
RenderSizeWatchState& render_size_watch_state();

}  // namespace vexa
