// TEMPORARY STAND-INS: see kernel_standins.h. All weak.
#include "guest/kernel_standins.h"

#define VEXA_STANDIN __attribute__((weak))

namespace vexa::platform {
VEXA_STANDIN void raise_exception(std::uint32_t) {}
}  // namespace vexa::platform
