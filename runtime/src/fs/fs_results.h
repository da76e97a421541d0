#pragma once
// The console's file-system result codes (module 2) that the guest sees.

#include <cstdint>

namespace vexa::services::fs {

inline constexpr std::uint32_t kResultPathNotFound = 0x202;
inline constexpr std::uint32_t kResultPathExists = 0x402;
inline constexpr std::uint32_t kResultDirectoryNotEmpty = 0x1002;
inline constexpr std::uint32_t kResultHostFailure = 0x3E802;
inline constexpr std::uint32_t kResultNotFound = 0x7D402;
inline constexpr std::uint32_t kResultSdCardAbsent = 0xFA202;
inline constexpr std::uint32_t kResultOutOfRange = 0x177A02;
inline constexpr std::uint32_t kResultInvalidPath = 0x2EE202;
inline constexpr std::uint32_t kResultPathTooLong = 0x2EE602;
inline constexpr std::uint32_t kResultWritePastEnd = 0x307202;
inline constexpr std::uint32_t kResultNotReadable = 0x307402;
inline constexpr std::uint32_t kResultNotWritable = 0x307602;
inline constexpr std::uint32_t kResultReadOnly = 0x313802;

}  // namespace vexa::services::fs
