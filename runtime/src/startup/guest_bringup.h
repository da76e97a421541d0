#pragma once
// The guest half of the start-up: loading and registering every module of
// the table, the title's patches, linking, the guest main thread and the
// call of the game's entry function. Every failure here is fatal.

#include <cstdint>
#include <string>

#include "vexa/modules.h"

namespace vexa::startup {

struct BringupOptions {
  std::string exefs;  // without a trailing backslash
  std::string link_mode = "host";
  std::string entry_mode = "rtld";
  std::uint64_t entry_address = 0;  // 0: none
  bool kestrin = false;
  bool this_game = false;
  std::uint64_t title_id = 0;
};

// Stores `[boot] link` and `[boot] guest_relinks`, which the linker reads.
void store_link_settings(const BringupOptions& options);

// Runs everything up to the return of the guest entry and answers the
// guest's x0 then.
std::uint64_t run_guest(const LiftedModuleEntry* table, int count, const BringupOptions& options);

// Published once during the bring-up.
struct GuestBases {
  std::uint64_t main = 0, sdk = 0, rtld = 0;
};
GuestBases guest_bases();

}  // namespace vexa::startup
