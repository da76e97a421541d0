#include "loader/lz4_block.h"

#include <gtest/gtest.h>

#include <random>

#include "exefs_builder.h"

using vexa::loader::lz4_decode_block;

TEST(Lz4Block, DecodesWhatLiblz4Writes) {
  std::mt19937 rng(7);
  for (std::size_t size : {0u, 1u, 15u, 16u, 300u, 70000u}) {
    std::vector<std::uint8_t> in(size);
    for (std::size_t i = 0; i < size; ++i) in[i] = (i % 97 < 60) ? static_cast<std::uint8_t>(i % 5) : rng() & 0xFF;
    const auto packed = exefs::lz4_compress(in.data(), in.size());
    std::vector<std::uint8_t> out(size + 1, 0xEE);
    ASSERT_TRUE(lz4_decode_block(packed.data(), packed.size(), out.data(), size)) << size;
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin())) << size;
    EXPECT_EQ(out[size], 0xEE) << "wrote past the segment";
    // One byte short of the stream, or one byte too much expected, is corrupt.
    if (size > 0) {
      EXPECT_FALSE(lz4_decode_block(packed.data(), packed.size() - 1, out.data(), size)) << size;
    }
    EXPECT_FALSE(lz4_decode_block(packed.data(), packed.size(), out.data(), size + 1)) << size;
  }
}

TEST(Lz4Block, AcceptsStreamsEndingAfterAMatchWithOverlap) {
  // 'a', then a match of 8 at distance 1 (overlapping its own output).
  const std::uint8_t stream[] = {0x14, 'a', 0x01, 0x00};
  std::uint8_t out[9];
  ASSERT_TRUE(lz4_decode_block(stream, sizeof stream, out, sizeof out));
  for (std::uint8_t c : out) EXPECT_EQ(c, 'a');
}

TEST(Lz4Block, RefusesEveryMalformedStep) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> stream;
    std::size_t out_size;
  };
  const Case cases[] = {
      {"literal run past the input", {0x30, 'a', 'b'}, 3},
      {"literal run past the output", {0x30, 'a', 'b', 'c'}, 2},
      {"length byte past the input", {0xF0}, 20},
      {"one byte left for the offset", {0x10, 'a', 0x01}, 5},
      {"match offset 0", {0x10, 'a', 0x00, 0x00}, 5},
      {"match offset beyond the output", {0x10, 'a', 0x02, 0x00}, 5},
      {"match past the output", {0x10, 'a', 0x01, 0x00}, 4},
      {"match length byte past the input", {0x1F, 'a', 0x01, 0x00}, 40},
      {"output short when the input ends", {0x10, 'a'}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(c.out_size + 16);
    EXPECT_FALSE(lz4_decode_block(c.stream.data(), c.stream.size(), out.data(), c.out_size)) << c.what;
  }
}
