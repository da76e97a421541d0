#pragma once
// ldr:ro: NRO modules the game maps itself.

#include <cstdint>

namespace vexa::services {
// Records a module the runtime mapped in advance, found again by build id.
void ro_register_premapped(const std::uint8_t build_id[32], std::uint64_t base, std::uint64_t span,
                           std::uint32_t data_size, std::uint32_t bss_size);
}  // namespace vexa::services
