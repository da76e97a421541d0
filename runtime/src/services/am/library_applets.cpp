#include "services/am/library_applets.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "config/log.h"
#include "services/am/applet_functions.h"
#include "services/am/applet_storage.h"
#include "services/hid/hid.h"
#include "services/logfault/logfault.h"
#include "title/title_config.h"

namespace vexa::services {

namespace {

constexpr const char* kTag = "am";

// Bytes [begin, end) of the storage up to the first zero byte.
std::string zero_ended(const std::vector<std::uint8_t>& bytes, std::size_t begin, std::size_t end) {
  end = std::min(end, bytes.size());
  std::string text;
  for (std::size_t i = begin; i < end && bytes[i] != 0; ++i) text.push_back(static_cast<char>(bytes[i]));
  return text;
}

StorageData new_storage(std::size_t size) { return std::make_shared<std::vector<std::uint8_t>>(size, 0); }

void controller_support(AppletState& applet) {
  int min = 1, max = 8;
  bool single = false;
  if (const auto* arg = applet.in_storage(2); arg && applet.in_data.size() >= 3 && arg->size() >= 6) {
    min = static_cast<std::int8_t>((*arg)[0]);
    max = (*arg)[1] >= 1 && (*arg)[1] <= 8 ? (*arg)[1] : 8;
    if (min <= 0 || min > max) min = 1;
    single = (*arg)[5] != 0;
  }
  const int connected = static_cast<int>(std::min<std::uint32_t>(hid_connected_players(), 8));
  const int answer = single ? 1 : (connected > max ? max : std::max(connected, min));
  log::message(log::kInfo, kTag,
               "controller support applet 0x%x: answering %d player(s), success (%d connected, the game asked for "
               "%d..%d%s)",
               applet.applet_word, answer, connected, min, max, single ? ", single mode" : "");
  StorageData out = new_storage(12);
  (*out)[0] = static_cast<std::uint8_t>(answer);
  applet.push_out_data(std::move(out));
}

void player_select(AppletState& applet) {
  std::uint32_t mode = 0;
  if (const auto* arg = applet.in_storage(1); arg && applet.in_data.size() >= 2 && arg->size() >= 4)
    mode = storage_value<std::uint32_t>(*arg, 0);
  StorageData out = new_storage(24);
  if (mode == 0) {
    const title::TitleConfig* config = title::config();
    const std::uint64_t user[2] = {config ? config->user_id[0] : 1, config ? config->user_id[1] : 0x7665786175736572ull};
    std::memcpy(out->data() + 8, user, 16);
    log::message(log::kInfo, kTag, "player select applet 0x%x (user selector): answering the one user", applet.applet_word);
  } else {
    const std::uint64_t result = kResultPlayerSelectCancelled;
    std::memcpy(out->data(), &result, 8);
    log::message(log::kInfo, kTag, "player select applet 0x%x (account mode %u): offline here, cancelled by the player (0x27C)",
                 applet.applet_word, mode);
  }
  applet.push_out_data(std::move(out));
}

void error_applet(AppletState& applet) {
  const auto* arg = applet.in_storage(1);
  if (!arg || applet.in_data.size() < 2 || arg->empty()) {
    log::message(log::kInfo, kTag, "error applet: no error argument among the %zu storages pushed", applet.in_data.size());
    return;
  }
  const std::uint32_t type = (*arg)[0];
  const std::size_t size = arg->size();
  if (type == 0 || type == 4) {
    std::uint32_t result = 0;
    if (type == 0 && size >= 20) result = storage_value<std::uint32_t>(*arg, 16);
    if (type == 4 && size >= 12) result = storage_value<std::uint32_t>(*arg, 8);
    log::message(log::kInfo, kTag, "error applet: the game shows error %04u-%04u (result 0x%x, argument type %u, %zu bytes)",
                 (result & 0x1FF) + 2000, (result >> 9) & 0x1FFF, result, type, size);
  } else if (type == 2) {
    std::uint32_t number = 0;
    std::string language, dialog, full_screen;
    if (size > 11) {
      number = storage_value<std::uint32_t>(*arg, 8);
      language = zero_ended(*arg, 12, 20);
      dialog = zero_ended(*arg, 20, 2068);
      full_screen = zero_ended(*arg, 2068, 4116);
    }
    // The game's texts go into one log line each: escaped, never split.
    log::message(log::kInfo, kTag, "error applet: the game shows application error %u (language \"%s\"): dialog \"%s\", full screen \"%s\"",
                 number, printable_text(language).c_str(), printable_text(dialog).c_str(),
                 printable_text(full_screen).c_str());
  } else {
    log::message(log::kInfo, kTag, "error applet: argument type %u (%zu bytes), not decoded", type, size);
  }
}

const char* cancelled_kind(std::uint32_t id) {
  switch (id) {
    case kAppletDataManagement: return "data management (save data does not fit): nothing freed";
    case kAppletNetConnect: return "network connection: offline, not resolved";
    case kAppletShop: return "shop: no eShop here";
    case kAppletFriends: return "friends (friend invitation): offline, no invitation sent";
    case kAppletGameShare: return "GameShare matchmaking: no guests here";
    default: return nullptr;
  }
}

// Under am_mutex: the front of a queue as a new storage object.
std::uint32_t pop_storage(std::deque<StorageData> AppletState::*queue,
                          std::shared_ptr<kernel::EventState> AppletState::*event,
                          const std::shared_ptr<AppletState>& applet, ipc::Response& response) {
  StorageData taken;
  {
    std::lock_guard lock(am_mutex());
    auto& q = (*applet).*queue;
    if (q.empty()) {
      kernel::clear_event(*((*applet).*event));
      return kResultNothingToPop;
    }
    taken = std::move(q.front());
    q.pop_front();
    if (q.empty()) kernel::clear_event(*((*applet).*event));
  }
  response.objects.push_back(make_am_storage(std::move(taken)));
  return 0;
}

std::uint32_t push_storage(std::deque<StorageData> AppletState::*queue, const std::shared_ptr<AppletState>& applet,
                           ipc::Request& request, bool text_check) {
  StorageData copy = pushed_storage(request);
  if (!copy) return kResultNotAStorage;
  std::lock_guard lock(am_mutex());
  ((*applet).*queue).push_back(std::move(copy));
  if (text_check) keyboard_text_check(applet);
  return 0;
}

std::uint32_t create_library_applet(const char* name, ipc::Request& request, ipc::Response& response) {
  const std::uint32_t word = request.size >= 4 ? request.u32(0) : 0;
  const std::uint32_t mode = request.size >= 8 ? request.u32(4) : 0;
  if ((word & 0xFFFF) == kAppletSoftwareKeyboard && mode != 0) {
    log::message(log::kWarn, kTag, "%s(applet 0x%x, mode %u): the inline software keyboard is not supported", name, word,
                 mode);
    return kResultInlineKeyboard;
  }
  log::message(log::kInfo, kTag, "%s(applet 0x%x, mode %u)", name, word, mode);
  response.objects.push_back(make_library_applet_accessor(word, mode));
  return 0;
}

}  // namespace

AppletState::AppletState(std::uint32_t word, std::uint32_t requested_mode)
    : applet_id(word & 0xFFFF),
      applet_word(word),
      mode(requested_mode),
      state_changed_event(kernel::make_event_state(false)),
      out_data_event(kernel::make_event_state(false)),
      interactive_out_event(kernel::make_event_state(false)),
      cmd170_event(kernel::make_event_state(false)) {}

const std::vector<std::uint8_t>* AppletState::in_storage(std::size_t index) const {
  return index < in_data.size() && in_data[index] ? in_data[index].get() : nullptr;
}

void AppletState::push_out_data(StorageData data) {
  out_data.push_back(std::move(data));
  kernel::signal_event(*out_data_event);
}

void AppletState::end() {
  completed = true;
  kernel::signal_event(*state_changed_event);
}

void start_library_applet(const std::shared_ptr<AppletState>& applet) {
  AppletState& a = *applet;
  if (a.started) return;
  a.started = true;
  switch (a.applet_id) {
    case kAppletControllerSupport: controller_support(a); break;
    case kAppletPlayerSelect: player_select(a); break;
    case kAppletError: error_applet(a); break;
    case kAppletSoftwareKeyboard: start_keyboard(applet); return;  // it ends itself
    default:
      if (const char* kind = cancelled_kind(a.applet_id)) {
        log::message(log::kInfo, kTag, "library applet 0x%x started (%s): it ends as cancelled by the player", a.applet_word,
                     kind);
      } else {
        log::message(log::kWarn, kTag,
                     "library applet 0x%x started (not among the applets this game was seen to launch): it ends at once "
                     "with no output",
                     a.applet_word);
      }
      break;
  }
  a.end();
}

std::shared_ptr<ipc::Service> make_library_applet_accessor(std::uint32_t word, std::uint32_t mode) {
  auto applet = std::make_shared<AppletState>(word, mode);
  return ipc::make_service("ILibraryAppletAccessor", [applet](ipc::Service& s) {
    s.add_command(0, "GetAppletStateChangedEvent", [applet](ipc::Request&, ipc::Response& response) -> std::uint32_t {
      push_event_handle(response, applet->state_changed_event);
      return 0;
    });
    s.add_command(1, "IsCompleted", [applet](ipc::Request&, ipc::Response& response) -> std::uint32_t {
      std::lock_guard lock(am_mutex());
      response.data.push_back(applet->completed ? 1 : 0);
      return 0;
    });
    s.add_command(10, "Start", [applet](ipc::Request&, ipc::Response&) -> std::uint32_t {
      std::lock_guard lock(am_mutex());
      start_library_applet(applet);
      return 0;
    });
    auto exit = [applet](ipc::Request&, ipc::Response&) -> std::uint32_t {
      std::lock_guard lock(am_mutex());
      if (!applet->completed) applet->end();
      return 0;
    };
    s.add_command(20, "RequestExit", exit);
    s.add_command(25, "Terminate", exit);
    s.add_command(30, "GetResult", [applet](ipc::Request&, ipc::Response&) -> std::uint32_t {
      return cancelled_kind(applet->applet_id) ? kResultAppletCancelled : 0;
    });
    s.add_command(50, "SetOutOfFocusApplicationSuspendingEnabled", ignored("SetOutOfFocusApplicationSuspendingEnabled", 0));
    s.add_command(60, "PresetLibraryAppletGpuTimeSliceZero", ignored("PresetLibraryAppletGpuTimeSliceZero", 0));
    s.add_command(90, "Cmd90", ignored("ILibraryAppletAccessor Cmd90", 0));
    s.add_command(100, "PushInData", [applet](ipc::Request& request, ipc::Response&) {
      return push_storage(&AppletState::in_data, applet, request, false);
    });
    s.add_command(101, "PopOutData", [applet](ipc::Request&, ipc::Response& response) {
      return pop_storage(&AppletState::out_data, &AppletState::out_data_event, applet, response);
    });
    s.add_command(102, "PushExtraStorage", [](ipc::Request& request, ipc::Response&) -> std::uint32_t {
      return pushed_storage(request) ? 0 : kResultNotAStorage;
    });
    s.add_command(103, "PushInteractiveInData", [applet](ipc::Request& request, ipc::Response&) {
      return push_storage(&AppletState::interactive_in, applet, request, true);
    });
    s.add_command(104, "PopInteractiveOutData", [applet](ipc::Request&, ipc::Response& response) {
      return pop_storage(&AppletState::interactive_out, &AppletState::interactive_out_event, applet, response);
    });
    s.add_command(105, "GetPopOutDataEvent", [applet](ipc::Request&, ipc::Response& response) -> std::uint32_t {
      push_event_handle(response, applet->out_data_event);
      return 0;
    });
    s.add_command(106, "GetPopInteractiveOutDataEvent", [applet](ipc::Request&, ipc::Response& response) -> std::uint32_t {
      push_event_handle(response, applet->interactive_out_event);
      return 0;
    });
    s.add_command(110, "NeedsToExitProcess", ignored("NeedsToExitProcess", 1));
    s.add_command(120, "GetLibraryAppletInfo", [applet](ipc::Request&, ipc::Response& response) -> std::uint32_t {
      response.push_u32(applet->applet_word);
      response.push_u32(applet->mode);
      return 0;
    });
    s.add_command(150, "RequestForAppletToGetForeground", ignored("RequestForAppletToGetForeground", 0));
    s.add_command(170, "Cmd170", [applet](ipc::Request&, ipc::Response& response) -> std::uint32_t {
      push_event_handle(response, applet->cmd170_event);
      return 0;
    });
  });
}

std::uint32_t make_library_applet_creator(ipc::Request&, ipc::Response& response) {
  response.objects.push_back(ipc::make_service("ILibraryAppletCreator", [](ipc::Service& s) {
    s.add_command(0, "CreateLibraryApplet", [](ipc::Request& request, ipc::Response& response) {
      return create_library_applet("CreateLibraryApplet", request, response);
    });
    s.add_command(3, "CreateLibraryAppletEx", [](ipc::Request& request, ipc::Response& response) {
      return create_library_applet("CreateLibraryAppletEx", request, response);
    });
    add_storage_creators(s);
  }));
  return 0;
}

}  // namespace vexa::services
