#include "services/am/applet_storage.h"

#include <cstring>
#include <limits>
#include <utility>

#include "kernel/region_map.h"
#include "kernel/shared_memory.h"

namespace vexa::services {

namespace {

// Offset and length against a storage of `size` bytes; the offset is the
// guest's u64 taken as signed.
bool in_range(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  if (static_cast<std::int64_t>(offset) < 0 || offset > size) return false;
  return length <= size - offset;
}

const ipc::Buffer* first_usable(const std::vector<ipc::Buffer>& primary, const std::vector<ipc::Buffer>& fallback) {
  if (!primary.empty() && primary[0].address != 0) return &primary[0];
  if (!fallback.empty()) return &fallback[0];
  return nullptr;
}

// Write copies the guest's A (else X) buffer into the data, Read the data
// into the B (else C) buffer; each buffer's whole size is the length.
std::uint32_t storage_copy(const StorageData& data, ipc::Request& request, bool write) {
  const std::uint64_t offset = request.u64(0);
  const ipc::Buffer* buffer =
      write ? first_usable(request.a_buffers, request.x_buffers) : first_usable(request.b_buffers, request.c_buffers);
  const std::uint64_t length = buffer ? buffer->size : 0;
  const std::uint64_t size = data ? data->size() : 0;
  if (!in_range(offset, length, size)) return kResultStorageRange;
  if (length == 0 || buffer->address == 0 || size == 0) return 0;
  auto* guest = reinterpret_cast<std::uint8_t*>(buffer->address);
  if (write)
    std::memcpy(data->data() + offset, guest, length);
  else
    std::memcpy(guest, data->data() + offset, length);
  return 0;
}

// The size field, when the input data holds it; refuses sizes above 256 MiB.
bool storage_size(const ipc::Request& request, std::size_t at, std::uint64_t& size) {
  size = request.size >= at + 8 ? request.u64(at) : 0;
  return size <= kMaxStorageSize;
}

}  // namespace

AmStorage::AmStorage(StorageData bytes) : ipc::Service("IStorage"), data(std::move(bytes)) {
  add_command(0, "Open", [this](ipc::Request&, ipc::Response& response) -> std::uint32_t {
    response.objects.push_back(make_accessor(data));
    return 0;
  });
}

AmStorage::~AmStorage() = default;

std::shared_ptr<AmStorage> make_am_storage(StorageData data) {
  if (!data) data = std::make_shared<std::vector<std::uint8_t>>();
  return std::make_shared<AmStorage>(std::move(data));
}

StorageData copy_storage_data(const StorageData& data) {
  return data ? std::make_shared<std::vector<std::uint8_t>>(*data) : std::make_shared<std::vector<std::uint8_t>>();
}

std::shared_ptr<ipc::Service> make_accessor(StorageData data) {
  return ipc::make_service("IStorageAccessor", [data](ipc::Service& s) {
    s.add_command(0, "GetSize", [data](ipc::Request&, ipc::Response& response) -> std::uint32_t {
      response.push_u64(data ? data->size() : 0);
      return 0;
    });
    s.add_command(10, "Write", [data](ipc::Request& request, ipc::Response&) { return storage_copy(data, request, true); });
    s.add_command(11, "Read", [data](ipc::Request& request, ipc::Response&) { return storage_copy(data, request, false); });
  });
}

StorageData storage_from_transfer_memory(const ipc::Request& request, std::uint64_t size) {
  auto data = std::make_shared<std::vector<std::uint8_t>>(size, 0);
  if (request.copy_handles.empty() || size == 0) return data;
  auto memory = kernel::get_object_as<kernel::KTransferMemory>(request.copy_handles[0]);
  if (!memory || memory->address == 0 || memory->size < size) return data;
  if (!mem::range_mapped(memory->address, size)) return data;
  std::memcpy(data->data(), reinterpret_cast<const void*>(memory->address), size);
  return data;
}

StorageData pushed_storage(const ipc::Request& request) {
  if (request.objects.empty()) return nullptr;
  auto storage = std::dynamic_pointer_cast<AmStorage>(request.objects[0]);
  if (!storage || !storage->data) return nullptr;
  return copy_storage_data(storage->data);
}

void add_storage_creators(ipc::Service& creator) {
  creator.add_command(10, "CreateStorage", [](ipc::Request& request, ipc::Response& response) -> std::uint32_t {
    std::uint64_t size = 0;
    if (!storage_size(request, 0, size)) return kResultStorageTooLarge;
    response.objects.push_back(make_am_storage(std::make_shared<std::vector<std::uint8_t>>(size, 0)));
    return 0;
  });
  creator.add_command(11, "CreateTransferMemoryStorage",
                      [](ipc::Request& request, ipc::Response& response) -> std::uint32_t {
                        std::uint64_t size = 0;
                        if (!storage_size(request, 8, size)) return kResultStorageTooLarge;
                        response.objects.push_back(make_am_storage(storage_from_transfer_memory(request, size)));
                        return 0;
                      });
  creator.add_command(12, "CreateHandleStorage", [](ipc::Request& request, ipc::Response& response) -> std::uint32_t {
    std::uint64_t size = 0;
    if (!storage_size(request, 0, size)) return kResultStorageTooLarge;
    response.objects.push_back(make_am_storage(storage_from_transfer_memory(request, size)));
    return 0;
  });
}

}  // namespace vexa::services
