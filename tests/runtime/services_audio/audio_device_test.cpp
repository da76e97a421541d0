// "nn::audio::detail::IAudioDevice" as the game reaches it through
// "audren:u": names, volumes, the active output, channels and events.

#include <gtest/gtest.h>

#include "audio_guest_support.h"
#include "kernel/handle_table.h"
#include "services/audio/audren_service.h"

namespace vexa::services {
namespace {

using test::Call;
using test::guest_block;
using test::name_in;
using test::out_to;
using test::text;

std::shared_ptr<ipc::Service> device_service(std::uint32_t id = 2) {
  auto audren = make_audren();
  Call c;
  if (id == 4) c.in_u64(0).in_u32(0x38564552);
  c.run(*audren, id);
  EXPECT_EQ(c.result, 0u);
  EXPECT_EQ(c.response.objects.size(), 1u);
  return c.response.objects.empty() ? nullptr : c.response.objects[0];
}

std::shared_ptr<kernel::EventState> state_of(std::uint32_t handle) {
  auto event = kernel::get_object_as<kernel::KEvent>(handle);
  EXPECT_TRUE(event);
  return event ? event->state : nullptr;
}

TEST(AudioDevice, BothCommandsHandOutTheObject) {
  for (std::uint32_t id : {2u, 4u}) {
    auto device = device_service(id);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name(), "nn::audio::detail::IAudioDevice");
    EXPECT_EQ(device->find_command(9), nullptr);
  }
}

TEST(AudioDevice, ListsNamesAsTheBufferHoldsThem) {
  auto device = device_service();
  for (std::uint32_t id : {0u, 6u, 14u}) {
    struct Case {
      std::uint64_t size;
      std::uint32_t count;
    } cases[] = {{512, 2}, {768, 3}, {1024, 3}, {255, 0}};
    for (const auto& k : cases) {
      const std::uint64_t out = guest_block(1024);
      std::memset(test::host(out), 0x5A, 1024);
      Call c;
      out_to(c, out, k.size).run(*device, id);
      EXPECT_EQ(c.u32(0), k.count) << id << " " << k.size;
      const char* names[] = {"AudioStereoJackOutput", "AudioBuiltInSpeakerOutput", "AudioTvOutput"};
      for (std::uint32_t i = 0; i < k.count; ++i) {
        EXPECT_EQ(text(out + 256 * i), names[i]);
        EXPECT_EQ(static_cast<std::uint8_t*>(test::host(out))[256 * i + 255], 0);  // zeros to the slot's end
      }
      EXPECT_EQ(static_cast<std::uint8_t*>(test::host(out))[256 * k.count], 0x5A);
    }
    Call none;
    none.run(*device, id);
    EXPECT_EQ(none.u32(0), 0u);
  }
}

TEST(AudioDevice, VolumesAreKeptPerOutputAndShared) {
  auto device = device_service();
  auto other = device_service();
  auto set = [&](ipc::Service& s, const std::string& name, float volume, std::uint32_t id = 1) {
    std::uint32_t bits;
    std::memcpy(&bits, &volume, 4);
    Call c;
    c.in_u32(bits);
    name_in(c, name).run(s, id);
    EXPECT_EQ(c.result, 0u);
  };
  auto get = [&](ipc::Service& s, const std::string& name, std::uint32_t id = 2) {
    Call c;
    name_in(c, name).run(s, id);
    return test::f32_at(c, 0);
  };
  set(*device, "AudioUsbDeviceOutput", 0.5f);
  EXPECT_EQ(get(*device, "AudioUsbDeviceOutput"), 0.5f);
  EXPECT_EQ(get(*other, "AudioUsbDeviceOutput", 8), 0.5f);  // one set of volumes
  EXPECT_EQ(get(*device, "audiotvoutput"), 0.0f);
  EXPECT_EQ(get(*device, "AudioTvOutput"), 1.0f);
  set(*device, "AudioTvOutput", 3.0f, 7);  // stored unclamped
  EXPECT_EQ(get(*device, "AudioTvOutput"), 3.0f);
  set(*device, "AudioTvOutputX", 0.25f);
  EXPECT_EQ(get(*device, "AudioTvOutput"), 3.0f);
  // A name in memory the guest does not have reads as no name.
  Call bad;
  bad.request.a_buffers.push_back({0x10, 256});
  bad.run(*device, 2);
  EXPECT_EQ(bad.result, 0u);
  EXPECT_EQ(test::f32_at(bad, 0), 0.0f);
  reset_audio();
  EXPECT_EQ(get(*device, "AudioUsbDeviceOutput"), 1.0f);
}

TEST(AudioDevice, ActiveOutputFollowsTheOperationMode) {
  struct Case {
    const char* ini;
    const char* name;
  } cases[] = {{"[am]\noperation_mode = handheld\n", "AudioBuiltInSpeakerOutput"},
               {"[am]\noperation_mode = HANDHELD\n", "AudioBuiltInSpeakerOutput"},
               {"[am]\noperation_mode = docked\n", "AudioTvOutput"},
               {"", "AudioTvOutput"}};
  for (const auto& k : cases) {
    test::use_settings(k.ini);
    auto device = device_service();
    for (std::uint32_t id : {3u, 10u, 13u}) {
      const std::uint64_t out = guest_block(256);
      Call c;
      out_to(c, out, 256).run(*device, id);
      EXPECT_EQ(text(out), k.name) << k.ini;
      const std::uint64_t small = guest_block(256);
      Call s;
      out_to(s, small, 255).run(*device, id);
      EXPECT_EQ(static_cast<std::uint8_t*>(test::host(small))[0], 0);  // nothing written
    }
  }
  test::use_settings("");
}

TEST(AudioDevice, ChannelCountIsSixOnlyForSix) {
  for (auto [ini, count] : {std::pair{"[audio]\nchannels = 4\n", 2u}, {"[audio]\nchannels = 6\n", 6u}, {"", 2u}}) {
    config::load_text(ini);
    auto device = device_service();
    Call c;
    c.run(*device, 5);
    EXPECT_EQ(c.u32(0), count) << ini;
  }
  config::load_text("");
}

TEST(AudioDevice, EventsAndNotifications) {
  reset_audio();
  auto device = device_service();
  Call a, b, input, output;
  a.run(*device, 4);
  b.run(*device, 4);
  ASSERT_EQ(a.response.copy_handles.size(), 1u);
  EXPECT_NE(a.response.copy_handles[0], b.response.copy_handles[0]);
  EXPECT_EQ(state_of(a.response.copy_handles[0]), state_of(b.response.copy_handles[0]));
  input.run(*device, 11);
  output.run(*device, 12);
  EXPECT_NE(state_of(input.response.copy_handles[0]), state_of(output.response.copy_handles[0]));
  EXPECT_NE(state_of(input.response.copy_handles[0]), state_of(a.response.copy_handles[0]));

  auto acquire = [&](std::uint32_t id, std::uint64_t key) {
    Call c;
    c.in_u64(key).run(*device, id);
    EXPECT_EQ(c.response.copy_handles.size(), 1u);
    return state_of(c.response.copy_handles.at(0));
  };
  const auto first = acquire(17, 42), again = acquire(17, 42), as_input = acquire(15, 42);
  EXPECT_EQ(first, again);     // one key twice: one state
  EXPECT_NE(first, as_input);  // input and output with one key: two states
  EXPECT_FALSE(kernel::event_signalled(*first));
  Call release;
  release.in_u64(42).run(*device, 18);
  EXPECT_NE(acquire(17, 42), first);
  // Another object keeps a map of its own.
  auto other = device_service();
  Call o;
  o.in_u64(42).run(*other, 17);
  EXPECT_NE(state_of(o.response.copy_handles.at(0)), acquire(17, 42));
}

TEST(AudioDevice, AutoTuneAndLowLatency) {
  auto device = device_service();
  auto flag = [&] {
    Call c;
    c.run(*device, 20);
    return c.u8(0);
  };
  EXPECT_EQ(flag(), 0);
  Call on;
  on.in_u8(7).run(*device, 19);
  EXPECT_EQ(flag(), 1);
  Call off;
  off.run(*device, 19);  // no input reads as 0
  EXPECT_EQ(flag(), 0);
  Call low;
  low.run(*device, 21);
  EXPECT_EQ(low.response.data, std::vector<std::uint8_t>{0});
}

}  // namespace
}  // namespace vexa::services
