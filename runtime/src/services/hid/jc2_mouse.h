#pragma once
// The controller mouse: the PC mouse fed to the game as its Joy-Con 2 mouse
// through the blocks the game hands over in transfer memory.

#include <cstdint>

#include "ipc/service.h"

namespace vexa::services {

// 0 off, 1 auto, 2 on.
int jc2_mouse_mode();
void set_jc2_mouse_mode(int mode);
const char* jc2_mouse_mode_name(int mode);

struct PcMouseSample {
  float x = 0.0f, y = 0.0f;  // fractions of the pointer range
  std::uint32_t buttons = 0;
  float wheel_x = 0.0f, wheel_y = 0.0f;  // notches since the previous sample
  std::uint8_t usable = 0;
  std::uint8_t captured = 0;
};

void update_pc_mouse(const PcMouseSample& sample);
void set_game_wants_mouse(bool wants);
bool jc2_mouse_in_use();
// A fresh (under 250 ms), usable, uncaptured sample while the mouse is listed.
bool pc_pointer_ready();

// The block of the request's transfer memory, or 0 (logged) when it is
// missing, smaller than `needed` or not writable guest memory.
std::uint64_t get_transfer_memory_block(const ipc::Request& request, std::uint64_t asked, std::uint64_t needed,
                                        const char* name);
void init_nmouse(const ipc::Request& request, const char* name);

}  // namespace vexa::services
