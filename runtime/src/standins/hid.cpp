// Stand-ins of the input area: scripted input does nothing.
#include <memory>

#include "hid/input_source.h"

namespace vexa::hid {
void scripted_input_thread(ScriptRequest* request) { std::unique_ptr<ScriptRequest> owned(request); }
}  // namespace vexa::hid
