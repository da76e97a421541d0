#pragma once
// The renderer's side of the screenshot writer: the pending-file count and
// the detached thread that writes one file.

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::gfx {

void screenshot_pending_add(int delta);
// Starts the writer; when the thread cannot start, logs "could not write",
// gives the file up (the pending count drops) and returns false.
bool start_screenshot_writer(const std::string& path, std::vector<std::uint8_t> pixels, std::uint32_t width,
                             std::uint32_t height);

}  // namespace vexa::gfx
