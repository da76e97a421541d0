#pragma once
// The shared font service "pl:u" / "pl:s": six system fonts in one block of
// shared memory, from the player's BFTTF files or one TrueType fallback.

#include <cstdint>
#include <memory>

#include "ipc/service.h"
#include "kernel/handle_table.h"

namespace vexa::services {

inline constexpr std::uint64_t kSharedFontSize = 0x1100000;
inline constexpr std::uint32_t kFontSignature = 0x18029A7F;
inline constexpr int kFontTypes = 6;

struct FontState {
  std::shared_ptr<kernel::KSharedMemory> memory;
  struct Slot {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  } fonts[kFontTypes];
};

// `[pl] font_key`: the 32-bit key of the BFTTF encoding and of each slot's
// size word.
std::uint32_t shared_font_key();
std::shared_ptr<const FontState> load_shared_fonts();
std::shared_ptr<ipc::Service> make_pl(const char* name);

}  // namespace vexa::services
