// Applet storages, the application functions, the library applets and the
// software keyboard, driven through their service objects.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "fs/save_data.h"
#include "gfx/keyboard_exchange.h"
#include "kernel/handle_table.h"
#include "kernel/shared_memory.h"
#include "runtime/config/temp_dir.h"
#include "runtime/support/log_capture.h"
#include "services/am/am_state.h"
#include "services/am/applet_functions.h"
#include "services/am/applet_storage.h"
#include "services/am/library_applets.h"
#include "services/hid/hid.h"
#include "services/service_list.h"
#include "services_test_support.h"
#include "title/title_config.h"

namespace vexa::services {
namespace {

using test::call;
using test::Call;
using Bytes = std::vector<std::uint8_t>;

Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes b(4 * values.size());
  std::memcpy(b.data(), values.begin(), b.size());
  return b;
}
Bytes qword(std::uint64_t v) {
  Bytes b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

StorageData storage_of(const std::shared_ptr<ipc::Service>& object) {
  auto s = std::dynamic_pointer_cast<AmStorage>(object);
  EXPECT_TRUE(s) << "not a storage";
  return s ? s->data : nullptr;
}

std::shared_ptr<ipc::Service> creator() {
  ipc::Request request;
  ipc::Response response;
  EXPECT_EQ(make_library_applet_creator(request, response), 0u);
  return response.objects.at(0);
}

// Pushes `bytes` as a storage through `command` of the accessor.
std::uint32_t push(ipc::Service& accessor, Bytes bytes, std::uint32_t command = 100) {
  auto storage = make_am_storage(std::make_shared<Bytes>(std::move(bytes)));
  return call(accessor, command, {}, [&](ipc::Request& r) { r.objects.push_back(storage); }).result;
}

// Pops through `command`; empty with `result` set on failure.
Bytes pop(ipc::Service& accessor, std::uint32_t command = 101, std::uint32_t* result = nullptr) {
  Call c = call(accessor, command);
  if (result) *result = c.result;
  if (c.result != 0 || c.response.objects.empty()) return {};
  return *storage_of(c.response.objects[0]);
}

struct AppletFixture : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    config::clear();
    config::set("fs", "save_dir", dir.file("saves").c_str());
    config::set("title", "account_save_size", "0x80000");
    config::set("title", "account_save_journal", "0x20000");
    title::reload_config();
    reset_am();
    set_overlay_keyboard(false);
  }
  void TearDown() override {
    set_overlay_keyboard(false);
    config::clear();
    title::reload_config();
    reset_am();
  }
  std::shared_ptr<ipc::Service> accessor(std::uint32_t word, std::uint32_t mode = 0) {
    Call c = call(*creator(), 0, words({word, mode}));
    EXPECT_EQ(c.result, 0u);
    return c.object();
  }
};

// --- storages -------------------------------------------------------------

TEST_F(AppletFixture, StorageSizesRangesAndSharing) {
  auto make = creator();
  Call big = call(*make, 10, qword(0x10000000));
  ASSERT_EQ(big.result, 0u);
  auto big_accessor = call(*big.object(), 0).object();
  EXPECT_EQ(call(*big_accessor, 0).u64(0), 0x10000000u);
  big = Call{};
  EXPECT_EQ(call(*make, 10, qword(0x10000001)).result, kResultStorageTooLarge);
  EXPECT_EQ(call(*make, 10, {1, 2}).result, 0u) << "a size the input cannot hold is 0";

  auto storage = call(*make, 10, qword(12)).object();
  auto a = call(*storage, 0).object();
  auto b = call(*storage, 0).object();
  Bytes one = {0xAB};
  // Offset at the end: nothing to write succeeds, one byte does not.
  EXPECT_EQ(call(*a, 10, qword(12)).result, 0u);
  EXPECT_EQ(call(*a, 10, qword(12), [&](ipc::Request& r) { r.a_buffers.push_back({(std::uint64_t)one.data(), 1}); }).result,
            kResultStorageRange);
  EXPECT_EQ(call(*a, 10, qword(13)).result, kResultStorageRange);
  EXPECT_EQ(call(*a, 10, qword(~0ull)).result, kResultStorageRange) << "negative offset";
  // A write through one accessor is read through the other.
  Bytes text = {'a', 'b', 'c'};
  EXPECT_EQ(call(*a, 10, qword(9), [&](ipc::Request& r) { r.x_buffers.push_back({(std::uint64_t)text.data(), 3}); }).result,
            0u);
  Bytes out(3, 0);
  EXPECT_EQ(call(*b, 11, qword(9), [&](ipc::Request& r) { r.b_buffers.push_back({(std::uint64_t)out.data(), 3}); }).result,
            0u);
  EXPECT_EQ(out, text);
  Bytes too_long(16, 0x5A);
  EXPECT_EQ(call(*b, 11, qword(0), [&](ipc::Request& r) { r.b_buffers.push_back({(std::uint64_t)too_long.data(), 16}); }).result,
            kResultStorageRange);
  EXPECT_EQ(too_long, Bytes(16, 0x5A)) << "a refused read writes nothing";

  // Transfer memory smaller than the asked size: a zero-filled storage.
  auto tmem = std::make_shared<kernel::KTransferMemory>();
  Bytes backing(8, 0x77);
  tmem->address = reinterpret_cast<std::uint64_t>(backing.data());
  tmem->size = backing.size();
  const std::uint32_t handle = kernel::share_handle(tmem);
  Bytes in = {1, 0, 0, 0, 0, 0, 0, 0};
  Bytes size = qword(16);
  in.insert(in.end(), size.begin(), size.end());
  Call t = call(*make, 11, in, [&](ipc::Request& r) { r.copy_handles.push_back(handle); });
  ASSERT_EQ(t.result, 0u);
  EXPECT_EQ(*storage_of(t.object()), Bytes(16, 0));
}

// --- application functions -------------------------------------------------

TEST_F(AppletFixture, LaunchParametersAndUserChannel) {
  auto functions = make_application_functions();
  Call first = call(*functions, 1, words({2}));
  ASSERT_EQ(first.result, 0u);
  const Bytes user = *storage_of(first.object());
  ASSERT_EQ(user.size(), 136u);
  EXPECT_EQ(Bytes(user.begin(), user.begin() + 8), (Bytes{0xCA, 0x97, 0x94, 0xC7, 1, 0, 0, 0}));
  std::uint64_t uid[2];
  std::memcpy(uid, user.data() + 8, 16);
  EXPECT_EQ(uid[0], title::config()->user_id[0]);
  EXPECT_EQ(uid[1], title::config()->user_id[1]);
  EXPECT_EQ(call(*functions, 1, words({2})).result, kResultNothingToPop);
  EXPECT_EQ(call(*functions, 1, {2, 0, 0}).result, kResultNothingToPop) << "three bytes of input";

  for (std::uint8_t tag : {0xA, 0xB}) {
    auto s = make_am_storage(std::make_shared<Bytes>(Bytes{tag}));
    EXPECT_EQ(call(*functions, 122, {}, [&](ipc::Request& r) { r.objects.push_back(s); }).result, 0u);
  }
  EXPECT_EQ(call(*functions, 122, {}, [&](ipc::Request& r) { r.objects.push_back(make_application_functions()); }).result,
            kResultNotAStorage);
  EXPECT_EQ(*storage_of(call(*functions, 1, words({1})).object()), Bytes{0xB});
  EXPECT_EQ(*storage_of(call(*functions, 1, words({1})).object()), Bytes{0xA});
  EXPECT_EQ(call(*functions, 1, words({1})).result, kResultNothingToPop);
  EXPECT_EQ(call(*functions, 1, words({3})).result, kResultNothingToPop);
}

TEST_F(AppletFixture, LanguageVersionDeviceIdAndEvents) {
  struct Case {
    const char* mask;
    const char* language;
    std::uint32_t expected;
  };
  // The title record already moves an unsupported language to a supported one
  // or to American English; the answer then takes the lowest supported index
  // among the first 18.
  for (const Case& c : {Case{"0x3", "ja", 0}, Case{"0x6", "ja", 1}, Case{"0x4", "ja", 2}, Case{"0x100000", "ja", 1}}) {
    config::set("title", "supported_languages", c.mask);
    config::set("system", "language", c.language);
    title::reload_config();
    EXPECT_EQ(call(*make_application_functions(), 21).u64(0), title::language_code(c.expected))
        << c.mask << " " << c.language;
  }
  config::set("title", "display_version", "1.2.3-abcdefghijklmnop");
  title::reload_config();
  auto functions = make_application_functions();
  Call version = call(*functions, 23);
  ASSERT_EQ(version.response.data.size(), 16u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(version.response.data.data())), "1.2.3-abcdefghi");
  Call id = call(*functions, 50);
  EXPECT_EQ(std::string(id.response.data.begin(), id.response.data.end()), "WMUU-VVOENL-1882");
  const std::uint32_t h1 = call(*functions, 130).response.copy_handles.at(0);
  const std::uint32_t h2 = call(*functions, 210).response.copy_handles.at(0);
  auto e1 = kernel::get_object_as<kernel::KEvent>(h1);
  auto e2 = kernel::get_object_as<kernel::KEvent>(h2);
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->state, e2->state);
  EXPECT_FALSE(e1->is_signalled());
}

TEST_F(AppletFixture, AccountSaveIsMadeAndExtensionsAreRemembered) {
  auto functions = make_application_functions();
  Bytes uid = qword(title::config()->user_id[0]);
  Bytes second = qword(title::config()->user_id[1]);
  uid.insert(uid.end(), second.begin(), second.end());
  Bytes size_query = {1, 0, 0, 0, 0, 0, 0, 0};
  size_query.insert(size_query.end(), uid.begin(), uid.end());

  Call missing = call(*functions, 26, size_query);
  EXPECT_EQ(missing.result, 0x7D402u);
  EXPECT_EQ(missing.u64(0), 0u);
  EXPECT_EQ(missing.u64(8), 0u);

  Call ensure = call(*functions, 20, uid);
  EXPECT_EQ(ensure.result, 0u);
  EXPECT_EQ(ensure.u64(0), 0u);
  EXPECT_EQ(call(*functions, 20, uid).result, 0u) << "an existing save is success";
  std::array<std::uint8_t, 16> id{};
  std::memcpy(id.data(), uid.data(), 16);
  EXPECT_EQ(fs::get_account_save_size(id).size, 0x80000);
  Call sizes = call(*functions, 26, size_query);
  EXPECT_EQ(sizes.result, 0u);
  EXPECT_EQ(sizes.u64(0), 0x80000u);
  EXPECT_EQ(sizes.u64(8), 0x20000u);

  Bytes extend(40, 0);
  extend[0] = 1;
  const std::uint64_t data = 0x100000, journal = 0x40000;
  std::memcpy(extend.data() + 24, &data, 8);
  std::memcpy(extend.data() + 32, &journal, 8);
  EXPECT_EQ(call(*functions, 25, extend).u64(0), 0u);
  Bytes stranger(24, 0x99);
  stranger[0] = 1;
  Call extended = call(*functions, 26, stranger);
  EXPECT_EQ(extended.result, 0u);
  EXPECT_EQ(extended.u64(0), 0x100000u);
  EXPECT_EQ(extended.u64(8), 0x40000u);
  EXPECT_EQ(fs::get_account_save_size(id).size, 0x80000) << "the host save keeps its size";

  extend.resize(32);
  call(*functions, 25, extend);
  EXPECT_EQ(call(*functions, 26, size_query).u64(8), 0u) << "a journal size the input cannot hold is 0";
  EXPECT_EQ(call(*functions, 26, {0}).u64(0), 0u) << "other types answer zeros";
}

// --- library applets --------------------------------------------------------

TEST_F(AppletFixture, CreatorRefusesTheInlineKeyboardAndEchoesTheWord) {
  EXPECT_EQ(call(*creator(), 0, words({0x11, 1})).result, kResultInlineKeyboard);
  EXPECT_EQ(call(*creator(), 3, words({0x11, 0})).result, 0u);
  auto applet = accessor(12 + 65536, 3);
  Call info = call(*applet, 120);
  EXPECT_EQ(info.u32(0), 12u + 65536u);
  EXPECT_EQ(info.u32(4), 3u);
}

TEST_F(AppletFixture, ControllerSupportAnswersConnectedPlayersWithinTheGamesRange) {
  struct Case {
    int connected;
    std::vector<Bytes> pushed;  // the third storage carries min, max and the single-mode byte
    std::uint8_t answer;
  };
  const Bytes common(8, 0), private_arg(8, 0);
  const Case cases[] = {
      {1, {common, private_arg, {2, 4, 0, 0, 0, 0}}, 2},
      {6, {common, private_arg, {2, 4, 0, 0, 0, 0}}, 4},
      {6, {common, private_arg, {2, 0, 0, 0, 0, 0}}, 6},  // max 0 means 8
      {3, {common, private_arg, {2, 4, 0, 0, 0, 1}}, 1},  // single mode
      {0, {common, private_arg}, 1},                      // no range: clamp to 1..8
      {5, {common, private_arg, {0xFF, 9, 0, 0, 0, 0}}, 5},
  };
  for (const Case& c : cases) {
    {
      HidState& hid = hid_state();
      std::lock_guard lock(hid.lock);
      for (int i = 0; i < 8; ++i) hid.live_entries[i] = i < c.connected;
    }
    auto applet = accessor(12);
    for (const Bytes& b : c.pushed) ASSERT_EQ(push(*applet, b), 0u);
    auto applet_state_event = kernel::get_object_as<kernel::KEvent>(call(*applet, 0).response.copy_handles.at(0));
    EXPECT_EQ(call(*applet, 1).response.data.at(0), 0) << "not completed before Start";
    EXPECT_EQ(call(*applet, 10).result, 0u);
    EXPECT_TRUE(applet_state_event->is_signalled());
    EXPECT_EQ(call(*applet, 1).response.data.at(0), 1);
    std::uint32_t result = 0;
    const Bytes out = pop(*applet, 101, &result);
    ASSERT_EQ(out.size(), 12u);
    EXPECT_EQ(out[0], c.answer) << c.connected << " connected";
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), Bytes(11, 0));
    pop(*applet, 101, &result);
    EXPECT_EQ(result, kResultNothingToPop);
  }
  std::lock_guard lock(hid_state().lock);
  for (bool& e : hid_state().live_entries) e = false;
}

TEST_F(AppletFixture, PlayerSelectShopErrorAndUnknownApplets) {
  testing::LogCapture log;
  auto select = accessor(16);
  push(*select, Bytes(8, 0));
  push(*select, words({1}));
  call(*select, 10);
  const Bytes answer = pop(*select);
  ASSERT_EQ(answer.size(), 24u);
  EXPECT_EQ(answer[0], 0x7C);
  EXPECT_EQ(answer[1], 0x02);
  EXPECT_EQ(Bytes(answer.begin() + 8, answer.end()), Bytes(16, 0));

  auto shop = accessor(20);
  call(*shop, 10);
  EXPECT_EQ(call(*shop, 1).response.data.at(0), 1);
  std::uint32_t result = 0;
  pop(*shop, 101, &result);
  EXPECT_EQ(result, kResultNothingToPop);
  EXPECT_EQ(call(*shop, 30).result, kResultAppletCancelled);

  auto error = accessor(14);
  push(*error, Bytes(8, 0));
  Bytes arg(20, 0);
  arg[16] = 0x94;
  arg[17] = 0x02;
  push(*error, arg);
  call(*error, 10);
  EXPECT_EQ(call(*error, 30).result, 0u);
  EXPECT_EQ(log.count("error applet: the game shows error 2148-0001 (result 0x294, argument type 0, 20 bytes)"), 1);

  // The game's dialog text stays on one log line.
  auto app_error = accessor(14);
  push(*app_error, Bytes(8, 0));
  Bytes app(2068, 0);
  app[0] = 2;
  app[8] = 7;
  std::memcpy(app.data() + 12, "en-US", 5);
  std::memcpy(app.data() + 20, "Line one\nLine\rtwo\x01", 18);
  push(*app_error, app);
  call(*app_error, 10);
  EXPECT_EQ(log.count("error applet: the game shows application error 7 (language \"en-US\"): dialog \"Line one\\nLine\\rtwo.\", full screen \"\""),
            1);

  auto other = accessor(18);
  call(*other, 10);
  EXPECT_EQ(call(*other, 1).response.data.at(0), 1);
  EXPECT_EQ(log.count("library applet 0x12 started ("), 1);
  EXPECT_EQ(log.count("): it ends at once with no output"), 1);
}

TEST_F(AppletFixture, ExitBeforeStartStillRunsTheBranchOnce) {
  auto applet = accessor(12);
  call(*applet, 20);
  EXPECT_EQ(call(*applet, 1).response.data.at(0), 1);
  auto event = kernel::get_object_as<kernel::KEvent>(call(*applet, 0).response.copy_handles.at(0));
  kernel::clear_event(*event->state);
  call(*applet, 10);
  EXPECT_TRUE(event->is_signalled()) << "Start tests started, not completed";
  call(*applet, 10);  // a second Start changes nothing
  EXPECT_EQ(pop(*applet).size(), 12u);
  std::uint32_t result = 0;
  pop(*applet, 101, &result);
  EXPECT_EQ(result, kResultNothingToPop);
  EXPECT_EQ(call(*applet, 100).result, kResultNotAStorage) << "a push without a storage";
}

// --- software keyboard ------------------------------------------------------

// A keyboard config of `size` bytes: maximum length, UTF-8 and text-check flags
// at the layout's offsets, an initial text in the work buffer.
Bytes keyboard_config(std::size_t size, std::uint32_t max, bool utf8, bool text_check) {
  Bytes c(size, 0);
  const bool a = size == 1328;
  std::memcpy(c.data() + 940, &max, 4);
  c[a ? 938 : 957] = utf8;
  c[a ? 1165 : 976] = text_check;
  const char16_t header[] = u"Name?";
  std::memcpy(c.data() + 36, header, sizeof header - 2);
  const std::int32_t offset = 0, length = 4;
  std::memcpy(c.data() + (a ? 956 : 960), &offset, 4);
  std::memcpy(c.data() + (a ? 960 : 964), &length, 4);
  return c;
}

Bytes work_buffer(const std::u16string& text) {
  Bytes w(64, 0);
  std::memcpy(w.data(), text.data(), text.size() * 2);
  return w;
}

std::u16string utf16_at(const Bytes& b, std::size_t at) {
  std::u16string s;
  for (std::size_t i = at; i + 1 < b.size(); i += 2) {
    char16_t u;
    std::memcpy(&u, b.data() + i, 2);
    if (u == 0) break;
    s.push_back(u);
  }
  return s;
}

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST_F(AppletFixture, KeyboardAnswersFromSettingsOrTheInitialText) {
  testing::LogCapture log;
  config::set("applet", "swkbd_text", "abc");
  auto kb = accessor(17);
  push(*kb, Bytes(12, 0));
  push(*kb, keyboard_config(1000, 2, false, false));
  push(*kb, work_buffer(u"Initial"));
  call(*kb, 10);
  Bytes answer = pop(*kb);
  ASSERT_EQ(answer.size(), kKeyboardAnswerSize);
  EXPECT_EQ(u32_at(answer, 0), 0u);
  EXPECT_EQ(utf16_at(answer, 4), u"ab");

  config::clear();
  auto plain = accessor(17);
  call(*plain, 10);
  EXPECT_EQ(log.count("swkbd: no keyboard config among the 0 storages pushed: defaults used"), 1);
  EXPECT_EQ(utf16_at(pop(*plain), 4), u"Player");

  // Maximum length 0 or 501 becomes 500; the initial text is the answer.
  for (std::uint32_t max : {0u, 501u}) {
    auto kb2 = accessor(17);
    push(*kb2, Bytes(12, 0));
    push(*kb2, keyboard_config(1328, max, true, false));
    push(*kb2, work_buffer(u"Init"));
    call(*kb2, 10);
    const Bytes a = pop(*kb2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data() + 4)), "Init") << "UTF-8 at the 1328-byte layout";
  }
  EXPECT_EQ(log.count("max length 500, utf8 1, text check 0, header \"Name?\""), 2);
}

TEST_F(AppletFixture, KeyboardLayoutsTakeTheirFlagsFromTheirOwnOffsets) {
  for (std::size_t size : {std::size_t{1328}, std::size_t{1000}}) {
    // The other layout's flag bytes set too: only this layout's count.
    Bytes config = keyboard_config(size, 10, true, true);
    const bool a = size == 1328;
    config[a ? 957 : 938] = 0;
    auto kb = accessor(17);
    push(*kb, Bytes(12, 0));
    push(*kb, config);
    push(*kb, work_buffer(u"Kay"));
    call(*kb, 10);
    EXPECT_EQ(call(*kb, 1).response.data.at(0), 0) << "waits for the text check";
    const Bytes request = pop(*kb, 104);
    ASSERT_EQ(request.size(), kKeyboardCheckRequestSize) << size;
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, request.data(), 8);
    EXPECT_EQ(bytes, 4u) << "UTF-8 'Kay' and its terminator";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.data() + 8)), "Kay");
  }
}

TEST_F(AppletFixture, TextCheckRepliesAcceptOrCancelWithoutTheOverlay) {
  struct Case {
    std::uint32_t reply;
    std::uint32_t final_result;
  };
  for (const Case c : {Case{2, 0}, Case{0, 0}, Case{1, 1}}) {
    auto kb = accessor(17);
    push(*kb, Bytes(12, 0));
    push(*kb, keyboard_config(1000, 20, false, true));
    push(*kb, work_buffer(u"Bob"));
    call(*kb, 10);
    const Bytes request = pop(*kb, 104);
    ASSERT_EQ(request.size(), kKeyboardCheckRequestSize);
    EXPECT_EQ(request[0], 8) << "UTF-16 'Bob' with its terminator: 8 bytes";
    Bytes reply(kKeyboardAnswerSize, 0);
    std::memcpy(reply.data(), &c.reply, 4);
    EXPECT_EQ(push(*kb, reply, 103), 0u);
    EXPECT_EQ(call(*kb, 1).response.data.at(0), 1);
    const Bytes answer = pop(*kb);
    EXPECT_EQ(u32_at(answer, 0), c.final_result);
    EXPECT_EQ(utf16_at(answer, 4), c.final_result == 0 ? u"Bob" : u"");
  }
}

TEST_F(AppletFixture, LongUtf8AnswersAreCutButTheirSizeIsKept) {
  config::set("applet", "swkbd_text", std::string(2010, 'x').c_str());
  auto kb = accessor(17);
  push(*kb, Bytes(12, 0));
  Bytes cfg = keyboard_config(1000, 500, true, true);
  push(*kb, cfg);
  call(*kb, 10);
  const Bytes request = pop(*kb, 104);
  std::uint64_t size = 0;
  std::memcpy(&size, request.data(), 8);
  EXPECT_EQ(size, 501u) << "the answer is first cut to the maximum length";

  // Without a text check and a maximum above the storage's room.
  config::set("applet", "swkbd_text", std::string(2010, 'y').c_str());
  auto kb2 = accessor(17);
  push(*kb2, Bytes(12, 0));
  push(*kb2, keyboard_config(1000, 500, true, false));
  call(*kb2, 10);
  const Bytes answer = pop(*kb2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.data() + 4), answer.size() - 4).find('\0'), 500u);
}

// The overlay's side, played by the test: waits for a question and answers it.
gfx::KeyboardQuestion wait_question(std::uint64_t& id) {
  gfx::KeyboardQuestion q;
  for (int i = 0; i < 2000 && (id = gfx::keyboard_pending(&q)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(id, 0u) << "no question reached the overlay";
  return q;
}

bool wait_completed(ipc::Service& kb) {
  for (int i = 0; i < 2000; ++i) {
    if (call(kb, 1).response.data.at(0) == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(AppletFixture, OverlayKeyboardAsksAgainAfterARejectionAndCancels) {
  set_overlay_keyboard(true);
  config::set("title", "name", "Skyrun");
  title::reload_config();
  auto kb = accessor(17);
  push(*kb, Bytes(12, 0));
  push(*kb, keyboard_config(1000, 5, false, true));
  push(*kb, work_buffer(u"Abc"));
  auto interactive = kernel::get_object_as<kernel::KEvent>(call(*kb, 106).response.copy_handles.at(0));
  call(*kb, 10);
  EXPECT_EQ(call(*kb, 1).response.data.at(0), 0) << "the overlay is asked; the applet runs";

  std::uint64_t id = 0;
  gfx::KeyboardQuestion q = wait_question(id);
  EXPECT_EQ(q.title, "Skyrun");
  EXPECT_EQ(q.header, "Name?");
  EXPECT_EQ(q.initial_text, "Abc");
  EXPECT_EQ(q.max_length, 5u);
  gfx::keyboard_answer(id, true, "Typed text");  // cut to 5 units
  for (int i = 0; i < 2000 && !interactive->is_signalled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const Bytes request = pop(*kb, 104);
  ASSERT_EQ(request.size(), kKeyboardCheckRequestSize);
  EXPECT_EQ(utf16_at(request, 8), u"Typed");

  Bytes reply(kKeyboardAnswerSize, 0);
  reply[0] = 1;
  const char16_t message[] = u"Not allowed";
  std::memcpy(reply.data() + 4, message, sizeof message);
  push(*kb, reply, 103);
  gfx::KeyboardQuestion again = wait_question(id);
  EXPECT_EQ(again.guide, "Not allowed");
  EXPECT_EQ(again.initial_text, "Typed");
  gfx::keyboard_answer(id, false, "");
  ASSERT_TRUE(wait_completed(*kb));
  const Bytes answer = pop(*kb);
  ASSERT_EQ(answer.size(), kKeyboardAnswerSize);
  EXPECT_EQ(u32_at(answer, 0), 1u);
  EXPECT_EQ(Bytes(answer.begin() + 4, answer.end()), Bytes(answer.size() - 4, 0));
}

TEST(KeyboardText, Utf8ToUtf16Table) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  const Case cases[] = {
      {"ab", u"ab"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\x80z", u"\uFFFDz"},
      {"\xF8z", u"\uFFFDz"},
      {"\xE2\x82", u"\uFFFD\uFFFD"},  // cut by the end: one byte at a time
      {"\xE2z", u"\uFFFDz"},          // broken sequence: resume at the breaking byte
      {"\xF4\x90\x80\x80", u"\uFFFD"},
      {"\xED\xA0\x80", std::u16string(1, char16_t(0xD800))},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_to_utf16(c.in), c.out) << c.in;
  const std::u16string pair = u"\U0001F600";
  EXPECT_EQ(utf16_to_utf8(pair), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xDC00))), "\xED\xB0\x80") << "a lone surrogate as its own value";
  Bytes units = {'a', 0, 1, 0, '\n', 0, 'b', 0, 0, 0, 'c', 0, 'd'};
  EXPECT_EQ(read_utf16_text(units, 0, 10), "a\nb") << "control units skipped, a 0 ends";
  EXPECT_EQ(read_utf16_text(units, 10, 5), "c") << "a unit past the end stops";
  EXPECT_EQ(read_utf16_text(units, 100, 5), "");
}

}  // namespace
}  // namespace vexa::services
