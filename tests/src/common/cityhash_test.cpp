#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <absl/hash/internal/city.h>
#include <gtest/gtest.h>

#include "common/cityhash.h"

// FarmHash's farmhashcc variant is CityHash 1.1's 128-bit hash; its header
// does not declare these, the library exports them.
namespace farmhashcc {
std::pair<std::uint64_t, std::uint64_t> Fingerprint128(const char* s, std::size_t len);
std::pair<std::uint64_t, std::uint64_t> CityHash128WithSeed(
    const char* s, std::size_t len, std::pair<std::uint64_t, std::uint64_t> seed);
} // namespace farmhashcc
// Shares CityHash 1.1's code up to 32 bytes: a second witness for the short paths.
namespace farmhashna {
std::uint64_t Hash64(const char* s, std::size_t len);
}

namespace {

constexpr std::uint64_t k2 = 0x9ae16a3b2f90404fULL;

std::vector<char> FixedBuffer(std::size_t size) {
    std::vector<char> data(size);
    std::uint64_t state = 0x243f6a8885a308d3ULL;
    for (auto& byte : data) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        byte = static_cast<char>(state >> 56);
    }
    return data;
}

TEST(CityHash, EmptyInputIsK2) {
    EXPECT_EQ(Common::CityHash64(nullptr, 0), 0x9ae16a3b2f90404fULL);
    EXPECT_EQ(absl::hash_internal::CityHash64("", 0), 0x9ae16a3b2f90404fULL);
}

// Every length 0..300, at an aligned and an unaligned start, covers every
// path: 0-16, 17-32, 33-64, the 64-byte loop, the 128-bit Murmur path and the
// 128-byte loop with one to four 32-byte tails.
TEST(CityHash, MatchesIndependentImplementationsForEveryLength) {
    const auto buffer = FixedBuffer(512);
    for (const std::size_t offset : {0u, 3u}) {
        const char* data = buffer.data() + offset;
        for (std::size_t len = 0; len <= 300; ++len) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << len);
            EXPECT_EQ(Common::CityHash64(data, len), absl::hash_internal::CityHash64(data, len));
            if (len <= 32) {
                EXPECT_EQ(Common::CityHash64(data, len), farmhashna::Hash64(data, len));
            }
            EXPECT_EQ(Common::CityHash64WithSeed(data, len, 0x1234567890abcdefULL),
                      absl::hash_internal::CityHash64WithSeed(data, len, 0x1234567890abcdefULL));
            EXPECT_EQ(Common::CityHash64WithSeeds(data, len, 7, 0xfedcba9876543210ULL),
                      absl::hash_internal::CityHash64WithSeeds(data, len, 7,
                                                               0xfedcba9876543210ULL));

            const auto ours = Common::CityHash128(data, len);
            const auto reference = farmhashcc::Fingerprint128(data, len);
            EXPECT_EQ(ours[0], reference.first);
            EXPECT_EQ(ours[1], reference.second);

            const Common::u128 seed{0x0123456789abcdefULL, 0x0f1e2d3c4b5a6978ULL};
            const auto seeded = Common::CityHash128WithSeed(data, len, seed);
            const auto seeded_reference =
                farmhashcc::CityHash128WithSeed(data, len, {seed[0], seed[1]});
            EXPECT_EQ(seeded[0], seeded_reference.first);
            EXPECT_EQ(seeded[1], seeded_reference.second);
        }
    }
}

TEST(CityHash, LongInputsMatch) {
    const auto buffer = FixedBuffer(4096 + 64);
    for (const std::size_t len : {511u, 1000u, 1024u, 4095u, 4096u + 33u}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(Common::CityHash64(buffer.data(), len),
                  absl::hash_internal::CityHash64(buffer.data(), len));
        const auto ours = Common::CityHash128(buffer.data(), len);
        const auto reference = farmhashcc::Fingerprint128(buffer.data(), len);
        EXPECT_EQ(ours[0], reference.first);
        EXPECT_EQ(ours[1], reference.second);
    }
}

TEST(CityHash, SeededVariantsAreDefinedThroughEachOther) {
    const auto buffer = FixedBuffer(100);
    for (const std::size_t len : {0u, 5u, 40u, 100u}) {
        EXPECT_EQ(Common::CityHash64WithSeed(buffer.data(), len, 99),
                  Common::CityHash64WithSeeds(buffer.data(), len, k2, 99));
    }
    // 16 bytes and up: the seed comes from the first 16 bytes, the rest is hashed.
    const auto whole = Common::CityHash128(buffer.data(), 16);
    std::uint64_t w0, w1;
    std::memcpy(&w0, buffer.data(), 8);
    std::memcpy(&w1, buffer.data() + 8, 8);
    EXPECT_EQ(whole, Common::CityHash128WithSeed(buffer.data() + 16, 0,
                                                 {w0, w1 + 0xc3a5c85c97cb3127ULL}));
    EXPECT_EQ(Common::CityHash128(buffer.data(), 15),
              Common::CityHash128WithSeed(buffer.data(), 15,
                                          {0xc3a5c85c97cb3127ULL, 0xb492b66fbe98f273ULL}));
}

} // namespace
