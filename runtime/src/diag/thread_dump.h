#pragma once
// A text dump of the runtime's registered threads, for the fatal report and
// the stall watches.

#include <string>

namespace vexa::diag {

// One block per registered thread other than the caller; ends with a line
// feed when not empty.
std::string thread_dump();

}  // namespace vexa::diag
