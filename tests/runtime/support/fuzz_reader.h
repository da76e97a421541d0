#pragma once
// For fuzz targets: reads fields from the input in order; zeros once it
// runs out.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vexa::testing {
struct FuzzReader {
  const std::uint8_t* data;
  std::size_t size;
  template <class T>
  T take() {
    T v{};
    const std::size_t n = std::min(sizeof v, size);
    std::memcpy(&v, data, n);
    data += n;
    size -= n;
    return v;
  }
};
}  // namespace vexa::testing
