// The display services and the binder driver.

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "services/service_list.h"
#include "config/settings.h"
#include "kernel/handle_table.h"
#include "services/am/am_state.h"
#include "services/vi/vi_state.h"
#include "services_test_support.h"

namespace vexa::services {
namespace {

using test::call;
using test::Call;

std::shared_ptr<ipc::Service> app_display() {
  register_vi_nv();
  return call(*ipc::create_service("vi:m"), 2).object();
}

// An output buffer in host memory (guest addresses are host addresses).
auto with_b(void* p, std::size_t size) {
  return [p, size](ipc::Request& r) { r.b_buffers.push_back({reinterpret_cast<std::uint64_t>(p), size}); };
}

std::uint32_t word(const std::uint8_t* p, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, p + offset, 4);
  return v;
}

std::vector<std::uint8_t> open_layer_input(const char* display, std::uint64_t layer) {
  auto in = test::name64(display);
  test::put64(in, layer);
  return in;
}

// The binder id that OpenLayer wrote for `layer`.
std::uint32_t open_layer(ipc::Service& display, std::uint64_t layer, std::uint32_t* result = nullptr) {
  std::array<std::uint8_t, 60> window{};
  Call c = call(display, 2020, open_layer_input("Default", layer), with_b(window.data(), window.size()));
  if (result) *result = c.result;
  if (c.result != 0) return 0;
  EXPECT_EQ(c.u64(0), 60u);
  return word(window.data(), 24);
}

TEST(ViDisplay, StrayLayerWritesTheNativeWindow) {
  auto display = app_display();
  std::array<std::uint8_t, 64> window;
  window.fill(0xEE);
  Call c = call(*display, 2030, {}, with_b(window.data(), window.size()));
  ASSERT_EQ(c.result, 0u);
  EXPECT_EQ(c.u64(0), 0x10000u);
  EXPECT_EQ(c.u64(8), 60u);
  EXPECT_EQ(word(window.data(), 0), 40u);
  EXPECT_EQ(word(window.data(), 4), 16u);
  EXPECT_EQ(word(window.data(), 8), 4u);
  EXPECT_EQ(word(window.data(), 12), 56u);
  EXPECT_EQ(word(window.data(), 16), 2u);
  EXPECT_EQ(word(window.data(), 20), 1u);
  EXPECT_EQ(word(window.data(), 24), 1u);
  EXPECT_EQ(std::memcmp(window.data() + 40, "dispdrv\0", 8), 0);
  EXPECT_EQ(word(window.data(), 56), 0u);
  EXPECT_EQ(window[60], 0xEE) << "exactly 60 bytes are written";

  auto manager = call(*display, 102).object();
  EXPECT_EQ(call(*manager, 2010).u64(0), 0x10001u);
}

TEST(ViDisplay, EightSlotsThenRefusedAndFreedSlotReused) {
  auto display = app_display();
  for (std::uint64_t layer = 1; layer <= 8; ++layer) EXPECT_EQ(open_layer(*display, layer), layer);
  EXPECT_EQ(open_layer(*display, 5), 5u) << "an open layer answers its own binder id";
  std::uint32_t result = 0;
  EXPECT_EQ(open_layer(*display, 9, &result), 0u);
  EXPECT_EQ(result, 0x272u);
  std::array<std::uint8_t, 60> window{};
  EXPECT_EQ(call(*display, 2030, {}, with_b(window.data(), 60)).result, 0x272u);

  std::vector<std::uint8_t> id;
  test::put64(id, 3);
  EXPECT_EQ(call(*display, 2021, id).result, 0u);
  EXPECT_EQ(open_layer(*display, 9), 3u);

  test::LogCapture log;
  std::vector<std::uint8_t> missing;
  test::put64(missing, 0x777);
  EXPECT_EQ(call(*display, 2031, missing).result, 0u);
  EXPECT_EQ(log.count("closing layer 777, which isn't open"), 1);
  // The id taken by the refused stray layer stays consumed.
  EXPECT_EQ(call(*display, 2030, {}, with_b(window.data(), 60)).result, 0x272u);
}

TEST(ViDisplay, SmallOrMissingWindowBufferIsLoggedAndSucceeds) {
  auto display = app_display();
  test::LogCapture log;
  std::array<std::uint8_t, 59> small;
  small.fill(0xEE);
  Call c = call(*display, 2020, open_layer_input("Default", 1), with_b(small.data(), small.size()));
  EXPECT_EQ(c.result, 0u);
  EXPECT_EQ(c.u64(0), 60u);
  EXPECT_EQ(small[0], 0xEE);
  EXPECT_EQ(log.count("native window buffer of 0x3b bytes, 0x3c are needed"), 1);
  EXPECT_EQ(call(*display, 2030).result, 0u);
  EXPECT_EQ(log.count("native window buffer of 0x0 bytes, 0x3c are needed"), 1);
}

TEST(ViDisplay, DisplayNames) {
  auto display = app_display();
  const struct {
    const char* name;
    std::int64_t id;  // -1: refused
  } cases[] = {{"Default", 0}, {"External", 1}, {"Edid", 2},   {"Internal", 3},
               {"Null", 4},    {"default", -1}, {"Defaults", -1}, {"", -1}};
  for (const auto& c : cases) {
    Call r = call(*display, 1010, test::name64(c.name));
    if (c.id < 0) {
      EXPECT_EQ(r.result, 0x272u) << c.name;
      EXPECT_TRUE(r.response.data.empty());
    } else {
      EXPECT_EQ(r.u64(0), static_cast<std::uint64_t>(c.id)) << c.name;
    }
  }
  EXPECT_EQ(call(*display, 1010).result, 0x272u) << "no input";
  std::vector<std::uint8_t> unterminated(64, 'A');
  EXPECT_EQ(call(*display, 1010, unterminated).result, 0x272u);
  EXPECT_EQ(call(*display, 1010, {'E', 'd', 'i', 'd'}).u64(0), 2u) << "the data's end ends the name";
  EXPECT_EQ(call(*display, 2020, open_layer_input("Nope", 1)).result, 0x272u);
}

TEST(ViDisplay, ScalingModesAndIndirectMemory) {
  auto display = app_display();
  const std::uint64_t converted[] = {3, 0, 1, 2, 4};
  for (std::uint32_t mode = 0; mode < 5; ++mode) {
    std::vector<std::uint8_t> in;
    test::put32(in, mode);
    EXPECT_EQ(call(*display, 2102, in).u64(0), converted[mode]) << mode;
  }
  std::vector<std::uint8_t> five;
  test::put32(five, 5);
  EXPECT_EQ(call(*display, 2102, five).result, 0x272u);

  auto memory = [&](std::uint64_t w, std::uint64_t h) {
    std::vector<std::uint8_t> in;
    test::put64(in, w);
    test::put64(in, h);
    Call c = call(*display, 2460, in);
    EXPECT_EQ(c.u64(8), 4096u);
    return c.u64(0);
  };
  EXPECT_EQ(memory(1280, 720), 0x3a0000u);
  EXPECT_EQ(memory(1920, 1080), 0x800000u);
  EXPECT_EQ(memory(256, 128), 0x20000u) << "a multiple stays as it is";
  EXPECT_EQ(call(*display, 2460, {1, 2, 3}).u64(0), 0u);
}

TEST(ViDisplay, FactsFollowTheMode) {
  config::set("am", "operation_mode", "handheld");
  auto display = app_display();
  Call res = call(*display, 1102);
  EXPECT_EQ(res.u64(0), 1280u);
  EXPECT_EQ(res.u64(8), 720u);
  auto system = call(*display, 101).object();
  Call logical = call(*system, 1203);
  ASSERT_EQ(logical.response.data.size(), 8u);
  EXPECT_EQ(logical.u32(0), 1280u);
  EXPECT_EQ(logical.u32(4), 720u);
  Call mode = call(*system, 3200);
  ASSERT_EQ(mode.response.data.size(), 16u);
  float rate;
  std::memcpy(&rate, mode.response.data.data() + 8, 4);
  EXPECT_EQ(rate, 60.0f);
  EXPECT_EQ(call(*system, 1202).u64(0), 255u);

  std::array<std::uint8_t, 96> info{};
  Call list = call(*display, 1000, {}, with_b(info.data(), info.size()));
  EXPECT_EQ(list.u64(0), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(info.data()), "Default");
  EXPECT_EQ(info[64], 1);
  std::uint64_t tail[3];
  std::memcpy(tail, info.data() + 72, sizeof tail);
  EXPECT_EQ(tail[1], 1920u) << "the display-info record is fixed";
  EXPECT_EQ(tail[2], 1080u);

  std::array<std::uint8_t, 48> short_info;
  short_info.fill(0xEE);
  call(*display, 1000, {}, with_b(short_info.data(), 40));
  EXPECT_EQ(short_info[39], 0);
  EXPECT_EQ(short_info[40], 0xEE);
}

// A request parcel with a token of `token_units` and the given argument words.
std::vector<std::uint8_t> parcel(std::uint32_t token_units, const std::vector<std::uint32_t>& args,
                                 std::uint32_t data_offset = 16) {
  std::vector<std::uint8_t> p;
  test::put32(p, 0);
  test::put32(p, data_offset);
  test::put32(p, 0);
  test::put32(p, 0);
  p.resize(data_offset, 0);
  test::put32(p, 0x100);
  test::put32(p, token_units);
  if (token_units <= 255) p.resize(p.size() + ((2 * token_units + 5) & ~3u), 0);
  for (auto a : args) test::put32(p, a);
  return p;
}

struct Reply {
  std::uint32_t result = 0;
  std::vector<std::int32_t> words;
};

Reply transact(std::int32_t binder, std::uint32_t code, const std::vector<std::uint8_t>& request) {
  std::array<std::uint8_t, 64> out{};
  const std::uint32_t result = binder_transact(binder, code, reinterpret_cast<std::uint64_t>(request.data()),
                                               request.size(), reinterpret_cast<std::uint64_t>(out.data()), out.size());
  Reply r{result, {}};
  if (result != 0) return r;
  const std::uint32_t size = word(out.data(), 0);
  EXPECT_EQ(word(out.data(), 4), 16u);
  EXPECT_EQ(word(out.data(), 12), 16u + size);
  r.words.resize(size / 4);
  std::memcpy(r.words.data(), out.data() + 16, size);
  return r;
}

using Words = std::vector<std::int32_t>;

TEST(ViBinder, TransactionsOnADockedLayer) {
  auto display = app_display();
  const std::uint32_t binder = open_layer(*display, 42);
  ASSERT_EQ(binder, 1u);
  const std::string token = "android.gui.IGraphicBufferProducer";  // 34 units

  EXPECT_EQ(transact(1, 10, parcel(34, {})).words, (Words{1920, 1080, 16, 0, 0}));
  EXPECT_EQ(transact(1, 10, parcel(34, {})).words, (Words{1920, 1080, 16, 0, 0}));
  EXPECT_EQ(transact(1, 2, parcel(34, {0})).words, (Words{-22}));
  EXPECT_EQ(transact(1, 9, parcel(34, {12})).words, (Words{2, 0}));
  EXPECT_EQ(transact(1, 2, parcel(34, {3})).words, (Words{0}));
  EXPECT_EQ(transact(1, 9, parcel(34, {12})).words, (Words{3, 0}));
  EXPECT_EQ(open_layer(*display, 42), 1u);
  EXPECT_EQ(transact(1, 9, parcel(34, {12})).words, (Words{3, 0})) << "reopening leaves the slot as it was";
  EXPECT_EQ(transact(1, 2, parcel(34, {})).words, (Words{-22})) << "missing count";

  const struct {
    std::uint32_t what;
    Words words;
  } queries[] = {{0, {1920, 0}}, {6, {1920, 0}}, {1, {1080, 0}}, {7, {1080, 0}}, {2, {1, 0}},  {3, {1, 0}},
                 {9, {0, 0}},    {11, {0, 0}},   {4, {0, -22}},  {8, {0, -22}},  {13, {0, -22}}, {0xFFFFFFFF, {0, -22}}};
  for (const auto& q : queries) EXPECT_EQ(transact(1, 9, parcel(34, {q.what})).words, q.words) << q.what;

  EXPECT_EQ(transact(1, 11, parcel(34, {})).words, (Words{0}));
  EXPECT_EQ(transact(1, 11, parcel(34, {})).words, (Words{-19})) << "not connected any more";
  EXPECT_EQ(transact(1, 17, parcel(34, {})).words, (Words{0, 0}));
  for (std::uint32_t code : {4u, 5u, 6u, 8u, 13u, 14u}) EXPECT_EQ(transact(1, code, parcel(0, {})).words, (Words{0}));

  EXPECT_EQ(transact(2, 9, parcel(0, {})).result, 0xE72u) << "closed slot";
  EXPECT_EQ(transact(0, 9, parcel(0, {})).result, 0xE72u);
  EXPECT_EQ(transact(9, 9, parcel(0, {})).result, 0xE72u);
}

TEST(ViBinder, ParcelBoundsAndTokenSkipping) {
  auto display = app_display();
  ASSERT_EQ(open_layer(*display, 42), 1u);
  std::vector<std::uint8_t> fifteen(15, 0);
  EXPECT_EQ(transact(1, 9, fifteen).result, 0x272u);

  // Data offset past the end: every argument is missing, the query answers the width.
  std::vector<std::uint8_t> sixteen;
  for (std::uint32_t v : {0u, 0x1000u, 0u, 0u}) test::put32(sixteen, v);
  EXPECT_EQ(transact(1, 9, sixteen).words, (Words{1920, 0}));

  // A token of 300 units is not skipped: the argument is read at data offset + 8.
  auto big = parcel(300, {1});
  EXPECT_EQ(transact(1, 9, big).words, (Words{1080, 0}));
  // A token of 34 units puts the argument at data offset + 80.
  auto p34 = parcel(34, {1});
  ASSERT_EQ(p34.size(), 16u + 80u + 4u);
  EXPECT_EQ(transact(1, 9, p34).words, (Words{1080, 0}));

  std::array<std::uint8_t, 16> small;
  small.fill(0xEE);
  test::LogCapture log;
  auto q = parcel(0, {12});
  EXPECT_EQ(binder_transact(1, 9, reinterpret_cast<std::uint64_t>(q.data()), q.size(),
                            reinterpret_cast<std::uint64_t>(small.data()), small.size()),
            0u);
  EXPECT_EQ(word(small.data(), 0), 8u);
  EXPECT_EQ(word(small.data(), 12), 24u);
  EXPECT_EQ(log.count("binder reply of 24 bytes doesn't fit the game's 16"), 1);
}

TEST(ViBinder, FailingTransactionsLogOncePerBit) {
  auto display = app_display();
  ASSERT_EQ(open_layer(*display, 42), 1u);
  test::LogCapture log;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(transact(1, 3, parcel(0, {})).words, (Words{-1, -16}));
    EXPECT_EQ(transact(1, 1, parcel(0, {})).words, (Words{0, -19}));
    EXPECT_EQ(transact(1, 7, parcel(0, {})).words, (Words{-19}));
    EXPECT_EQ(transact(1, 12, parcel(0, {})).words, (Words{0}));
    EXPECT_EQ(transact(1, 44, parcel(0, {})).words, (Words{0}));
  }
  EXPECT_EQ(log.count("binder transaction 3 DequeueBuffer: no free buffer, -EBUSY"), 1);
  EXPECT_EQ(log.count("binder transaction 1 RequestBuffer: no buffer in the queue, NO_INIT"), 1);
  EXPECT_EQ(log.count("binder transaction 7 QueueBuffer: nothing dequeued, NO_INIT"), 1);
  EXPECT_EQ(log.count("binder transaction 12 is not implemented: answered with success"), 1);
  EXPECT_EQ(log.count("binder transaction 44"), 0) << "shares bit 12";
}

TEST(ViBinder, DriverCommandsUseTheBuffers) {
  auto display = app_display();
  ASSERT_EQ(open_layer(*display, 42), 1u);
  auto binder = call(*display, 100).object();
  ASSERT_EQ(binder->name(), "nns::hosbinder::IHOSBinderDriver");
  auto request = parcel(0, {});
  std::array<std::uint8_t, 64> out{};
  std::vector<std::uint8_t> in;
  test::put32(in, 1);
  test::put32(in, 10);
  Call c = call(*binder, 0, in, [&](ipc::Request& r) {
    r.a_buffers.push_back({0, 0});
    r.a_buffers.push_back({reinterpret_cast<std::uint64_t>(request.data()), request.size()});
    r.b_buffers.push_back({reinterpret_cast<std::uint64_t>(out.data()), out.size()});
  });
  EXPECT_EQ(c.result, 0u);
  EXPECT_EQ(word(out.data(), 0), 20u);
  EXPECT_EQ(word(out.data(), 16), 1920u);
  EXPECT_EQ(call(*binder, 3, in).result, 0x272u) << "no parcel";

  std::vector<std::uint8_t> id;
  test::put32(id, 1);
  Call handle = call(*binder, 2, id);
  ASSERT_EQ(handle.result, 0u);
  auto event = kernel::get_object_as<kernel::KEvent>(handle.response.copy_handles.at(0));
  ASSERT_TRUE(event);
  EXPECT_FALSE(event->is_signalled());
  std::vector<std::uint8_t> two;
  test::put32(two, 2);
  EXPECT_EQ(call(*binder, 2, two).result, 0xE72u);
  EXPECT_EQ(call(*binder, 2, {1, 0}).result, 0xE72u);
}

TEST(ViReset, BackToStartValues) {
  auto display = app_display();
  ASSERT_EQ(open_layer(*display, 42), 1u);
  std::array<std::uint8_t, 60> window{};
  call(*display, 2030, {}, with_b(window.data(), 60));
  reset_vi_nv();
  Call stray = call(*display, 2030, {}, with_b(window.data(), 60));
  EXPECT_EQ(stray.u64(0), 0x10000u);
  EXPECT_EQ(word(window.data(), 24), 1u);
  EXPECT_EQ(transact(2, 9, parcel(0, {})).result, 0xE72u);
}

TEST(ViRegistration, RootServicesAndDriverNames) {
  register_vi_nv();
  for (const char* name : {"vi:u", "vi:s", "vi:m", "nvdrv", "nvdrv:a", "nvdrv:s", "nvdrv:t"})
    EXPECT_TRUE(ipc::is_registered(name)) << name;
  const struct {
    const char* name;
    std::uint32_t ids[2];
  } roots[] = {{"vi:u", {0, 1}}, {"vi:s", {1, 3}}, {"vi:m", {2, 3}}};
  for (const auto& r : roots) {
    auto root = ipc::create_service(r.name);
    for (std::uint32_t id : r.ids)
      EXPECT_EQ(call(*root, id).object()->name(), "nn::visrv::sf::IApplicationDisplayService") << r.name << id;
  }
  EXPECT_EQ(ipc::create_service("nvdrv")->name(), "nns::nvdrv::INvDrvServices");
}

}  // namespace
}  // namespace vexa::services
