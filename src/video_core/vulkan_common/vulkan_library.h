#pragma once

#include <memory>

#include "common/dynamic_library.h"

namespace Vulkan {

// The system's Vulkan loader; the library inside may be unopened, which
// CreateInstance reports.
std::shared_ptr<Common::DynamicLibrary> OpenLibrary();

} // namespace Vulkan
