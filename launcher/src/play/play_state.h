// The game run's state as the launcher's core sees it. The play commands that
// start and watch the game fill it; until then it stays "idle".
#pragma once

#include <mutex>
#include <string>

namespace tsr_launcher::play {

struct PlayState {
  std::string state = "idle";  // "idle", "running" or "exited"
  int pid = 0;                 // the game process while it runs
};

}  // namespace tsr_launcher::play
