// "nn::audio::detail::IAudioRenderer": state, settings, the system event,
// the update's buffers, and the render system behind it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audren_test_support.h"
#include "kernel/cpu_topology.h"
#include "kernel/handle_table.h"
#include "services/audio/audio_renderer_obj.h"
#include "services/audio/audren_service.h"
#include "services/audren/Server/audio_render_system.h"

namespace vexa::services {
namespace {

using audren::AudioRendererParameter;
using test::Call;
using test::LogCapture;
using test::open_call;
using test::parameter;
using test::rev;
using test::usual;

std::shared_ptr<ipc::Service> open_renderer(const AudioRendererParameter& p = usual()) {
  auto audren = make_audren();
  Call c = open_call(p, audren::work_buffer_size(p));
  c.run(*audren, 0);
  EXPECT_EQ(c.result, 0u);
  return c.response.objects.empty() ? nullptr : c.response.objects[0];
}

std::uint32_t state_of(ipc::Service& r) {
  Call c;
  c.run(r, 3);
  EXPECT_EQ(c.result, 0u);
  return c.u32(0);
}

TEST(AudioRenderer, GettersStateStartStop) {
  LogCapture log;
  auto r = open_renderer();
  ASSERT_TRUE(r);
  for (const auto& [command, value] : {std::pair{0u, 48000u}, std::pair{1u, 240u}, std::pair{2u, 24u}}) {
    Call c;
    c.run(*r, command);
    EXPECT_EQ(c.u32(0), value) << command;
  }
  EXPECT_EQ(state_of(*r), 1u);
  Call().run(*r, 5);
  EXPECT_EQ(state_of(*r), 0u);
  Call().run(*r, 5);
  EXPECT_EQ(log.count("Starting renderer id 0"), 2);
  Call().run(*r, 6);
  EXPECT_EQ(state_of(*r), 1u);
  EXPECT_EQ(log.count("Stopping renderer id 0"), 1);
  EXPECT_EQ(log.count("Stopped renderer id 0"), 1);
}

TEST(AudioRenderer, VoiceDropParameterIsClamped) {
  auto r = open_renderer();
  Call initial;
  initial.run(*r, 13);
  EXPECT_EQ(f32_at(initial, 0), 1.0f);
  const std::pair<float, float> cases[] = {
      {5.0f, 4.0f}, {-1.0f, 0.0f}, {2.5f, 2.5f}, {4.0f, 4.0f}, {std::nanf(""), 0.0f}, {INFINITY, 4.0f}};
  for (const auto& [in, out] : cases) {
    Call set;
    set.in_bytes(&in, 4).run(*r, 12);
    EXPECT_EQ(set.result, 0u);
    Call get;
    get.run(*r, 13);
    EXPECT_EQ(f32_at(get, 0), out) << in;
  }
  Call empty;
  empty.run(*r, 12);  // a short input reads as 0
  Call get;
  get.run(*r, 13);
  EXPECT_EQ(f32_at(get, 0), 0.0f);
}

TEST(AudioRenderer, RenderingTimeLimit) {
  auto r = open_renderer();
  Call initial;
  initial.run(*r, 9);
  EXPECT_EQ(initial.u32(0), 100u);
  Call().in_u32(50).run(*r, 8);
  Call fifty;
  fifty.run(*r, 9);
  EXPECT_EQ(fifty.u32(0), 50u);
  Call().run(*r, 8);
  Call zero;
  zero.run(*r, 9);
  EXPECT_EQ(zero.u32(0), 0u);
}

TEST(AudioRenderer, SystemEventHandlesShareOneState) {
  auto r = open_renderer();
  Call first, second;
  first.run(*r, 7);
  second.run(*r, 7);
  ASSERT_EQ(first.result, 0u);
  ASSERT_EQ(first.response.copy_handles.size(), 1u);
  ASSERT_EQ(second.response.copy_handles.size(), 1u);
  EXPECT_NE(first.response.copy_handles[0], second.response.copy_handles[0]);
  auto a = kernel::get_object_as<kernel::KEvent>(first.response.copy_handles[0]);
  auto b = kernel::get_object_as<kernel::KEvent>(second.response.copy_handles[0]);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->state, b->state);
  EXPECT_FALSE(a->is_signalled());
  // The renderer's event is the manager's event of its id.
  audio_state().events[0]->Signal();
  EXPECT_TRUE(a->is_signalled());
  EXPECT_TRUE(b->is_signalled());
  audio_state().events[0]->Clear();
  EXPECT_FALSE(b->is_signalled());
}

TEST(AudioRenderer, ManualExecutionHasNoEventAndNeverRenders) {
  auto p = usual();
  p.execution_mode = 1;
  auto manual = open_renderer(p);
  Call event;
  event.run(*manual, 7);
  EXPECT_EQ(event.result, 0x40299u);
  EXPECT_TRUE(event.response.copy_handles.empty());
  Call render;
  render.run(*manual, 11);
  EXPECT_EQ(render.result, 0x40299u);
  p.rendering_device = 1;
  auto device = open_renderer(p);
  Call render_device;
  render_device.run(*device, 11);
  EXPECT_EQ(render_device.result, 0x40499u);
}

TEST(AudioRenderer, UpdateBufferChoice) {
  using B = ipc::Buffer;
  struct Case {
    const char* what;
    std::vector<B> a, b, x, c;
    std::uint32_t result;
    std::uint64_t input, output, perf;
  };
  const Case cases[] = {
      {"A and B", {{0x1000, 64}}, {{0x2000, 64}}, {}, {}, 0, 0x1000, 0x2000, 0},
      {"B at 0 uses C", {{0x1000, 64}}, {{0, 64}}, {}, {{0x3000, 64}}, 0, 0x1000, 0x3000, 0},
      {"no A, no X", {}, {{0x2000, 64}}, {}, {}, 0x40299, 0, 0, 0},
      {"A at 0 uses X", {{0, 64}}, {{0x2000, 64}}, {{0x4000, 64}}, {}, 0, 0x4000, 0x2000, 0},
      {"A at 0 and no X", {{0, 64}}, {{0x2000, 64}}, {}, {}, 0x40299, 0, 0, 0},
      {"X at 0", {}, {{0x2000, 64}}, {{0, 64}}, {}, 0x40299, 0, 0, 0},
      {"no output", {{0x1000, 64}}, {}, {}, {}, 0x40299, 0, 0, 0},
      {"second B", {{0x1000, 64}}, {{0x2000, 64}, {0x5000, 32}}, {}, {}, 0, 0x1000, 0x2000, 0x5000},
      {"second B at 0 uses second C", {{0x1000, 64}}, {{0x2000, 64}, {0, 32}}, {}, {{0x3000, 8}, {0x6000, 8}}, 0,
       0x1000, 0x2000, 0x6000},
      {"one C only: no performance", {{0x1000, 64}}, {{0x2000, 64}}, {}, {{0x6000, 8}}, 0, 0x1000, 0x2000, 0},
  };
  for (const auto& c : cases) {
    ipc::Request request;
    request.a_buffers = c.a;
    request.b_buffers = c.b;
    request.x_buffers = c.x;
    request.c_buffers = c.c;
    UpdateBuffers chosen;
    EXPECT_EQ(choose_update_buffers(request, chosen), c.result) << c.what;
    if (c.result) continue;
    EXPECT_EQ(chosen.input.address, c.input) << c.what;
    EXPECT_EQ(chosen.output.address, c.output) << c.what;
    EXPECT_EQ(chosen.performance.address, c.perf) << c.what;
    if (c.perf == 0) {
      EXPECT_EQ(chosen.performance.size, 0u) << c.what;
    }
  }
}

// Updates run at "highest" on threads below it, and the old level comes back.
class RecordingCpu final : public sched::HostCpu {
 public:
  std::optional<std::vector<sched::CoreRecord>> cores() override { return std::nullopt; }
  std::uint64_t process_mask() override { return 1; }
  int current_processor() override { return 0; }
  int open_thread(std::uint32_t) override { return 0; }
  bool set_affinity(std::uint32_t, std::uint64_t) override { return true; }
  bool set_ideal_processor(std::uint32_t, int) override { return true; }
  int ideal_processor(std::uint32_t) override { return -1; }
  bool set_priority(std::uint32_t, int level) override {
    levels.push_back(level);
    current = level;
    return true;
  }
  std::optional<int> priority(std::uint32_t) override { return current; }
  int current = sched::kPriorityNormal;
  std::vector<int> levels;
};

TEST(AudioRenderer, UpdatesRaiseThePriorityForTheirDuration) {
  auto cpu = std::make_shared<RecordingCpu>();
  sched::set_host_cpu(cpu);
  auto r = open_renderer();
  std::vector<std::uint8_t> in(64), out(64);
  Call update;
  update.request.a_buffers.push_back({reinterpret_cast<std::uint64_t>(in.data()), in.size()});
  update.request.b_buffers.push_back({reinterpret_cast<std::uint64_t>(out.data()), out.size()});
  update.run(*r, 4);
  EXPECT_EQ(cpu->levels, (std::vector<int>{sched::kPriorityHighest, sched::kPriorityNormal}));
  Call refused;  // no input: refused, and still put back
  refused.run(*r, 10);
  EXPECT_EQ(refused.result, 0x40299u);
  EXPECT_EQ(cpu->levels.size(), 4u);
  EXPECT_EQ(cpu->current, sched::kPriorityNormal);
  cpu->current = sched::kPriorityTimeCritical;  // already above: left alone
  Call high;
  high.run(*r, 4);
  EXPECT_EQ(cpu->levels.size(), 4u);
  sched::set_host_cpu(nullptr);
}

TEST(AudioRenderer, CommandsAfterCloseAreRefused) {
  LogCapture log;
  auto r = open_renderer();
  r->on_close();
  EXPECT_EQ(log.count("Unregistered renderer (0)"), 1);
  for (std::uint32_t command : {0u, 3u, 5u, 6u, 7u, 8u, 9u, 12u, 13u}) {
    Call c;
    c.run(*r, command);
    EXPECT_EQ(c.result, 0x40299u) << command;
  }
  r->on_close();  // a second close finds nothing to do
  EXPECT_EQ(log.count("Unregistered renderer"), 1);
}

// The render system on its own manager.
struct SystemFixture {
  audren::AudioRendererManager manager;
  std::unique_ptr<audren::AudioRenderSystem> system;
  std::uint32_t init(const AudioRendererParameter& p) {
    const std::int32_t id = manager.acquire_renderer_id();
    system = std::make_unique<audren::AudioRenderSystem>(manager, nullptr, id);
    const std::uint64_t size = audren::work_buffer_size(p);
    return audren::initialize_renderer_system(*system, p, 0, std::make_unique<std::uint8_t[]>(size), size, 0x80000,
                                              size + 100, id, 9);
  }
};

TEST(RenderSystem, FrameBudgetFollowsTheRevision) {
  const std::pair<int, std::int32_t> cases[] = {{10, 1152000}, {4, 1080000}, {3, 1008000}};
  for (const auto& [r, budget] : cases) {
    SystemFixture f;
    ASSERT_EQ(f.init(parameter(240, 24, 0, 32, 1, 2, 0, 0, 0, rev(r))), 0u);
    f.system->set_rendering_time_limit(50);
    EXPECT_EQ(f.system->frame_budget(), budget) << r;
    // The game's limit is unchecked: a huge one stays in range.
    f.system->set_rendering_time_limit(std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(f.system->frame_budget(), std::numeric_limits<std::int32_t>::max());
  }
}

TEST(RenderSystem, InitialisationCarvesAndMarksTheBlocks) {
  using L = audren::WorkBufferLayout;
  SystemFixture f;
  auto p = parameter(240, 24, 2, 64, 2, 8, 1, 16, 64, rev(12));
  p.voice_drop_enabled = 2;
  ASSERT_EQ(f.init(p), 0u);
  auto& s = *f.system;
  EXPECT_FALSE(s.voice_drop_enabled());  // bit 0 clear
  EXPECT_EQ(s.work_buffer_pool().address, 0x80000u);
  EXPECT_EQ(s.work_buffer_pool().dsp_address, 0x80000u);
  EXPECT_EQ(s.work_buffer_pool().size, audren::work_buffer_size(p) + 100);
  const auto& layout = s.layout();
  const auto buffer = s.work_buffer();
  auto at = [&](int block, std::uint64_t offset) {
    std::uint32_t v;
    std::memcpy(&v, buffer.data() + layout.blocks[block].offset + offset, 4);
    return v;
  };
  EXPECT_EQ(at(L::kVoiceOrder, 0), 0xFFFFFFFFu);
  EXPECT_EQ(at(L::kVoiceOrder, 4 * 63), 0xFFFFFFFFu);
  EXPECT_EQ(at(L::kVoiceChannelResources, 5 * 208 + 192), 5u);
  EXPECT_EQ(at(L::kEffectOrder, 0), 0xFFFFFFFFu);
  EXPECT_EQ(at(L::kMixOrder, 2 * 4), 2u);
  EXPECT_EQ(at(L::kMixInfos, 0), 0u);
  const auto& split = s.splitter_context();
  EXPECT_EQ(split.destination_version, 2u);
  EXPECT_EQ(split.destinations_v2.size(), 296u * 64);
  EXPECT_EQ(split.filter_states.size(), 128u * 64);
  std::uint32_t id, mix;
  std::memcpy(&id, split.destinations_v2.data() + 7 * 296, 4);
  std::memcpy(&mix, split.destinations_v2.data() + 7 * 296 + 4, 4);
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(mix, 0x7FFFFFFFu);
  std::memcpy(&id, split.infos.data() + 15 * 32, 4);
  EXPECT_EQ(id, 15u);
  EXPECT_TRUE(split.unlimited_destinations);
  EXPECT_FALSE(split.reset_previous_volumes);
  EXPECT_TRUE(layout.blocks[L::kPerformance].present);

  SystemFixture old;
  p.revision = rev(1);
  p.voice_drop_enabled = 1;
  p.execution_mode = 1;
  ASSERT_EQ(old.init(p), 0u);
  EXPECT_FALSE(old.system->voice_drop_enabled());  // manual execution: never
  EXPECT_EQ(old.system->splitter_context().destination_version, 0u);
  EXPECT_TRUE(old.system->splitter_context().infos.empty());
  SystemFixture drop;
  p.execution_mode = 0;
  ASSERT_EQ(drop.init(p), 0u);
  EXPECT_TRUE(drop.system->voice_drop_enabled());
}

TEST(RenderSystemDeathTest, FatalCheckReportsAndAborts) {
  EXPECT_DEATH(audren::audren_fatal("Audio Processor Stop response was invalid!",
                                    "runtime/src/services/audren/Dsp/AudioProcessor", 185),
               "audren fatal: Audio Processor Stop response was invalid! "
               "\\(runtime/src/services/audren/Dsp/AudioProcessor:185\\)");
}

TEST(RenderSystem, UsageLine) {
  SystemFixture f;
  ASSERT_EQ(f.init(usual()), 0u);
  auto& u = f.system->usage();
  u.updates = 2000;
  u.max_active_voices = 3;
  u.by_format[2] = 1500;
  u.by_format[3] = 2;
  u.by_format[4] = 3;
  u.by_rate[7] = 2000;
  u.channel_mask = 0x6;
  u.effect_type_mask = 0x8;
  const std::string line = f.system->usage_line();
  EXPECT_EQ(line.rfind("updates 2000: max playing voices 3 (of 32), voice-updates by format pcm8=0 pcm16=1500 "
                       "pcm24/32=5 float=0 adpcm=0, by rate: 48k=2000, channel counts mask 0x6, max enabled effects 0, "
                       "effect type mask 0x4 (",
                       0),
            0u)
      << line;
  for (auto& r : u.by_rate) r = 99999999999999ull;
  const std::string full = f.system->usage_line();
  const auto from = full.find("by rate:"), to = full.find(", channel counts");
  EXPECT_LE(to - from - 8, 159u);
  EXPECT_EQ(full.find("other="), std::string::npos);  // the text stops once it holds 140 characters
}

}  // namespace
}  // namespace vexa::services
