#pragma once
// A guest-visible open file. The one implementation is a host file handle;
// buffers are guest addresses, which the host reaches directly.

#include <cstdint>
#include <memory>

namespace vexa::services::fs {

// The guest's open mode bits.
inline constexpr std::uint32_t kOpenRead = 1;
inline constexpr std::uint32_t kOpenWrite = 2;
inline constexpr std::uint32_t kOpenAppend = 4;

class VFile {
 public:
  virtual ~VFile() = default;
  virtual std::uint32_t Read(std::int64_t offset, void* buffer, std::uint64_t size, std::uint64_t& read) = 0;
  virtual std::uint32_t Write(std::int64_t offset, const void* buffer, std::uint64_t size) = 0;
  virtual std::uint32_t Flush() = 0;
  virtual std::uint32_t SetSize(std::int64_t size) = 0;
  virtual std::uint32_t GetSize(std::uint64_t& size) = 0;
};

// Takes ownership of `fd` (closed with the file).
std::shared_ptr<VFile> make_host_file(int fd, std::uint32_t mode);

}  // namespace vexa::services::fs
