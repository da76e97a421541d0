#pragma once
// The data storages of the proxy: the game's RomFS and its add-on content,
// each an IStorage over a RomFS image.

#include <cstdint>
#include <memory>

#include "fs/romfs_image.h"
#include "ipc/service.h"

namespace vexa::services::fs {

// The IStorage over `image`; every storage of one image shares it.
std::shared_ptr<ipc::Service> make_storage_rom(std::shared_ptr<RomfsImage> image);

// Proxy commands 200 and 205: the game's RomFS, built once per reset.
std::uint32_t open_romfs_storage(ipc::Request& request, ipc::Response& response);
// Proxy command 202: add-on content by data id, resolved once per process.
std::uint32_t OpenDataStorageByDataId(ipc::Request& request, ipc::Response& response);

// Enters commands 200-205 in the proxy's table.
void add_data_storage_commands(ipc::Service& proxy);

}  // namespace vexa::services::fs
