// "aud:u" and "audren:u": opening renderers, their ids, the manager and the
// reset of the audio services.

#include <gtest/gtest.h>

#include "audren_test_support.h"
#include "config/settings.h"
#include "diag/gauges.h"
#include "kernel/handle_table.h"
#include "kernel/shared_memory.h"
#include "services/audio/audren_service.h"
#include "services/audren/Server/audio_render_system.h"
#include "services/service_list.h"

namespace vexa::services {
namespace {

using audren::AudioRendererParameter;
using test::Call;
using test::LogCapture;
using test::open_call;
using test::parameter;
using test::rev;
using test::usual;

std::shared_ptr<ipc::Service> open_ok(ipc::Service& audren, const AudioRendererParameter& p = usual()) {
  Call c = open_call(p, audren::work_buffer_size(p));
  c.run(audren, 0);
  EXPECT_EQ(c.result, 0u);
  EXPECT_EQ(c.response.objects.size(), 1u);
  return c.response.objects.empty() ? nullptr : c.response.objects[0];
}

void close_object(std::shared_ptr<ipc::Service>& object) {
  object->on_close();
  object.reset();
}

std::int64_t gauge(const char* name) {
  for (const auto& [n, v] : diag::snapshot_gauges())
    if (n == name) return v;
  ADD_FAILURE() << "no gauge " << name;
  return -1;
}

TEST(AudUser, HandsOutManagerServices) {
  register_audio();
  auto aud = ipc::create_service("aud:u");
  ASSERT_FALSE(aud->is_stub());
  const char* names[] = {"audin:u", "audout:u", "audren:u"};
  for (std::uint32_t id = 0; id < 3; ++id) {
    Call c;
    c.run(*aud, id);
    EXPECT_EQ(c.result, 0u);
    ASSERT_EQ(c.response.objects.size(), 1u);
    EXPECT_EQ(c.response.objects[0]->name(), names[id]);
  }
  EXPECT_FALSE(ipc::create_service("audren:u")->is_stub());
}

TEST(OpenAudioRenderer, ShortInputIsRefusedSilently) {
  LogCapture log;
  auto audren = make_audren();
  const auto p = usual();
  Call c = open_call(p, audren::work_buffer_size(p));
  c.input.resize(71);
  c.run(*audren, 0);
  EXPECT_EQ(c.result, 0x40299u);
  EXPECT_TRUE(c.response.objects.empty());
  // Only the IPC layer's own result line.
  EXPECT_EQ(log.count("] audren:") + log.count("] AudioRenderer:"), 0);
  EXPECT_EQ(log.count("Registered new renderer"), 0);
}

TEST(OpenAudioRenderer, DeclaredSizeMustCoverTheWorkBuffer) {
  LogCapture log;
  config::load_text("");
  auto audren = make_audren();
  const auto p = usual();
  const std::uint64_t size = audren::work_buffer_size(p);
  Call short_one = open_call(p, size - 1);
  short_one.run(*audren, 0);
  EXPECT_EQ(short_one.result, 0x899u);
  EXPECT_TRUE(short_one.response.objects.empty());
  EXPECT_EQ(log.count("OpenAudioRenderer failed: 0x899 (revision 0x38564552, voices 32, mixes 24)"), 1);

  Call exact = open_call(p, size);
  exact.run(*audren, 0);
  ASSERT_EQ(exact.result, 0u);
  ASSERT_EQ(exact.response.objects.size(), 1u);
  EXPECT_EQ(exact.response.objects[0]->name(), "nn::audio::detail::IAudioRenderer");
  EXPECT_EQ(log.count("OpenAudioRenderer: rate 48000, samples 240, mixbuffers 24, voices 32, sinks 1, effects 2, "
                      "revision REV8"),
            1);
  EXPECT_EQ(log.count("Initializing with REV8"), 1);
  // The failed open gave its id back: the renderer that worked got 0.
  EXPECT_EQ(log.matching({"Registered new renderer", "Unregistered renderer"}),
            (std::vector<std::string>{"Registered new renderer (0)", "Unregistered renderer (0)",
                                      "Registered new renderer (0)"}));
  EXPECT_EQ(log.count("audio renderer manager up (host sink, 2 channels)"), 1);
  EXPECT_EQ(gauge("audren.renderers"), 1);
  EXPECT_EQ(gauge("audren.memory_pools"), 4 * 32 + 2);
  close_object(exact.response.objects[0]);
  EXPECT_EQ(gauge("audren.renderers"), 0);
  EXPECT_EQ(gauge("audren.memory_pools"), 0);
}

TEST(OpenAudioRenderer, EmptyOrImpossibleRecordsAreRefused) {
  auto audren = make_audren();
  struct Case {
    const char* what;
    AudioRendererParameter p;
    std::uint64_t declared;
  };
  const std::uint64_t big = 64ull << 20, all = ~0ull;
  const Case cases[] = {
      {"no voices", parameter(240, 24, 0, 0, 1, 2, 0, 0, 0, rev(8)), big},
      {"no mix buffers", parameter(240, 0, 0, 32, 1, 2, 0, 0, 0, rev(8)), big},
      {"no samples", parameter(0, 24, 0, 32, 1, 2, 0, 0, 0, rev(8)), big},
      {"no upsamplers", parameter(240, 24, 0, 32, 0, 2, 0, 0, 0, rev(8)), big},
      {"unsupported revision", parameter(240, 24, 0, 32, 1, 2, 0, 0, 0, rev(16)), big},
      // Counts whose 32-bit products wrap to a small block.
      {"wrapping samples", parameter(0x40000000, 10, 0, 1, 1, 0, 0, 0, 0, rev(8)), all},
      {"all voices", parameter(240, 24, 0, 0xFFFFFFFF, 1, 2, 0, 0, 0, rev(8)), all},
      {"all sub mixes", parameter(240, 24, 0xFFFFFFFF, 32, 1, 2, 0, 0, 0, rev(8)), all},
      {"all splitters", parameter(240, 24, 0, 32, 1, 2, 0, 0xFFFFFFFF, 0xFFFFFFFF, rev(12)), all},
      {"all performance frames", parameter(240, 24, 0, 32, 1, 2, 0xFFFFFFFF, 0, 0, rev(8)), all},
      {"above the host limit", parameter(240, 24, 0, 400000, 1, 2, 0, 0, 0, rev(8)), all},
  };
  for (const auto& c : cases) {
    Call call = open_call(c.p, c.declared);
    call.run(*audren, 0);
    EXPECT_EQ(call.result, std::string(c.what) == "unsupported revision" ? 0x499u : 0x899u) << c.what;
    EXPECT_TRUE(call.response.objects.empty()) << c.what;
  }
  // Nothing was kept: both ids are still free.
  auto a = open_ok(*audren), b = open_ok(*audren);
  EXPECT_TRUE(a && b);
}

TEST(OpenAudioRenderer, TwoIdsLastFreedFirst) {
  LogCapture log;
  auto audren = make_audren();
  auto a = open_ok(*audren);
  auto b = open_ok(*audren);
  Call third = open_call(usual(), audren::work_buffer_size(usual()));
  third.run(*audren, 0);
  EXPECT_EQ(third.result, 0x40299u);
  EXPECT_EQ(log.count("OpenAudioRenderer failed: 0x40299"), 1);
  Call state;
  state.run(*b, 3);  // the open two are undisturbed
  EXPECT_EQ(state.result, 0u);
  close_object(a);
  auto c = open_ok(*audren);
  close_object(b);
  close_object(c);
  auto d = open_ok(*audren);  // the render thread starts again
  close_object(d);
  EXPECT_EQ(log.matching({"Registered new renderer", "Unregistered renderer", "Stopped audio renderer"}),
            (std::vector<std::string>{"Registered new renderer (0)", "Registered new renderer (1)",
                                      "Unregistered renderer (0)", "Registered new renderer (0)",
                                      "Unregistered renderer (1)", "Unregistered renderer (0)", "Stopped audio renderer",
                                      "Registered new renderer (0)", "Unregistered renderer (0)",
                                      "Stopped audio renderer"}));
  EXPECT_EQ(log.count("audio renderer manager up"), 1);
}

TEST(OpenAudioRenderer, ManagerChannelsFollowTheSettings) {
  LogCapture log;
  auto audren = make_audren();
  for (const auto& [value, channels] : {std::pair{"6", 6}, std::pair{"8", 2}, std::pair{"2", 2}}) {
    config::load_text(std::string("[audio]\nchannels = ") + value + "\n");
    auto r = open_ok(*audren);
    close_object(r);
    reset_audio();
    EXPECT_EQ(log.count("audio renderer manager up (host sink, " + std::to_string(channels) + " channels)"),
              channels == 6 ? 1 : (std::string(value) == "8" ? 1 : 2))
        << value;
  }
}

TEST(OpenAudioRenderer, ManualExecutionAndTransferMemory) {
  auto audren = make_audren();
  const auto p = usual();
  Call manual;
  // Exactly 72 bytes: no aruid.
  manual.in_bytes(&p, sizeof p).in_u32(0).in_u64(0x80000000).in_u64(audren::work_buffer_size(p));
  manual.run(*audren, 3);
  EXPECT_EQ(manual.result, 0u);
  ASSERT_EQ(manual.response.objects.size(), 1u);

  auto memory = std::make_shared<kernel::KTransferMemory>();
  memory->address = 0x123450000;
  memory->size = 0x100000;
  const std::uint32_t handle = kernel::add_handle(memory);
  Call automatic = open_call(p, audren::work_buffer_size(p));
  automatic.request.copy_handles.push_back(handle);
  automatic.run(*audren, 0);
  EXPECT_EQ(automatic.result, 0u);
  // A handle of another kind reads as no transfer memory.
  close_object(manual.response.objects[0]);
  Call other = open_call(p, audren::work_buffer_size(p));
  other.request.copy_handles.push_back(kernel::make_event(kernel::make_event_state(false)));
  other.run(*audren, 0);
  EXPECT_EQ(other.result, 0u);
}

// A reset while a renderer is open leaves that renderer whole: its event and
// the manager stay alive until it closes; the next open starts a new set.
TEST(ResetAudio, OpenRendererSurvives) {
  LogCapture log;
  auto audren = make_audren();
  auto r = open_ok(*audren);
  reset_audio();
  Call event;
  event.run(*r, 7);
  ASSERT_EQ(event.result, 0u);
  Call start;
  start.run(*r, 5);
  EXPECT_EQ(start.result, 0u);
  auto other = open_ok(*audren);
  EXPECT_EQ(log.count("audio renderer manager up"), 2);
  close_object(r);
  close_object(other);
  EXPECT_EQ(log.count("Stopped audio renderer"), 2);
}

}  // namespace
}  // namespace vexa::services
