#include "common/cityhash.h"

#include <cstring>
#include <utility>

namespace Common {
namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

constexpr u64 k0 = 0xc3a5c85c97cb3127ULL;
constexpr u64 k1 = 0xb492b66fbe98f273ULL;
constexpr u64 k2 = 0x9ae16a3b2f90404fULL;
constexpr u64 kMul = 0x9ddfea08eb382d69ULL;

u64 Fetch64(const char* p) {
    u64 result;
    std::memcpy(&result, p, sizeof(result));
    return result; // little-endian host
}

u32 Fetch32(const char* p) {
    u32 result;
    std::memcpy(&result, p, sizeof(result));
    return result;
}

u64 Rotate(u64 val, int shift) {
    return shift == 0 ? val : ((val >> shift) | (val << (64 - shift)));
}

u64 ShiftMix(u64 val) {
    return val ^ (val >> 47);
}

u64 HashLen16(u64 u, u64 v, u64 mul) {
    u64 a = (u ^ v) * mul;
    a ^= (a >> 47);
    u64 b = (v ^ a) * mul;
    b ^= (b >> 47);
    b *= mul;
    return b;
}

u64 HashLen16(u64 u, u64 v) {
    return HashLen16(u, v, kMul);
}

u64 HashLen0to16(const char* s, std::size_t len) {
    if (len >= 8) {
        const u64 mul = k2 + len * 2;
        const u64 a = Fetch64(s) + k2;
        const u64 b = Fetch64(s + len - 8);
        const u64 c = Rotate(b, 37) * mul + a;
        const u64 d = (Rotate(a, 25) + b) * mul;
        return HashLen16(c, d, mul);
    }
    if (len >= 4) {
        const u64 mul = k2 + len * 2;
        const u64 a = Fetch32(s);
        return HashLen16(len + (a << 3), Fetch32(s + len - 4), mul);
    }
    if (len > 0) {
        const auto a = static_cast<std::uint8_t>(s[0]);
        const auto b = static_cast<std::uint8_t>(s[len >> 1]);
        const auto c = static_cast<std::uint8_t>(s[len - 1]);
        const u32 y = static_cast<u32>(a) + (static_cast<u32>(b) << 8);
        const u32 z = static_cast<u32>(len) + (static_cast<u32>(c) << 2);
        return ShiftMix(y * k2 ^ z * k0) * k2;
    }
    return k2;
}

u64 HashLen17to32(const char* s, std::size_t len) {
    const u64 mul = k2 + len * 2;
    const u64 a = Fetch64(s) * k1;
    const u64 b = Fetch64(s + 8);
    const u64 c = Fetch64(s + len - 8) * mul;
    const u64 d = Fetch64(s + len - 16) * k2;
    return HashLen16(Rotate(a + b, 43) + Rotate(c, 30) + d, a + Rotate(b + k2, 18) + c, mul);
}

std::pair<u64, u64> WeakHashLen32WithSeeds(u64 w, u64 x, u64 y, u64 z, u64 a, u64 b) {
    a += w;
    b = Rotate(b + a + z, 21);
    const u64 c = a;
    a += x;
    a += y;
    b += Rotate(a, 44);
    return {a + z, b + c};
}

std::pair<u64, u64> WeakHashLen32WithSeeds(const char* s, u64 a, u64 b) {
    return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16), Fetch64(s + 24), a,
                                  b);
}

u64 HashLen33to64(const char* s, std::size_t len) {
    const u64 mul = k2 + len * 2;
    u64 a = Fetch64(s) * k2;
    u64 b = Fetch64(s + 8);
    const u64 c = Fetch64(s + len - 24);
    const u64 d = Fetch64(s + len - 32);
    const u64 e = Fetch64(s + 16) * k2;
    const u64 f = Fetch64(s + 24) * 9;
    const u64 g = Fetch64(s + len - 8);
    const u64 h = Fetch64(s + len - 16) * mul;
    const u64 u = Rotate(a + g, 43) + (Rotate(b, 30) + c) * 9;
    const u64 v = ((a + g) ^ d) + f + 1;
    const u64 w = __builtin_bswap64((u + v) * mul) + h;
    const u64 x = Rotate(e + f, 42) + c;
    const u64 y = (__builtin_bswap64((v + w) * mul) + g) * mul;
    const u64 z = e + f + c;
    a = __builtin_bswap64((x + z) * mul + y) + b;
    b = ShiftMix((z + a) * mul + d + h) * mul;
    return b + x;
}

u128 CityMurmur(const char* s, std::size_t len, u128 seed) {
    u64 a = seed[0];
    u64 b = seed[1];
    u64 c = 0;
    u64 d = 0;
    if (len <= 16) {
        a = ShiftMix(a * k1) * k1;
        c = b * k1 + HashLen0to16(s, len);
        d = ShiftMix(a + (len >= 8 ? Fetch64(s) : c));
    } else {
        c = HashLen16(Fetch64(s + len - 8) + k1, a);
        d = HashLen16(b + len, c + Fetch64(s + len - 16));
        a += d;
        // Steps of 16 bytes while more than 16 remain past the start.
        std::ptrdiff_t l = static_cast<std::ptrdiff_t>(len) - 16;
        do {
            a ^= ShiftMix(Fetch64(s) * k1) * k1;
            a *= k1;
            b ^= a;
            c ^= ShiftMix(Fetch64(s + 8) * k1) * k1;
            c *= k1;
            d ^= c;
            s += 16;
            l -= 16;
        } while (l > 0);
    }
    a = HashLen16(a, c);
    b = HashLen16(d, b);
    return {a ^ b, HashLen16(b, a)};
}

} // namespace

std::uint64_t CityHash64(const char* s, std::size_t len) {
    if (len <= 32) {
        if (len <= 16) {
            return HashLen0to16(s, len);
        }
        return HashLen17to32(s, len);
    }
    if (len <= 64) {
        return HashLen33to64(s, len);
    }

    // The end is hashed first; the loop then keeps 56 bytes of state.
    u64 x = Fetch64(s + len - 40);
    u64 y = Fetch64(s + len - 16) + Fetch64(s + len - 56);
    u64 z = HashLen16(Fetch64(s + len - 48) + len, Fetch64(s + len - 24));
    auto v = WeakHashLen32WithSeeds(s + len - 64, len, z);
    auto w = WeakHashLen32WithSeeds(s + len - 32, y + k1, x);
    x = x * k1 + Fetch64(s);

    len = (len - 1) & ~static_cast<std::size_t>(63);
    do {
        x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * k1;
        y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
        x ^= w.second;
        y += v.first + Fetch64(s + 40);
        z = Rotate(z + w.first, 33) * k1;
        v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
        w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
        std::swap(z, x);
        s += 64;
        len -= 64;
    } while (len != 0);
    return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z,
                     HashLen16(v.second, w.second) + x);
}

std::uint64_t CityHash64WithSeed(const char* s, std::size_t len, std::uint64_t seed) {
    return CityHash64WithSeeds(s, len, k2, seed);
}

std::uint64_t CityHash64WithSeeds(const char* s, std::size_t len, std::uint64_t seed0,
                                  std::uint64_t seed1) {
    return HashLen16(CityHash64(s, len) - seed0, seed1);
}

u128 CityHash128WithSeed(const char* s, std::size_t len, u128 seed) {
    if (len < 128) {
        return CityMurmur(s, len, seed);
    }

    std::pair<u64, u64> v;
    std::pair<u64, u64> w;
    u64 x = seed[0];
    u64 y = seed[1];
    u64 z = len * k1;
    v.first = Rotate(y ^ k1, 49) * k1 + Fetch64(s);
    v.second = Rotate(v.first, 42) * k1 + Fetch64(s + 8);
    w.first = Rotate(y + z, 35) * k1 + x;
    w.second = Rotate(x + Fetch64(s + 88), 53) * k1;

    const auto round = [&] {
        x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * k1;
        y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
        x ^= w.second;
        y += v.first + Fetch64(s + 40);
        z = Rotate(z + w.first, 33) * k1;
        v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
        w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
        std::swap(z, x);
        s += 64;
    };
    do {
        round();
        round();
        len -= 128;
    } while (len >= 128);
    x += Rotate(v.first + z, 49) * k0;
    y = y * k0 + Rotate(w.second, 37);
    z = z * k0 + Rotate(w.first, 27);
    w.first *= 9;
    v.first *= k0;
    // Up to four 32-byte chunks taken from the end.
    for (std::size_t tail_done = 0; tail_done < len;) {
        tail_done += 32;
        y = Rotate(x + y, 42) * k0 + v.second;
        w.first += Fetch64(s + len - tail_done + 16);
        x = x * k0 + w.first;
        z += w.second + Fetch64(s + len - tail_done);
        w.second += v.first;
        v = WeakHashLen32WithSeeds(s + len - tail_done, v.first + z, v.second);
        v.first *= k0;
    }
    x = HashLen16(x, v.first);
    y = HashLen16(y + z, w.first);
    return {HashLen16(x + v.second, w.second) + y, HashLen16(x + w.second, y + v.second)};
}

u128 CityHash128(const char* s, std::size_t len) {
    if (len >= 16) {
        return CityHash128WithSeed(s + 16, len - 16, {Fetch64(s), Fetch64(s + 8) + k0});
    }
    return CityHash128WithSeed(s, len, {k0, k1});
}

} // namespace Common
