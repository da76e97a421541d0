// The codec decoders as the game reaches them: installation by console
// model and settings, the 71 bound names, and the bound functions called
// with a guest context over guest memory.

#include <dav1d/dav1d.h>
#include <gtest/gtest.h>
#include <vpx/vpx_codec.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "abi/dispatch.h"
#include "config/log.h"
#include "config/settings.h"
#include "kernel/address_space.h"
#include "kernel/media_signals.h"
#include "loader/linker.h"
#include "media/codec_decoder.h"
#include "media/codec_hooks.h"
#include "media/codec_state.h"
#include "media/image_pool.h"
#include "media/media_hooks.h"
#include "media/movie_stats.h"
#include "media_guest_memory.h"
#include "media_test_support.h"
#include "runtime/support/command_output.h"
#include "runtime/support/console_model.h"
#include "runtime/support/log_capture.h"
#include "title/game_profile.h"

namespace vexa::media {
namespace {

const char* const kSignatures[] = {
    "nn::codec::MakeDecodeImagePreference(unsigned short, unsigned short, nn::codec::VideoDecoderOutputFormat, nn::codec::CodecMode)",
    "nn::codec::MakeDecodeImagePreference(unsigned short, unsigned short, nn::codec::VideoDecoderOutputFormat, nn::codec::ImageTilingMode)",
    "nn::codec::sdk::MakeDecodeImagePreferenceForCompat(unsigned short, unsigned short, nn::codec::VideoDecoderOutputFormat, nn::codec::CodecMode)",
    "nn::codec::CalculateDecoderImagePoolBuffer(unsigned long*, unsigned long*, nn::codec::VideoDecoderImagePreference const&, unsigned int)",
    "nn::codec::InitializeDecoderImagePool(nn::codec::VideoDecoderImagePoolType*, void*, unsigned long, nn::codec::VideoDecoderImagePreference const&, unsigned int, nn::codec::CodecMode)",
    "nn::codec::InitializeDecoderImagePool(nn::codec::VideoDecoderImagePoolType*, void*, unsigned long, nn::codec::VideoDecoderImagePreference const&, unsigned int)",
    "nn::codec::FinalizeDecoderImagePool(nn::codec::VideoDecoderImagePoolType*)",
    "nn::codec::ReadDecoderOutputImageNv12(nn::codec::VideoDecoderImagePoolType const*, unsigned int, unsigned short, unsigned short, unsigned short, unsigned short, void*, unsigned long, unsigned long, void*, unsigned long, unsigned long)",
    "nn::codec::ReadDecoderOutputImageRgba(nn::codec::VideoDecoderImagePoolType const*, unsigned int, unsigned short, unsigned short, unsigned short, unsigned short, void*, unsigned long, unsigned long)",
    "nn::codec::ReadDecoderOutputImageRgbaHdr(nn::codec::VideoDecoderImagePoolType const*, unsigned int, unsigned short, unsigned short, unsigned short, unsigned short, void*, unsigned long, unsigned long)",
    "nn::codec::GetDecoderImagePoolNativeImageHandle(nn::codec::VideoDecoderImagePoolType const*, unsigned int)",
    "nn::codec::CalculateVp9DecoderWorkBuffer(unsigned long*, unsigned long*, unsigned long, unsigned short, unsigned short)",
    "nn::codec::InitializeVp9Decoder(nn::codec::Vp9DecoderType*, void*, unsigned long, unsigned long, unsigned short, unsigned short, unsigned int, nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat)",
    "nn::codec::InitializeVp9Decoder(nn::codec::Vp9DecoderType*, unsigned long, unsigned short, unsigned short, unsigned int, nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat)",
    "nn::codec::InitializeVp9Decoder(nn::codec::Vp9DecoderType*, unsigned long, unsigned long, unsigned short, unsigned short, unsigned int, nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat)",
    "nn::codec::FinalizeVp9Decoder(nn::codec::Vp9DecoderType*)",
    "nn::codec::RegisterVp9DecoderBuffer(nn::codec::Vp9DecoderType*, unsigned int, nn::codec::VideoDecoderImagePoolType*, unsigned int)",
    "nn::codec::StartVp9Decoder(nn::codec::Vp9DecoderType*)",
    "nn::codec::StopVp9Decoder(nn::codec::Vp9DecoderType*)",
    "nn::codec::FlushVp9Decoder(nn::codec::Vp9DecoderType*)",
    "nn::codec::GetVp9DecoderSubmissionReadyEvent(nn::os::SystemEventType**, nn::codec::Vp9DecoderType*)",
    "nn::codec::SubmitVp9DecoderInputBuffer(unsigned long*, nn::codec::Vp9DecoderType*, void const*, unsigned long, nn::TimeSpan, bool)",
    "nn::codec::AcquireVp9DecoderOutputBuffer(unsigned int*, nn::gs::NativeSyncHandle*, nn::codec::Vp9DecoderType*)",
    "nn::codec::ReleaseVp9DecoderOutputBuffer(nn::codec::Vp9DecoderType*, unsigned int, nn::gs::NativeSyncHandle)",
    "nn::codec::GetVp9DecoderOutputBufferProperties(unsigned short*, unsigned short*, unsigned short*, unsigned short*, nn::TimeSpan*, bool*, nn::codec::Vp9DecoderType*, unsigned int)",
    "nn::codec::GetVp9DecoderOutputBufferProperties(unsigned short*, unsigned short*, unsigned short*, unsigned short*, nn::movie::ColorSpace*, nn::TimeSpan*, bool*, nn::codec::Vp9DecoderType*, unsigned int)",
    "nn::codec::CalculateVp8DecoderWorkBuffer(unsigned long*, unsigned long*, unsigned long, unsigned short, unsigned short)",
    "nn::codec::InitializeVp8Decoder(nn::codec::Vp8DecoderType*, void*, unsigned long, unsigned long, unsigned short, unsigned short, unsigned int, nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat)",
    "nn::codec::InitializeVp8Decoder(nn::codec::Vp8DecoderType*, unsigned long, unsigned short, unsigned short, unsigned int, nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat)",
    "nn::codec::InitializeVp8Decoder(nn::codec::Vp8DecoderType*, unsigned long, unsigned long, unsigned short, unsigned short, unsigned int, nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat)",
    "nn::codec::FinalizeVp8Decoder(nn::codec::Vp8DecoderType*)",
    "nn::codec::RegisterVp8DecoderBuffer(nn::codec::Vp8DecoderType*, unsigned int, nn::codec::VideoDecoderImagePoolType*, unsigned int)",
    "nn::codec::StartVp8Decoder(nn::codec::Vp8DecoderType*)",
    "nn::codec::StopVp8Decoder(nn::codec::Vp8DecoderType*)",
    "nn::codec::FlushVp8Decoder(nn::codec::Vp8DecoderType*)",
    "nn::codec::GetVp8DecoderSubmissionReadyEvent(nn::os::SystemEventType**, nn::codec::Vp8DecoderType*)",
    "nn::codec::SubmitVp8DecoderInputBuffer(unsigned long*, nn::codec::Vp8DecoderType*, void const*, unsigned long, nn::TimeSpan, bool)",
    "nn::codec::AcquireVp8DecoderOutputBuffer(unsigned int*, nn::gs::NativeSyncHandle*, nn::codec::Vp8DecoderType*)",
    "nn::codec::ReleaseVp8DecoderOutputBuffer(nn::codec::Vp8DecoderType*, unsigned int, nn::gs::NativeSyncHandle)",
    "nn::codec::GetVp8DecoderOutputBufferProperties(unsigned short*, unsigned short*, unsigned short*, unsigned short*, nn::TimeSpan*, bool*, nn::codec::Vp8DecoderType*, unsigned int)",
    "nn::codec::GetVp8DecoderOutputBufferProperties(unsigned short*, unsigned short*, unsigned short*, unsigned short*, nn::movie::ColorSpace*, nn::TimeSpan*, bool*, nn::codec::Vp8DecoderType*, unsigned int)",
    "nn::codec::InitializeVp9DecoderByTransferMemory(nn::codec::Vp9DecoderType*, void*, unsigned long, unsigned long, unsigned short, unsigned short, unsigned int, nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat, nn::codec::VideoDecoderOutputMode)",
    "nn::codec::InitializeVp9DecoderByRemoteMemory(nn::codec::Vp9DecoderType*, unsigned long, unsigned short, unsigned short, unsigned int, nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat, nn::codec::VideoDecoderOutputMode)",
    "nn::codec::GetVp9DecoderSubmissionReadyEvent(nn::codec::Vp9DecoderType*)",
    "nn::codec::InitializeVp8DecoderByTransferMemory(nn::codec::Vp8DecoderType*, void*, unsigned long, unsigned long, unsigned short, unsigned short, unsigned int, nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat, nn::codec::VideoDecoderOutputMode)",
    "nn::codec::InitializeVp8DecoderByRemoteMemory(nn::codec::Vp8DecoderType*, unsigned long, unsigned short, unsigned short, unsigned int, nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat, nn::codec::VideoDecoderOutputMode)",
    "nn::codec::GetVp8DecoderSubmissionReadyEvent(nn::codec::Vp8DecoderType*)",
    "nn::codec::InitializeAv1DecoderByTransferMemory(nn::codec::Av1DecoderType*, void*, unsigned long, unsigned long, unsigned short, unsigned short, unsigned int, nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat, nn::codec::VideoDecoderOutputMode)",
    "nn::codec::InitializeAv1DecoderByRemoteMemory(nn::codec::Av1DecoderType*, unsigned long, unsigned short, unsigned short, unsigned int, nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat, nn::codec::VideoDecoderOutputMode)",
    "nn::codec::FinalizeAv1Decoder(nn::codec::Av1DecoderType*)",
    "nn::codec::RegisterAv1DecoderBuffer(nn::codec::Av1DecoderType*, unsigned int, nn::codec::VideoDecoderImagePoolType*, unsigned int)",
    "nn::codec::StartAv1Decoder(nn::codec::Av1DecoderType*)",
    "nn::codec::StopAv1Decoder(nn::codec::Av1DecoderType*)",
    "nn::codec::FlushAv1Decoder(nn::codec::Av1DecoderType*)",
    "nn::codec::GetAv1DecoderSubmissionReadyEvent(nn::codec::Av1DecoderType*)",
    "nn::codec::SubmitAv1DecoderInputBuffer(nn::codec::Av1DecoderType*, void const*, unsigned long, nn::TimeSpan, bool)",
    "nn::codec::SubmitAv1DecoderInputBuffer(unsigned long*, nn::codec::Av1DecoderType*, void const*, unsigned long, nn::TimeSpan, bool)",
    "nn::codec::AcquireAv1DecoderOutputBuffer(unsigned int*, nn::gs::NativeSyncHandle*, nn::codec::Av1DecoderType*)",
    "nn::codec::ReleaseAv1DecoderOutputBuffer(nn::codec::Av1DecoderType*, unsigned int, nn::gs::NativeSyncHandle)",
    "nn::codec::GetAv1DecoderOutputBufferProperties(unsigned short*, unsigned short*, unsigned short*, unsigned short*, nn::TimeSpan*, bool*, nn::codec::Av1DecoderType*, unsigned int)",
    "nn::codec::InitializeH264Decoder(nn::codec::H264DecoderType*, void*, unsigned long, unsigned long, unsigned short, unsigned short, unsigned int, nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat, void const*, unsigned long)",
    "nn::codec::InitializeH264Decoder(nn::codec::H264DecoderType*, unsigned long, unsigned short, unsigned short, unsigned int, nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat, void const*, unsigned long)",
    "nn::codec::InitializeAv1Decoder(nn::codec::Av1DecoderType*, void*, unsigned long, unsigned long, unsigned short, unsigned short, unsigned int, nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat)",
    "nn::codec::InitializeAv1Decoder(nn::codec::Av1DecoderType*, unsigned long, unsigned short, unsigned short, unsigned int, nn::codec::VideoDecoderInputFormat, nn::codec::VideoDecoderOutputFormat)",
    "nn::syncpt::sdk::CreateSyncPointEvent(nn::syncpt::sdk::SyncPointEventType*)",
    "nn::syncpt::sdk::DestroySyncPointEvent(nn::syncpt::sdk::SyncPointEventType*)",
    "nn::syncpt::sdk::CancelSyncPointEvent(nn::syncpt::sdk::SyncPointEventType*)",
    "nn::syncpt::sdk::RequestSyncPointEvent(nn::syncpt::sdk::SyncPointEventType*, nn::syncpt::sdk::SyncPointHandle const&)",
    "nn::syncpt::sdk::InitializeMultiWaitHolder(nn::os::MultiWaitHolderType*, nn::syncpt::sdk::SyncPointEventType*)",
    "nn::syncpt::sdk::TryWaitSyncPointEvent(nn::syncpt::sdk::SyncPointEventType const*)",
    "nn::gs::TryWaitNativeSync(nn::gs::NativeSyncHandle const&)",
};

using testing::guest_block;
using testing::at;

// Calls the host function bound to the binding with this index (1-based, the
// binding order) with the given registers.
std::uint64_t call(int binding, GuestContext& ctx) {
  const char* name = codec_binding_name(static_cast<std::size_t>(binding - 1));
  EXPECT_NE(name, nullptr);
  auto fn = dispatch::hle_function(name);
  EXPECT_NE(fn, nullptr) << name;
  if (fn) fn(&ctx);
  return ctx.x[0];
}

GuestContext context(std::initializer_list<std::uint64_t> args) {
  GuestContext ctx{};
  int i = 0;
  for (std::uint64_t a : args) ctx.x[i++] = a;
  return ctx;
}

TEST(CodecInstall, OtherConsoleModelsInstallNothing) {
  testing::LogCapture log;
  testing::set_console_model(0);
  EXPECT_FALSE(install_codec_hooks());
  EXPECT_FALSE(codec_hooks_installed());
  EXPECT_EQ(dispatch::hle_count(), 0u);
  EXPECT_EQ(loader::override_count(), 0u);
  EXPECT_EQ(log.count("vcodec"), 0);
}

TEST(CodecInstall, BindsTheSeventyOneNamesInOrderOnce) {
  testing::LogCapture log;
  testing::set_console_model(1);
  ASSERT_TRUE(install_codec_hooks());
  EXPECT_TRUE(codec_hooks_installed());
  ASSERT_EQ(codec_binding_count(), std::size(kSignatures));
  std::string names;
  for (std::size_t i = 0; i < codec_binding_count(); ++i) names += std::string(codec_binding_name(i)) + "\n";
  const std::string list = ::testing::TempDir() + "/codec_names.txt";
  std::ofstream(list) << names;
  const std::string demangled = command_output(("c++filt < '" + list + "'").c_str());
  std::string expected;
  for (const char* s : kSignatures) expected += std::string(s) + "\n";
  expected.pop_back();
  EXPECT_EQ(demangled, expected);

  const auto stats = dispatch::hle_stats();
  ASSERT_EQ(stats.size(), 71u + 8u);
  for (std::size_t i = 0; i < 71; ++i) {
    EXPECT_EQ(stats[i].name, codec_binding_name(i));
    EXPECT_TRUE(loader::is_overridden(stats[i].name));
  }
  const std::string line = "nn::codec VP9/VP8 (libvpx " + std::string(vpx_codec_version_str()) + ") and AV1 (dav1d " +
                           std::string(dav1d_version()) + ") decoders on the host (";
  EXPECT_EQ(log.count(line), 1);
  EXPECT_EQ(log.count("threads): 71 imports routed"), 1);
  EXPECT_EQ(log.count("[media] movie_trace: 8 nn::movie extractor calls logged (rate-limited)"), 1);

  EXPECT_TRUE(install_codec_hooks());
  EXPECT_EQ(dispatch::hle_count(), 79u);
  EXPECT_EQ(log.count("imports routed"), 1);
}

TEST(CodecInstall, OffLeavesTheDecodersOutAndLogsOnce) {
  testing::LogCapture log;
  setenv("VEXA_MEDIA_VIDEO_DECODER", "off", 1);
  testing::set_console_model(1);
  EXPECT_FALSE(install_codec_hooks());
  EXPECT_FALSE(install_codec_hooks());
  EXPECT_EQ(log.count("[media] video_decoder = off: nn::codec video decoders are not on the host (movies are left out)"), 1);
  EXPECT_EQ(dispatch::hle_count(), 0u);
  unsetenv("VEXA_MEDIA_VIDEO_DECODER");
}

TEST(CodecInstall, ProfileQvrDefaultsToOff) {
  testing::LogCapture log;
  game_profile_copy()->key = "qvr";
  testing::set_console_model(1);
  EXPECT_FALSE(install_codec_hooks());
  EXPECT_EQ(log.count("[media] video_decoder = off"), 1);
}

struct Guest {
  std::uint64_t memory = guest_block(0x400000);
  std::uint64_t handle = memory;             // 16-byte decoder handle (the type is larger)
  std::uint64_t out = memory + 0x100;        // out values
  std::uint64_t pool_record = memory + 0x200;
  std::uint64_t data = memory + 0x1000;      // packet bytes
  std::shared_ptr<ImagePool> pool = std::make_shared<ImagePool>();
  Guest() {
    testing::set_console_model(1);
    EXPECT_TRUE(install_codec_hooks());
    const std::uint64_t record[2] = {reinterpret_cast<std::uint64_t>(pool.get()), kPoolTag};
    std::memcpy(reinterpret_cast<void*>(pool_record), record, 16);
    add_live_pool(pool);
  }
};

TEST(CodecGuestCalls, TenVp9FramesFillTenSlotsThroughTheBoundFunctions) {
  testing::LogCapture log;
  Guest g;
  // InitializeVp9Decoder(handle, size, width, height, ...)
  auto ctx = context({g.handle, 0x10000, 64, 48});
  ASSERT_EQ(call(14, ctx), 0u);
  EXPECT_EQ(at<std::uint64_t>(g.handle), 1u);
  EXPECT_EQ(at<std::uint64_t>(g.handle + 8), kDecoderTag);
  EXPECT_TRUE(decoder_active());
  EXPECT_TRUE(kernel::media_decoder_active()) << "the kernel asks the decoders through its hook";
  for (std::uint64_t i = 0; i < 10; ++i) {
    ctx = context({g.handle, i, g.pool_record, 0});
    ASSERT_EQ(call(17, ctx), 0u);  // RegisterVp9DecoderBuffer
  }
  ctx = context({g.handle});
  ASSERT_EQ(call(18, ctx), 0u);  // StartVp9Decoder
  const auto frames = testing::read_ivf(testing::fixture("vp9_64x48_10.ivf"));
  ASSERT_EQ(frames.size(), 10u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::memcpy(reinterpret_cast<void*>(g.data), frames[i].bytes.data(), frames[i].bytes.size());
    ctx = context({g.out, g.handle, g.data, frames[i].bytes.size(), (i + 1) * 33'366'666ULL, 0});
    ASSERT_EQ(call(22, ctx), 0u);  // SubmitVp9DecoderInputBuffer
  }
  auto d = decoder_by_id(1);
  ASSERT_TRUE(d);
  ASSERT_TRUE(testing::wait_for([&] {
    std::lock_guard lock(d->state_mutex);
    std::size_t filled = 0;
    for (const auto& s : d->slots) filled += s.filled;
    return filled == 10;
  }));
  EXPECT_EQ(latest_picture_time(), 10 * 33'366'666LL);
  {
    std::lock_guard lock(g.pool->mutex);
    EXPECT_EQ(g.pool->width, 64);
    EXPECT_EQ(g.pool->height, 48);
    ASSERT_EQ(g.pool->images.size(), 1u);
    const auto reference = testing::ffmpeg_nv12(testing::fixture("vp9_64x48_10.ivf"));
    ASSERT_EQ(reference.size(), 10u * 4608);
    EXPECT_TRUE(std::equal(g.pool->images[0].begin(), g.pool->images[0].end(), reference.end() - 4608));
  }

  // AcquireVp9DecoderOutputBuffer(index out, sync out, handle)
  ctx = context({g.out, g.out + 8, g.handle});
  ASSERT_EQ(call(23, ctx), 0u);
  EXPECT_EQ(at<std::uint32_t>(g.out), 0u);
  EXPECT_EQ(at<std::uint64_t>(g.out + 8), 0x4E58435600000001ULL);
  EXPECT_EQ(at<std::uint64_t>(g.out + 16), (1ULL << 32) | 0);

  // GetVp9DecoderOutputBufferProperties(w, h, w, h, pts, eos, handle, index)
  for (std::uint64_t i = 0; i < 10; ++i) {
    std::memset(reinterpret_cast<void*>(g.out), 0xFF, 32);
    ctx = context({g.out, g.out + 2, g.out + 4, g.out + 6, g.out + 8, g.out + 16, g.handle, i});
    ASSERT_EQ(call(25, ctx), 0u) << i;
    EXPECT_EQ(at<std::uint16_t>(g.out), 64);
    EXPECT_EQ(at<std::uint16_t>(g.out + 2), 48);
    EXPECT_EQ(at<std::uint16_t>(g.out + 4), 64);
    EXPECT_EQ(at<std::uint16_t>(g.out + 6), 48);
    EXPECT_EQ(at<std::int64_t>(g.out + 8), static_cast<std::int64_t>(i + 1) * 33'366'666);
    EXPECT_EQ(at<std::uint8_t>(g.out + 16), 0);
  }
  // The colour-space form: the index is on the stack.
  const std::uint64_t stack = g.memory + 0x3000;
  std::memcpy(reinterpret_cast<void*>(stack), "\x02\0\0\0\0\0\0\0", 8);
  std::memset(reinterpret_cast<void*>(g.out + 24), 0xFF, 4);
  ctx = context({g.out, g.out + 2, g.out + 4, g.out + 6, g.out + 24, g.out + 8, g.out + 16, g.handle});
  ctx.sp = stack;
  ASSERT_EQ(call(26, ctx), 0u);
  EXPECT_EQ(at<std::uint32_t>(g.out + 24), 0u);
  EXPECT_EQ(at<std::int64_t>(g.out + 8), 3 * 33'366'666LL);

  // FinalizeVp9Decoder: the last decoder clears the flag and the time.
  ctx = context({g.handle});
  ASSERT_EQ(call(16, ctx), 0u);
  EXPECT_EQ(at<std::uint64_t>(g.handle), 0u);
  EXPECT_EQ(at<std::uint64_t>(g.handle + 8), 0u);
  EXPECT_FALSE(decoder_active());
  EXPECT_FALSE(kernel::media_decoder_active());
  EXPECT_EQ(latest_picture_time(), 0);
  EXPECT_FALSE(decoder_by_id(1));
}

TEST(CodecGuestCalls, UnknownHandlesBadPointersAndUnavailableCodecs) {
  testing::LogCapture log;
  Guest g;
  std::memset(reinterpret_cast<void*>(g.handle), 0, 16);
  auto ctx = context({g.out, g.out + 2, g.out + 4, g.out + 6, g.out + 8, g.out + 16, g.handle, 0});
  EXPECT_EQ(call(25, ctx), kResultNoBuffer);
  ctx = context({g.out, g.out + 8, g.handle});
  std::memset(reinterpret_cast<void*>(g.out), 0xFF, 24);
  EXPECT_EQ(call(23, ctx), 0u);  // Acquire on an unknown decoder
  EXPECT_EQ(at<std::uint32_t>(g.out), 0u);
  EXPECT_EQ(at<std::uint64_t>(g.out + 8), 0u);
  EXPECT_EQ(at<std::uint64_t>(g.out + 16), 0u);
  for (int binding : {16, 17, 18, 19, 20}) {
    ctx = context({g.handle, 1, 2, 3});
    EXPECT_EQ(call(binding, ctx), 0u) << binding;
  }
  // Host pointers and unmapped addresses are not guest memory.
  std::uint64_t host_word = 0;
  ctx = context({reinterpret_cast<std::uint64_t>(&host_word), 0x10000, 64, 48});
  EXPECT_EQ(call(14, ctx), kResultBadAddress);
  EXPECT_EQ(host_word, 0u);
  EXPECT_FALSE(decoder_active());

  // CalculateVp9DecoderWorkBuffer(size out, alignment out, ...)
  ctx = context({g.out, g.out + 8, 0, 64, 48});
  EXPECT_EQ(call(12, ctx), 0u);
  EXPECT_EQ(at<std::uint64_t>(g.out), 4096u);
  EXPECT_EQ(at<std::uint64_t>(g.out + 8), 4096u);

  const char* import = "_ZN2nn5codec21InitializeH264DecoderEPNS0_15H264DecoderTypeEmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatEPKvm";
  for (int binding : {61, 62, 63, 64}) {
    ctx = context({g.handle});
    ctx.import_name = reinterpret_cast<std::uint64_t>(import);
    EXPECT_EQ(call(binding, ctx), kResultUnavailable) << binding;
  }
  EXPECT_EQ(log.count(std::string(import) + ": H.264 / AV1 hardware decoding is not implemented on the host"), 1);
  EXPECT_EQ(log.count("hardware decoding is not implemented on the host"), 1);
}

TEST(CodecGuestCalls, ReleasedEndOfStreamBufferIsReportedBesideTheLogAtMostFourTimes) {
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "m01_eos";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string log_path = (folder / "vexa.log").string();
  log::Options options;
  options.path = log_path.c_str();
  options.level = log::kDebug;
  options.echo_stderr = false;
  options.keep_previous = false;
  log::init(options);
  std::filesystem::remove("eos_unhandled.txt");

  Guest g;
  auto ctx = context({g.handle, 0x10000, 64, 48});
  ASSERT_EQ(call(29, ctx), 0u);  // InitializeVp8Decoder
  auto d = decoder_by_id(1);
  ASSERT_TRUE(d);
  for (int round = 0; round < 5; ++round) {
    ctx = context({g.handle, 0, g.pool_record, 0});
    call(32, ctx);  // RegisterVp8DecoderBuffer
    {
      std::lock_guard lock(d->state_mutex);
      d->slots[0].filled = true;
      d->slots[0].end_of_stream = true;
    }
    ctx = context({g.handle, 0, 0, 0});
    ctx.x[30] = 0x7100001234;
    call(39, ctx);  // ReleaseVp8DecoderOutputBuffer
  }
  log::flush();
  std::ifstream report(folder / "eos_unhandled.txt");
  std::string first;
  std::getline(report, first);
  EXPECT_EQ(first, "end of stream released unhandled by decoder 1, lr 0x7100001234");
  EXPECT_FALSE(std::filesystem::exists("eos_unhandled.txt")) << "written into the current folder";
  std::ifstream in(folder / "vexa.log");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t written = 0, released = 0;
  for (std::size_t p = 0; (p = text.find("eos_unhandled.txt written", p)) != std::string::npos; ++p) ++written;
  for (std::size_t p = 0; (p = text.find("released the end-of-stream buffer 0 without acting on it", p)) != std::string::npos; ++p)
    ++released;
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(released, 5u);
  ctx = context({g.handle});
  call(31, ctx);
  log::close();
}

}  // namespace
}  // namespace vexa::media
