#pragma once
// The IPC supervisor calls (0x1F, 0x21, 0x22), added to the kernel's table.

namespace vexa::ipc {
void register_ipc_svcs();
}  // namespace vexa::ipc
