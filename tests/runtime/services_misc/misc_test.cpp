// The small services answer as an offline console with nothing attached.
#include <opus/opus.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/settings.h"
#include "misc_support.h"
#include "title/game_profile.h"

namespace vexa::services::test {
namespace {

namespace fs = std::filesystem;

class Misc : public ::testing::Test {
 protected:
  void SetUp() override {
    use_settings("");
    reset_misc();
  }
};

TEST_F(Misc, RegistersTheTwentyNamesInOrder) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"stpl:u", "stpl:u"},
      {"csrng", "csrng"},
      {"ldr:ro", "IRoInterface"},
      {"mm:u", "mmnv::IRequest"},
      {"hwopus", "IHardwareOpusDecoderManager"},
      {"aoc:u", "IAddOnContentManager"},
      {"caps:u", "IAlbumApplicationService"},
      {"caps:su", "IScreenShotApplicationService"},
      {"mii:u", "IStaticService"},
      {"irs", "IIrSensorServer"},
      {"nfc:user", "nn::nfc::detail::IUserManager"},
      {"nfc:mf:u", "nn::nfc::mifare::detail::IUserManager"},
      {"nfp:user", "nn::nfp::detail::IUserManager"},
      {"ectx:aw", "nn::err::context::IWriterForApplication"},
      {"pcm", "pcm"},
      {"banana", "banana"},
      {"htc", "nn::tma::IHtcManager"},
      {"htc:tenv", "nn::htc::tenv::IServiceManager"},
      {"htcs", "nn::tma::IHtcsManager"},
      {"olsc:u", "olsc:u"},
  };
  std::vector<std::string> names;
  for (const auto& e : expected) names.push_back(e.first);
  EXPECT_EQ(misc_service_names(), names);
  ipc::reset_registry();
  register_misc();
  for (const auto& [name, object] : expected) {
    ASSERT_TRUE(ipc::is_registered(name)) << name;
    auto a = ipc::create_service(name), b = ipc::create_service(name);
    EXPECT_EQ(a->name(), object);
    EXPECT_NE(a, b) << name;
  }
  EXPECT_TRUE(ipc::create_service("banana")->is_stub());
}

TEST_F(Misc, StreamplaySizesTypeAndMatchmake) {
  auto stpl = make_streamplay_user();
  auto user = object_of(*stpl, 0);
  auto other = object_of(*stpl, 0);
  ASSERT_TRUE(user && other);
  EXPECT_NE(user, other);
  struct Case {
    std::vector<std::uint8_t> in;
    std::uint32_t size;
  } cases[] = {
      {{}, 0x1000},
      {{1, 0, 0, 0, 7, 0, 0, 0}, 0x3000},
      {{0, 0, 0, 0, 2, 0, 0, 0}, 0x7000},
      {{1, 0, 0}, 0},
      {{2}, 0x1000},
  };
  for (const auto& c : cases) {
    Call call;
    call.input = c.in;
    call.run(*user, 1);
    ASSERT_EQ(call.response.data.size(), 4u);
    EXPECT_EQ(call.u32(0), c.size);
  }
  Call init;
  init.input = {5};
  init.run(*user, 2);
  EXPECT_EQ(init.result, 0u);
  Call type = run(*other, 502), mode = run(*other, 503);
  EXPECT_EQ(type.response.data, std::vector<std::uint8_t>{5});
  EXPECT_EQ(mode.response.data, std::vector<std::uint8_t>{0});

  LogCapture log;
  Call match = run(*user, 504);
  EXPECT_EQ(match.response.data, std::vector<std::uint8_t>(128, 0));
  EXPECT_EQ(log.messages("streamplay", "matchmaking").size(), 1u);
  Call sizes = run(*user, 9);
  ASSERT_EQ(sizes.response.data.size(), 32u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sizes.u64(8 * i), 0x1000u);

  Call e1 = run(*user, 7), e2 = run(*other, 7);
  ASSERT_EQ(e1.response.copy_handles.size(), 1u);
  ASSERT_EQ(e2.response.copy_handles.size(), 1u);
  EXPECT_NE(e1.response.copy_handles[0], e2.response.copy_handles[0]);
  auto s1 = kernel::get_object_as<kernel::KEvent>(e1.response.copy_handles[0]);
  auto s2 = kernel::get_object_as<kernel::KEvent>(e2.response.copy_handles[0]);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->state, s2->state);
  EXPECT_FALSE(kernel::event_signalled(*s1->state));
}

TEST_F(Misc, EventsReadUnsignalledAfterResetAndAFullTableAnswersD201) {
  auto user = object_of(*make_nfp_user_manager(), 0);
  Call e = run(*user, 17);
  ASSERT_EQ(e.response.copy_handles.size(), 1u);
  auto event = kernel::get_object_as<kernel::KEvent>(e.response.copy_handles[0]);
  ASSERT_TRUE(event);
  kernel::signal_event(*misc_event(7));
  EXPECT_TRUE(event->is_signalled());
  reset_misc();
  EXPECT_FALSE(event->is_signalled());

  std::vector<std::uint32_t> filler;
  while (true) {
    const std::uint32_t h = kernel::add_handle(std::make_shared<kernel::KEvent>(misc_event(1), 0));
    if (!h) break;
    filler.push_back(h);
  }
  Call full = run(*user, 17);
  EXPECT_EQ(full.result, 0xD201u);
  EXPECT_TRUE(full.response.copy_handles.empty());
  for (std::uint32_t h : filler) kernel::remove_handle(h);
  EXPECT_EQ(run(*user, 17).result, 0u);
}

std::vector<std::size_t> g_chunks;
bool counting_source(void*, std::size_t size, long*) {
  g_chunks.push_back(size);
  return true;
}
bool failing_source(void*, std::size_t, long* status) {
  *status = 5;
  return false;
}

TEST_F(Misc, CsrngChunksTheHostGeneratorAndReportsItsFailure) {
  auto csrng = make_csrng();
  set_csrng_source(counting_source);
  g_chunks.clear();
  Call none = run(*csrng, 0);
  EXPECT_EQ(none.result, 0u);
  EXPECT_TRUE(g_chunks.empty());
  EXPECT_TRUE(none.response.data.empty());

  Call big;
  big.request.b_buffers.push_back({0x1000, 0x30000000});  // never written by the counting source
  big.run(*csrng, 0);
  EXPECT_EQ(big.result, 0u);
  EXPECT_EQ(g_chunks, (std::vector<std::size_t>{0x10000000, 0x10000000, 0x10000000}));

  set_csrng_source(failing_source);
  LogCapture log;
  std::vector<std::uint8_t> buffer(16);
  Call fail;
  fail.out(buffer).run(*csrng, 0);
  EXPECT_EQ(fail.result, 0x20Bu);
  EXPECT_EQ(log.messages("csrng", "failed").size(), 1u);

  set_csrng_source(nullptr);
  std::vector<std::uint8_t> a(64, 0), b(64, 0);
  Call ra, rb;
  ra.out(a).run(*csrng, 0);
  rb.out(b).run(*csrng, 0);
  EXPECT_EQ(ra.result, 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<std::uint8_t>(64, 0));
}

TEST_F(Misc, ClockRequestsAreKeptPerKindAndSixteenAtMost) {
  auto mm = make_mm();
  auto call = [&](std::uint32_t id, std::uint32_t w0, std::uint32_t w1 = 0) {
    Call c;
    c.in_u32(w0).in_u32(w1).run(*mm, id);
    EXPECT_EQ(c.result, 0u);
    return c;
  };
  call(0, 3);
  call(2, 3, 200);
  EXPECT_EQ(call(3, 3).u32(0), 200u);
  EXPECT_EQ(call(3, 4).u32(0), 0u);
  // A new request with id 3 would not match the old one for module 3.
  EXPECT_EQ(call(7, 3).u32(0), 0u);
  reset_misc();

  for (int i = 0; i < 16; ++i) call(4, 9);
  call(0, 1);  // request 17, not kept
  LogCapture log;
  Call seventeenth = call(4, 9);
  EXPECT_EQ(seventeenth.u32(0), 18u);
  EXPECT_EQ(log.messages("mm", "more than"), std::vector<std::string>{"more than 16 clock requests, request 18 is not kept"});
  call(6, 18, 7);
  EXPECT_EQ(call(7, 18).u32(0), 0u);
  call(6, 1, 11);
  EXPECT_EQ(call(7, 1).u32(0), 11u);

  reset_misc();
  call(0, 5);
  call(0, 5);
  call(2, 5, 1);  // sets the lower slot
  call(1, 5);     // frees it
  EXPECT_EQ(call(3, 5).u32(0), 0u);
}

std::vector<std::uint8_t> packet(const std::vector<std::uint8_t>& opus, std::uint32_t length) {
  std::vector<std::uint8_t> v(8 + opus.size(), 0);
  for (int i = 0; i < 4; ++i) v[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  if (!opus.empty()) std::memcpy(v.data() + 8, opus.data(), opus.size());
  return v;
}

TEST_F(Misc, HwopusAnswersPacketLengthAndSamplesFromTheHeader) {
  auto manager = make_hwopus();
  Call open;
  open.in_u32(48000).in_u32(2).run(*manager, 0);
  ASSERT_EQ(open.response.objects.size(), 1u);
  auto decoder = open.response.objects[0];
  struct Case {
    std::vector<std::uint8_t> opus;
    std::uint32_t length;
    std::uint32_t consumed, samples;
    bool libopus;
  } cases[] = {
      {{0xFC, 0, 0}, 3, 11, 960, true},
      {{0x01, 0, 0}, 3, 11, 960, true},
      {{0xFB, 0x83, 0}, 3, 11, 2880, true},
      {{0x03}, 1, 9, 0, false},
      {{0xFC, 0}, 3, 0, 0, false},  // announces more than it holds
      {{}, 0, 8, 0, false},
  };
  for (const auto& c : cases) {
    auto in = packet(c.opus, c.length);
    std::vector<std::uint8_t> out(16384, 0xAA);
    Call call;
    call.in_buffer(in.data(), in.size()).out(out).run(*decoder, 0);
    ASSERT_EQ(call.response.data.size(), 8u);
    EXPECT_EQ(call.u32(0), c.consumed);
    EXPECT_EQ(call.u32(4), c.samples);
    EXPECT_EQ(out, std::vector<std::uint8_t>(16384, 0));
    if (c.libopus) {
      EXPECT_EQ(opus_packet_get_nb_samples(c.opus.data(), static_cast<opus_int32>(c.opus.size()), 48000),
                static_cast<int>(c.samples));
    }
  }
  auto in = packet({0xFC, 0, 0}, 3);
  std::vector<std::uint8_t> small(100, 1);
  Call capped;
  capped.in_buffer(in.data(), in.size()).out(small).run(*decoder, 8);
  ASSERT_EQ(capped.response.data.size(), 16u);
  EXPECT_EQ(capped.u32(4), 25u);
  EXPECT_EQ(capped.u64(8), 0u);
  for (std::uint32_t id : {0u, 2u}) EXPECT_EQ(run(*decoder, id).response.data.size(), 8u);
  for (std::uint32_t id = 4; id <= 9; ++id) EXPECT_EQ(run(*decoder, id).response.data.size(), 16u);
  EXPECT_EQ(run(*manager, 2).result, 0x20Bu);
  Call work = run(*manager, 9);
  EXPECT_EQ(work.u32(0), 0x8000u);
}

TEST_F(Misc, HwopusDefaultsRateAndChannelsAndLogsOnlyFourOpens) {
  auto manager = make_hwopus();
  LogCapture log;
  std::uint32_t params[2] = {0, 9};
  Call ex;
  ex.in_buffer(params, sizeof params).run(*manager, 4);
  ASSERT_EQ(ex.response.objects.size(), 1u);
  auto in = packet({0xFC, 0, 0}, 3);
  std::vector<std::uint8_t> out(12, 0);
  Call call;
  call.in_buffer(in.data(), in.size()).out(out).run(*ex.response.objects[0], 0);
  EXPECT_EQ(call.u32(4), 3u);  // 12 bytes hold three 2-channel frames
  for (int i = 0; i < 6; ++i) run(*manager, 0);
  auto lines = log.messages("hwopus", "Opus decoder opened");
  // Earlier tests of this process may already have used some of the four.
  EXPECT_LE(lines.size(), 4u);
  EXPECT_GE(lines.size(), 1u);
  if (!lines.empty() && lines[0].find("cmd 4") != std::string::npos) {
    EXPECT_EQ(lines[0], "Opus decoder opened (cmd 4, 0 Hz, 9 channels): no Opus decoder here, it decodes silence");
  }
}

class Aoc : public Misc {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("aoc_" + std::to_string(::getpid()));
    next_folder();
  }
  void TearDown() override { fs::remove_all(root_); }
  // The list is cached per folder setting: each case takes a folder of its own.
  void next_folder(const std::string& extra = "") {
    dir_ = root_ / std::to_string(counter_++);
    fs::create_directories(dir_);
    settings(extra);
  }
  void settings(const std::string& extra) {
    use_settings("[title]\nprogram_id=0x" + hex(kProgram) + "\n[aoc]\ndir=" + dir_.string() + "\n" + extra);
    reset_misc();
  }
  static std::string hex(std::uint64_t v, bool upper = false) {
    char b[17];
    std::snprintf(b, sizeof b, upper ? "%016llX" : "%016llx", static_cast<unsigned long long>(v));
    return b;
  }
  void pack(std::uint64_t id, bool romfs = true, bool upper = false) {
    fs::create_directories(dir_ / hex(id, upper) / (romfs ? "romfs" : "other"));
  }
  void index_file(const std::string& text) { std::ofstream(dir_ / "indices.txt") << text; }
  std::vector<std::uint32_t> list(std::size_t bytes = 64) {
    std::vector<std::uint8_t> out(bytes, 0xEE);
    Call c;
    c.out(out).run(*make_aoc(), 3);
    std::vector<std::uint32_t> v(c.u32(0));
    if (!v.empty()) std::memcpy(v.data(), out.data(), v.size() * 4);
    return v;
  }
  // A program id of a title other than the built-in game.
  static constexpr std::uint64_t kProgram = 0x0100000000ABC000ull;
  fs::path root_, dir_;
  static inline int counter_ = 0;
};

TEST_F(Aoc, IndexFileListsPacksOnDiskSortedAndDistinct) {
  for (int i = 1; i <= 3; ++i) pack(kProgram + 0x1000 + i);
  index_file("3 1 3\n2");
  LogCapture log;
  EXPECT_EQ(list(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(log.messages("aoc", "add-on content(s)"),
            std::vector<std::string>{"3 add-on content(s) in " + dir_.string() + ": 1,2,3"});

  next_folder();
  for (int i = 1; i <= 3; ++i) pack(kProgram + 0x1000 + i);
  index_file("1 2 x 3");
  EXPECT_EQ(list(), (std::vector<std::uint32_t>{1, 2}));

  next_folder();
  pack(kProgram + 1 + 1);  // the second id form
  index_file("1 7");
  LogCapture missing;
  EXPECT_EQ(list(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(missing.messages("aoc", "index 7:").size(), 1u);

  settings("list=false\n");
  EXPECT_EQ(list(), std::vector<std::uint32_t>{});
  Call count = run(*make_aoc(), 2);
  EXPECT_EQ(count.u32(0), 0u);
}

TEST_F(Aoc, FolderScanTakesBothIdFormsAndIgnoresOthers) {
  pack(kProgram + 5, true, true);
  pack(kProgram + 0x1000);
  pack(kProgram + 0x1009, false);  // no romfs
  fs::create_directories(dir_ / hex(kProgram + 0x1002).substr(1) / "romfs");
  fs::create_directories(dir_ / ("0" + hex(kProgram + 0x1003)) / "romfs");
  EXPECT_EQ(list(), (std::vector<std::uint32_t>{0, 4}));
  std::vector<std::uint8_t> six(6, 0xEE);
  Call c;
  c.out(six).run(*make_aoc(), 3);
  EXPECT_EQ(c.u32(0), 1u);
  EXPECT_EQ(six, (std::vector<std::uint8_t>{0, 0, 0, 0, 0xEE, 0xEE}));

  Call count;
  count.in_u64(kProgram).run(*make_aoc(), 0);
  EXPECT_EQ(count.u32(0), 2u);
  Call other;
  other.in_u64(kProgram + 1).run(*make_aoc(), 0);
  EXPECT_EQ(other.u32(0), 0u);
  Call base = run(*make_aoc(), 4);
  EXPECT_EQ(base.u64(0), 0x1000u);
  EXPECT_EQ(run(*make_aoc(), 5).u64(0), kProgram + 0x1000);
}

TEST_F(Aoc, TheGamesIncompatiblePackIsSkipped) {
  const std::uint64_t game = vexa::game_profile().program_id;
  use_settings("[title]\nprogram_id=0x" + hex(game) + "\n[aoc]\ndir=" + dir_.string() + "\n");
  fs::create_directories(dir_ / hex(game + 0x1000 + 98) / "romfs");
  fs::create_directories(dir_ / hex(game + 0x1000 + 2) / "romfs");
  LogCapture log;
  EXPECT_EQ(list(), std::vector<std::uint32_t>{2});
  EXPECT_EQ(log.messages("aoc", "skipping incompatible").size(), 1u);
  index_file("98 2");
  use_settings("[title]\nprogram_id=0x" + hex(game) + "\n[aoc]\ndir=" + dir_.string() + "/\n");
  EXPECT_EQ(list(), std::vector<std::uint32_t>{2});
  EXPECT_EQ(log.messages("aoc", "skipping incompatible").size(), 2u);
}

TEST_F(Misc, AlbumPurchaseAndContents) {
  auto album = make_album_app();
  std::vector<std::uint8_t> b(4096, 0xAA), c(64, 0xBB);
  Call with_b;
  with_b.out(b).run(*album, 142);
  EXPECT_EQ(b, std::vector<std::uint8_t>(4096, 0));
  EXPECT_EQ(with_b.response.data, std::vector<std::uint8_t>(8, 0));
  Call with_c;
  with_c.request.b_buffers.push_back({0, 16});
  with_c.request.c_buffers.push_back({reinterpret_cast<std::uint64_t>(c.data()), c.size()});
  with_c.run(*album, 102);
  EXPECT_EQ(c, std::vector<std::uint8_t>(64, 0));
  EXPECT_EQ(run(*album, 141).response.data, std::vector<std::uint8_t>(8, 0));
  std::vector<std::uint8_t> untouched(32, 0x11);
  Call load;
  load.out(untouched).run(*album, 110);
  EXPECT_TRUE(load.response.data.empty());
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(32, 0x11));

  auto aoc = make_aoc();
  auto purchase = object_of(*aoc, 100);
  ASSERT_TRUE(purchase);
  EXPECT_EQ(purchase->name(), "IPurchaseEventManager");
  LogCapture log;
  EXPECT_EQ(run(*purchase, 3).result, 0x320A4u);
  EXPECT_EQ(log.messages("aoc", "PopPurchased"),
            std::vector<std::string>{"PopPurchasedProductInfo (cmd 3) answered with 0x320A4"});
  EXPECT_EQ(run(*purchase, 1).result, 0xBCBD5u);
  Call h1 = run(*purchase, 2), h2 = run(*object_of(*aoc, 101), 2);
  ASSERT_EQ(h1.response.copy_handles.size(), 1u);
  ASSERT_EQ(h2.response.copy_handles.size(), 1u);
  EXPECT_NE(h1.response.copy_handles[0], h2.response.copy_handles[0]);
  EXPECT_EQ(run(*object_of(*aoc, 110), 0).result, 0x2586Eu);
}

TEST_F(Misc, MiiDatabaseIsEmpty) {
  auto db = object_of(*make_mii_static(), 0);
  ASSERT_TRUE(db);
  struct Case {
    std::vector<std::uint8_t> in;
    std::uint32_t result;
  } cases[] = {{{5, 0, 0, 0}, 0}, {{6, 0, 0, 0}, 0x27E}, {{0xFF, 0xFF, 0xFF, 0xFF}, 0x27E}, {{}, 0}};
  for (const auto& c : cases) {
    Call call;
    call.input = c.in;
    call.run(*db, 7);
    EXPECT_EQ(call.result, c.result);
    EXPECT_EQ(call.response.data, c.result ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(88, 0));
  }
  std::vector<std::uint8_t> record(100);
  for (int i = 0; i < 100; ++i) record[i] = static_cast<std::uint8_t>(i + 1);
  Call echo;
  echo.input = record;
  echo.run(*db, 5);
  EXPECT_EQ(echo.response.data, std::vector<std::uint8_t>(record.begin(), record.begin() + 88));
  Call short_echo;
  short_echo.input.assign(87, 1);
  short_echo.run(*db, 10);
  EXPECT_EQ(short_echo.response.data, std::vector<std::uint8_t>(88, 0));
  for (std::uint32_t id : {0u, 1u, 20u}) EXPECT_EQ(run(*db, id).response.data, std::vector<std::uint8_t>{0});
  EXPECT_EQ(run(*db, 11).result, 0x87Eu);
  EXPECT_TRUE(run(*db, 24).response.data.empty());
}

TEST_F(Misc, NfcAndAmiiboReportNothingAttached) {
  auto nfp = object_of(*make_nfp_user_manager(), 0);
  auto nfp2 = object_of(*make_nfp_user_manager(), 0);
  EXPECT_EQ(run(*nfp, 19).u32(0), 0u);
  run(*nfp, 0);
  EXPECT_EQ(run(*nfp, 19).u32(0), 1u);
  EXPECT_EQ(run(*nfp2, 19).u32(0), 0u);
  run(*nfp, 1);
  EXPECT_EQ(run(*nfp, 19).u32(0), 0u);
  EXPECT_EQ(run(*nfp, 5).result, 0x8073u);

  auto nfc = object_of(*make_nfc_user_manager(), 0);
  run(*nfc, 400);
  EXPECT_EQ(run(*nfc, 402).u32(0), 0u);
  std::vector<std::uint8_t> devices(80, 0x33);
  Call list;
  list.out(devices).run(*nfc, 404);
  EXPECT_EQ(devices, std::vector<std::uint8_t>(80, 0));
  EXPECT_EQ(list.u32(0), 0u);
  EXPECT_EQ(run(*nfc, 408).result, 0x807Fu);

  auto mifare = object_of(*make_mifare_user_manager(), 0);
  for (std::uint32_t id : {0u, 1u, 400u}) EXPECT_EQ(run(*mifare, id).result, 0xBCBD5u);
}

TEST_F(Misc, OnlineBackupBananaAndHostTarget) {
  auto olsc = make_olsc();
  auto query = [&](std::uint64_t a, std::uint64_t b) {
    Call c;
    c.in_u64(a).in_u64(b).run(*olsc, 13);
    return c;
  };
  auto set = [&](std::vector<std::uint64_t> words) {
    Call c;
    for (auto w : words) c.in_u64(w);
    return c.run(*olsc, 14).result;
  };
  EXPECT_EQ(query(1, 2).result, 0xCAB3u);
  EXPECT_EQ(set({1}), 0xCAB3u);
  run(*olsc, 0);
  EXPECT_EQ(query(1, 2).response.data, std::vector<std::uint8_t>{2});
  EXPECT_EQ(set({0x100, 1, 2}), 0u);  // first byte 0, still enabled
  EXPECT_EQ(query(1, 2).response.data, std::vector<std::uint8_t>{1});
  EXPECT_EQ(query(1, 3).response.data, std::vector<std::uint8_t>{2});
  EXPECT_EQ(set({0, 1, 2}), 0u);
  EXPECT_EQ(query(1, 2).response.data, std::vector<std::uint8_t>{2});
  EXPECT_EQ(set({1}), 0xC8B3u);
  EXPECT_EQ(query(0, 0).result, 0xC8B3u);
  EXPECT_EQ(run(*make_olsc(), 13).result, 0xCAB3u);

  ipc::reset_registry();
  register_misc();
  auto banana = ipc::create_service("banana");
  LogCapture log;
  Call b;
  b.request.type = 4;
  b.run(*banana, 5);
  EXPECT_EQ(b.result, 0xBCBD5u);
  EXPECT_EQ(log.messages("banana"), std::vector<std::string>{"command 5 (msg type 4) asked of banana; answering StubService"});

  auto htcs = make_tma_htcs();
  EXPECT_EQ(run(*htcs, 130).result, 0x20Bu);
  EXPECT_EQ(run(*htcs, 200).result, 0xBCBD5u);
  EXPECT_EQ(run(*make_tma_htc(), 29).result, 0x20Bu);
  EXPECT_EQ(run(*ipc::create_service("pcm"), 1).result, 0xBCBD5u);
  auto registrar = object_of(*make_ectx(), 0);
  EXPECT_EQ(run(*registrar, 0).response.data, std::vector<std::uint8_t>(4, 0));
}

}  // namespace
}  // namespace vexa::services::test
