#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zstd.h>

#include "common/zstd_compression.h"
#include "common_test_support.h"

extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes RandomBytes(std::size_t size, std::uint64_t seed) {
    Bytes data(size);
    for (auto& byte : data) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        byte = static_cast<std::uint8_t>(seed >> 56);
    }
    return data;
}

Bytes TextBytes(std::size_t size) {
    const std::string phrase = "the quick brown fox jumps over the lazy renderer ";
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(phrase[i % phrase.size()]);
    }
    return data;
}

// Decodes a frame with the zstd command line tool; nullopt when it refuses.
std::optional<Bytes> DecodeWithTool(const Bytes& frame) {
    common_test::TempDir dir;
    const auto in = dir.path() / "in.zst";
    const auto out = dir.path() / "out.bin";
    common_test::WriteFile(in, std::string(frame.begin(), frame.end()));
    std::vector<std::string> args{"zstd", "-q", "-d", "-f", "-o", out.string(), in.string()};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "zstd", nullptr, nullptr, argv.data(), environ) != 0) {
        ADD_FAILURE() << "the zstd command is missing";
        return std::nullopt;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    const std::string text = common_test::ReadFile(out);
    return Bytes(text.begin(), text.end());
}

TEST(Zstd, FramesDecodeWithTheToolAndRecordTheirSize) {
    const std::vector<Bytes> inputs{Bytes{}, Bytes{42}, TextBytes(100000), RandomBytes(70000, 5)};
    for (const auto& input : inputs) {
        for (const int level : {-5, 0, 1, 3, 19, 30}) {
            SCOPED_TRACE(testing::Message() << "size " << input.size() << " level " << level);
            const Bytes frame = Common::CompressZstd(input.data(), input.size(), level);
            ASSERT_FALSE(frame.empty());
            EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), input.size());
            const auto decoded = DecodeWithTool(frame);
            ASSERT_TRUE(decoded.has_value());
            EXPECT_EQ(*decoded, input);
            EXPECT_EQ(Common::DecompressZstd(frame), input);
        }
    }
}

TEST(Zstd, LevelsAreClampedToOneAndTheMaximum) {
    const Bytes input = TextBytes(300000);
    const auto at = [&](int level) { return Common::CompressZstd(input.data(), input.size(), level); };
    EXPECT_EQ(at(0), at(1));
    EXPECT_EQ(at(-5), at(1));
    EXPECT_EQ(at(30), at(22));
    EXPECT_EQ(at(3), Common::CompressZstdDefault(input.data(), input.size()));
    EXPECT_NE(at(1), at(19));
}

TEST(Zstd, EmptyInputIsACompleteFrame) {
    const Bytes frame = Common::CompressZstdDefault(nullptr, 0);
    EXPECT_FALSE(frame.empty());
    EXPECT_LT(frame.size(), 16u);
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), 0u);
    EXPECT_TRUE(Common::DecompressZstd(frame).empty());
}

TEST(Zstd, DamagedInputsDecompressToNothing) {
    const Bytes input = TextBytes(5000);
    const Bytes frame = Common::CompressZstdDefault(input.data(), input.size());

    // Same data, frame header without the content size.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    Bytes unsized(ZSTD_compressBound(input.size()));
    const auto unsized_size =
        ZSTD_compress2(cctx, unsized.data(), unsized.size(), input.data(), input.size());
    ZSTD_freeCCtx(cctx);
    ASSERT_FALSE(ZSTD_isError(unsized_size));
    unsized.resize(unsized_size);
    ASSERT_EQ(ZSTD_getFrameContentSize(unsized.data(), unsized.size()),
              ZSTD_CONTENTSIZE_UNKNOWN);

    const Bytes truncated(frame.begin(), frame.end() - 3);
    const Bytes header_only(frame.begin(), frame.begin() + 6);
    // A header that claims 1 TiB over one empty block: must fail without trying to allocate it.
    const Bytes lying{0x28, 0xB5, 0x2F, 0xFD, 0xE0, 0, 0, 0, 0, 0, 1, 0, 0, 0x01, 0x00, 0x00};

    for (const Bytes* damaged : std::vector<const Bytes*>{&unsized, &truncated, &header_only, &lying}) {
        EXPECT_TRUE(Common::DecompressZstd(*damaged).empty());
    }
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        EXPECT_TRUE(Common::DecompressZstd(RandomBytes(64 + seed * 13, seed)).empty());
    }
}

TEST(Zstd, DecompressIntoNeedsRoomForEveryByte) {
    const Bytes input = RandomBytes(4096, 9);
    const Bytes frame = Common::CompressZstdDefault(input.data(), input.size());
    Bytes exact(input.size());
    EXPECT_EQ(Common::DecompressZstdInto(frame, exact), input.size());
    EXPECT_EQ(exact, input);
    Bytes short_by_one(input.size() - 1);
    EXPECT_EQ(Common::DecompressZstdInto(frame, short_by_one), 0u);
    const Bytes truncated(frame.begin(), frame.end() - 1);
    EXPECT_EQ(Common::DecompressZstdInto(truncated, exact), 0u);
}

} // namespace
