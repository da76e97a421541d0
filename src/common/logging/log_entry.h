#pragma once

#include <cstddef>
#include <cstdint>

#include "common/logging/types.h"

namespace Common::Log {

// Lives on the caller's stack for one WriteLogEntry call; backends must copy what they keep.
struct Entry {
    const char* message = nullptr; // zero-terminated
    std::size_t message_length = 0;
    std::int64_t timestamp = 0; // microseconds since Initialize
    Class log_class = Class::Log;
    Level log_level = Level::Trace;
    const char* filename = nullptr; // already cut
    const char* function = nullptr;
    std::uint32_t line_num = 0;
    bool final_entry_flush = false;
};

} // namespace Common::Log
