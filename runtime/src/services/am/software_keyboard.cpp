// The software keyboard applet: a fixed text from the settings, the player's
// text from the overlay keyboard, or the game's initial text; optionally
// passed through the game's own text check first.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "config/log.h"
#include "config/settings.h"
#include "platform/host_thread.h"
#include "services/am/applet_storage.h"
#include "services/am/library_applets.h"
#include "services/logfault/logfault.h"
#include "title/title_config.h"

namespace vexa::services {

namespace {

constexpr const char* kTag = "am";
constexpr std::uint32_t kMaxKeyboardLength = 500;
constexpr std::size_t kConfigMinSize = 980;
constexpr std::size_t kConfigLayoutASize = 1328;
constexpr std::size_t kMaxUtf8Text = 2003;
constexpr std::size_t kMaxUtf16Bytes = 2002;

bool swkbd_text_set() { return config::has("applet", "swkbd_text"); }

std::string answer_utf8(const AppletState& applet) { return utf16_to_utf8(applet.answer); }

// The answer as the game asked for it, cut to the storage's room.
void write_text(const AppletState& applet, std::vector<std::uint8_t>& storage, std::size_t at) {
  if (applet.utf8_text) {
    const std::string text = answer_utf8(applet);
    std::memcpy(storage.data() + at, text.data(), std::min(text.size(), kMaxUtf8Text));
  } else {
    const std::size_t bytes = std::min(applet.answer.size() * 2, kMaxUtf16Bytes);
    std::memcpy(storage.data() + at, applet.answer.data(), bytes);
  }
}

std::string check_message(const AppletState& applet, const std::vector<std::uint8_t>& reply) {
  if (reply.size() <= 4) return {};
  if (!applet.utf8_text) return read_utf16_text(reply, 4, 1002);
  std::string text;
  for (std::size_t i = 4; i < std::min<std::size_t>(reply.size(), kKeyboardAnswerSize) && reply[i] != 0; ++i)
    if (reply[i] >= 32 || reply[i] == 10) text.push_back(static_cast<char>(reply[i]));
  return text;
}

void keyboard_thread(std::shared_ptr<AppletState> applet, gfx::KeyboardQuestion question) {
  std::string text;
  const bool accepted = gfx::keyboard_ask(question, text);
  std::u16string answer = utf8_to_utf16(text);
  std::lock_guard lock(am_mutex());
  if (accepted) {
    const std::uint32_t max = question.max_length == 0 ? kMaxKeyboardLength : question.max_length;
    if (answer.size() > max) answer.resize(max);
    applet->answer = std::move(answer);
  }
  applet->keyboard_answered(accepted);
}

}  // namespace

void start_keyboard(const std::shared_ptr<AppletState>& applet) {
  AppletState& a = *applet;
  const auto* common = a.in_storage(0);
  const auto* config = a.in_storage(1);
  const auto* work = a.in_storage(2);
  const std::uint32_t version = common && common->size() >= 12 ? storage_value<std::uint32_t>(*common, 8) : 0;
  const title::TitleConfig* title_config = title::config();
  a.question.title = title_config ? title_config->name : std::string();
  if (config && config->size() >= kConfigMinSize) {
    const bool layout_a = config->size() == kConfigLayoutASize;
    const std::uint32_t max = storage_value<std::uint32_t>(*config, 940);
    a.question.max_length = max >= 1 && max <= kMaxKeyboardLength ? max : kMaxKeyboardLength;
    a.question.min_length = storage_value<std::uint32_t>(*config, 944);
    a.question.password = storage_value<std::uint32_t>(*config, 948) != 0;
    a.utf8_text = storage_value<std::uint8_t>(*config, layout_a ? 938 : 957) != 0;
    a.text_check = storage_value<std::uint8_t>(*config, layout_a ? 1165 : 976) != 0;
    a.question.ok_text = read_utf16_text(*config, 4, 9);
    a.question.header = read_utf16_text(*config, 36, 65);
    a.question.sub_text = read_utf16_text(*config, 166, 129);
    a.question.guide = read_utf16_text(*config, 424, 257);
    const auto offset = storage_value<std::int32_t>(*config, layout_a ? 956 : 960);
    const auto length = storage_value<std::int32_t>(*config, layout_a ? 960 : 964);
    if (work && offset >= 0 && length > 0)
      a.question.initial_text =
          read_utf16_text(*work, static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  } else {
    log::message(log::kWarn, kTag, "swkbd: no keyboard config among the %zu storages pushed: defaults used",
                 a.in_data.size());
    a.question.max_length = kMaxKeyboardLength;
  }
  log::message(log::kInfo, kTag,
               "swkbd: version 0x%x, config %zu bytes, work %zu bytes, max length %u, utf8 %d, text check %d, header "
               "\"%s\", guide \"%s\", initial \"%s\"",
               version, config ? config->size() : 0, work ? work->size() : 0, a.question.max_length, a.utf8_text ? 1 : 0,
               a.text_check ? 1 : 0, printable_text(a.question.header).c_str(),
               printable_text(a.question.guide).c_str(), printable_text(a.question.initial_text).c_str());

  if (swkbd_text_set()) {
    a.answer = utf8_to_utf16(config::get_string("applet", "swkbd_text", ""));
  } else if (overlay_keyboard()) {
    ask_overlay_keyboard(applet);
    return;
  } else {
    a.answer = utf8_to_utf16(a.question.initial_text.empty() ? std::string("Player") : a.question.initial_text);
  }
  if (a.answer.size() > a.question.max_length) a.answer.resize(a.question.max_length);
  a.keyboard_answered(true);
}

void AppletState::keyboard_answered(bool accepted) {
  if (completed) return;
  if (!accepted) {
    log::message(log::kInfo, kTag, "swkbd: cancelled");
    keyboard_finish(1);
    return;
  }
  log::message(log::kInfo, kTag, "swkbd: answering \"%s\"%s", printable_text(answer_utf8(*this)).c_str(),
               text_check ? " (to the game's text check first)" : "");
  if (!text_check) {
    keyboard_finish(0);
    return;
  }
  StorageData request = std::make_shared<std::vector<std::uint8_t>>(kKeyboardCheckRequestSize, 0);
  const std::uint64_t size = utf8_text ? answer_utf8(*this).size() + 1 : 2 * answer.size() + 2;
  std::memcpy(request->data(), &size, 8);
  write_text(*this, *request, 8);
  interactive_out.push_back(std::move(request));
  kernel::signal_event(*interactive_out_event);
}

void AppletState::keyboard_finish(std::uint32_t result) {
  StorageData storage = std::make_shared<std::vector<std::uint8_t>>(kKeyboardAnswerSize, 0);
  std::memcpy(storage->data(), &result, 4);
  if (result == 0) write_text(*this, *storage, 4);
  push_out_data(std::move(storage));
  end();
}

void ask_overlay_keyboard(const std::shared_ptr<AppletState>& applet) {
  try {
    platform::start_thread(keyboard_thread, applet, applet->question).detach();
  } catch (const std::system_error& e) {
    // Without the thread no answer would ever come: end as cancelled.
    log::message(log::kError, kTag, "swkbd: the keyboard thread could not start (%s): cancelled", e.what());
    applet->keyboard_answered(false);
  }
}

void keyboard_text_check(const std::shared_ptr<AppletState>& applet) {
  AppletState& a = *applet;
  if (a.applet_id != kAppletSoftwareKeyboard || !a.started || a.interactive_in.empty() || !a.text_check || a.completed)
    return;
  StorageData reply = std::move(a.interactive_in.front());
  a.interactive_in.pop_front();
  if (reply->size() != kKeyboardAnswerSize)
    log::message(log::kWarn, kTag, "swkbd: text check storage is %zu bytes, 0x7D8 expected", reply->size());
  const std::uint32_t result = reply->size() < 4 ? 1 : storage_value<std::uint32_t>(*reply, 0);
  if (result == 0 || result == 2) {
    a.keyboard_finish(0);
    return;
  }
  const std::string message = check_message(a, *reply);
  log::message(log::kWarn, kTag, "swkbd: the game rejected the text (text check result %u: \"%s\")", result,
               printable_text(message).c_str());
  if (!overlay_keyboard() || swkbd_text_set()) {
    a.keyboard_finish(1);
    return;
  }
  if (!message.empty()) a.question.guide = message;
  a.question.initial_text = answer_utf8(a);
  ask_overlay_keyboard(applet);
}

}  // namespace vexa::services
