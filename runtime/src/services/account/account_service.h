#pragma once
// The account services "acc:u0" and "acc:u1": the one host user, its profile
// and the offline answers of its online parts.

#include <cstdint>
#include <memory>
#include <vector>

#include "ipc/service.h"

namespace vexa::services {

struct Uid {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  bool operator==(const Uid&) const = default;
};

inline constexpr std::uint32_t kResultNoUser = 0x287C;
inline constexpr std::uint32_t kResultUnknownUser = 0xC87C;
inline constexpr std::uint32_t kResultThumbnail = 0x407C;
inline constexpr std::uint32_t kResultNoTokenCache = 0x1907C;
inline constexpr std::uint32_t kResultNotConnected = 0x2586E;

Uid host_user();

std::shared_ptr<ipc::Service> make_profile(Uid uid);
std::shared_ptr<ipc::Service> make_manager(Uid uid);
std::shared_ptr<ipc::Service> make_async_context();

}  // namespace vexa::services
