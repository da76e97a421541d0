// Bounded random-input driver of the audio device, audio out and audio in
// commands: random input bytes, buffers and buffer records (some well
// formed, some pointing anywhere), on stopped and started streams. Nothing
// may crash, answer an unknown result, or write outside the buffers given.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "audio/sink.h"
#include "audio_guest_support.h"
#include "services/audio/audio_device.h"
#include "services/audio/audio_stream.h"

namespace vexa::services {
namespace {

using test::Call;

constexpr std::uint64_t kPool = 0x10000;
constexpr std::uint64_t kGuard = 0x1000;

TEST(AudioRandomInput, CommandsSurviveAnyInput) {
  config::load_text("[audio]\nstats_interval = 0\n");
  set_stream_sink_for_test(std::make_shared<audio::NullSink>());
  std::mt19937_64 rng(0xA06);
  auto pick = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
  const std::uint64_t pool = test::guest_block(kPool + kGuard);
  auto* bytes = static_cast<std::uint8_t*>(test::host(pool));
  std::memset(bytes + kPool, 0xC3, kGuard);

  // A buffer inside the pool, or an address anywhere.
  auto buffer = [&]() -> ipc::Buffer {
    switch (pick(5)) {
      case 0: return {0, pick(600)};
      case 1: return {rng(), pick(600)};
      default: {
        const std::uint64_t size = pick(3) == 0 ? 0 : 1 + pick(1024);
        return {pool + pick(kPool - size + 1), size};
      }
    }
  };
  // A buffer record inside the pool, well formed or random bytes.
  auto record = [&]() -> ipc::Buffer {
    const std::uint64_t at = pool + pick((kPool - 64) / 8) * 8;
    auto* r = reinterpret_cast<std::uint64_t*>(test::host(at));
    if (pick(2) == 0) {
      const std::uint64_t capacity = 1 + pick(8192);
      r[1] = pool + pick(kPool - capacity + 1);
      r[2] = capacity;
      r[3] = pick(capacity + 16);
      r[4] = pick(4) == 0 ? rng() : pick(capacity);
    } else {
      for (int i = 0; i < 5; ++i) r[i] = rng();
    }
    return {at, pick(6) == 0 ? pick(64) : 40};
  };

  std::vector<std::shared_ptr<ipc::Service>> objects = {make_audout(), make_audin(), make_audio_device(0)};
  for (int round = 0; round < 4000; ++round) {
    // Buffers handed out never reach past the pool; refresh its contents now
    // and then so stale records change.
    if (round % 500 == 0)
      for (std::uint64_t i = 0; i < kPool; ++i) bytes[i] = static_cast<std::uint8_t>(rng());
    auto& target = objects[pick(objects.size())];
    Call c;
    const std::uint64_t input = pick(24);
    for (std::uint64_t i = 0; i < input; ++i) c.input.push_back(static_cast<std::uint8_t>(rng()));
    const std::uint32_t id = static_cast<std::uint32_t>(pick(23));
    if (pick(2)) c.request.a_buffers.push_back((id == 3 || id == 7 || id == 8) ? record() : buffer());
    if (pick(3) == 0) c.request.x_buffers.push_back(pick(2) ? record() : buffer());
    if (pick(2)) c.request.b_buffers.push_back(buffer());
    if (pick(3) == 0) c.request.c_buffers.push_back(buffer());
    c.run(*target, id);
    if (target->find_command(id)) {
      EXPECT_TRUE(c.result == 0 || c.result == kAudioResultBadName || c.result == kAudioResultState ||
                  c.result == kAudioResultTooMany)
          << target->name() << " " << id << " 0x" << std::hex << c.result;
    }
    for (auto& o : c.response.objects)
      if (objects.size() < 12) objects.push_back(o);
  }
  EXPECT_TRUE(std::all_of(bytes + kPool, bytes + kPool + kGuard, [](std::uint8_t b) { return b == 0xC3; }));
  reset_audio_out();
  set_stream_sink_for_test(nullptr);
}

}  // namespace
}  // namespace vexa::services
