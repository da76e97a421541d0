#pragma once
// Applet storages: the byte vectors the game and the applet services trade,
// wrapped in "IStorage" objects, and the creator commands that make them.

#include <cstdint>
#include <memory>
#include <vector>

#include "ipc/service.h"
#include "services/am/am_state.h"

namespace vexa::services {

inline constexpr std::uint32_t kResultStorageRange = 0x3EE80;
inline constexpr std::uint32_t kResultStorageTooLarge = 0x4B080;
inline constexpr std::uint32_t kResultNotAStorage = 0x3FE80;
inline constexpr std::uint32_t kResultNothingToPop = 0x480;
inline constexpr std::uint64_t kMaxStorageSize = 0x10000000;

class AmStorage : public ipc::Service {
 public:
  explicit AmStorage(StorageData data);
  ~AmStorage() override;
  StorageData data;
};

std::shared_ptr<AmStorage> make_am_storage(StorageData data);
StorageData copy_storage_data(const StorageData& data);
std::shared_ptr<ipc::Service> make_accessor(StorageData data);
// `size` zero bytes, filled from the transfer memory of the request's first
// copied handle when that covers them and is mapped.
StorageData storage_from_transfer_memory(const ipc::Request& request, std::uint64_t size);

// A copy of the first in object's bytes when it is a storage with data.
StorageData pushed_storage(const ipc::Request& request);

// The creator's commands 10, 11 and 12.
void add_storage_creators(ipc::Service& creator);

}  // namespace vexa::services
