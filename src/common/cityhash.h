#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Common {

// Low word first, as the first member of the published algorithm's pair.
using u128 = std::array<std::uint64_t, 2>;

// CityHash version 1.1. The values end up in cache files: they must never change.
std::uint64_t CityHash64(const char* s, std::size_t len);
std::uint64_t CityHash64WithSeed(const char* s, std::size_t len, std::uint64_t seed);
std::uint64_t CityHash64WithSeeds(const char* s, std::size_t len, std::uint64_t seed0,
                                  std::uint64_t seed1);
u128 CityHash128(const char* s, std::size_t len);
u128 CityHash128WithSeed(const char* s, std::size_t len, u128 seed);

} // namespace Common
