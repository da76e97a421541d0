// "IApplicationFunctions": launch parameters, the account save, the desired
// language and the application's small requests. Its state is the applet
// manager's record.
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include "config/log.h"
#include "fs/save_data.h"
#include "services/am/applet_functions.h"
#include "services/am/applet_storage.h"
#include "title/title_config.h"

namespace vexa::services {

namespace {

constexpr std::uint32_t kLaunchUserChannel = 1;
constexpr std::uint32_t kLaunchPreselectedUser = 2;
constexpr std::uint8_t kAccountSaveType = 1;

std::array<std::uint8_t, 16> user_id_at(const ipc::Request& request, std::size_t at) {
  std::array<std::uint8_t, 16> id{};
  const std::uint64_t words[2] = {request.u64(at), request.u64(at + 8)};
  std::memcpy(id.data(), words, 16);
  return id;
}

StorageData preselected_user_storage() {
  auto data = std::make_shared<std::vector<std::uint8_t>>(136, 0);
  const std::uint64_t head = 0x1C79497CAull;  // magic 0xC79497CA, then 1: a user is selected
  const title::TitleConfig* config = title::config();
  const std::uint64_t user[2] = {config ? config->user_id[0] : 1, config ? config->user_id[1] : 0x7665786175736572ull};
  std::memcpy(data->data(), &head, 8);
  std::memcpy(data->data() + 8, user, 16);
  return data;
}

std::uint32_t pop_launch_parameter(ipc::Request& request, ipc::Response& response) {
  if (request.size < 4) return kResultNothingToPop;
  const std::uint32_t kind = request.u32(0);
  StorageData taken;
  {
    std::lock_guard lock(am_mutex());
    AmState& s = am_state();
    if (kind == kLaunchPreselectedUser) {
      if (s.preselected_user_popped) return kResultNothingToPop;
      s.preselected_user_popped = true;
    } else if (kind == kLaunchUserChannel) {
      if (s.user_channel.empty()) return kResultNothingToPop;
      taken = std::move(s.user_channel.back());
      s.user_channel.pop_back();
    } else {
      return kResultNothingToPop;
    }
  }
  if (kind == kLaunchPreselectedUser) taken = preselected_user_storage();
  response.objects.push_back(make_am_storage(std::move(taken)));
  return 0;
}

std::uint32_t ensure_save_data(ipc::Request& request, ipc::Response& response) {
  const fs::EnsureResult r = fs::ensure_account_save(user_id_at(request, 0));
  response.push_u64(0);
  return r.result;
}

std::uint32_t desired_language(ipc::Request&, ipc::Response& response) {
  const title::TitleConfig* config = title::config();
  std::uint32_t index = config ? config->language : 1;
  const auto mask = static_cast<std::uint32_t>(config ? config->supported_languages : 0);
  if (mask != 0 && (mask & (1u << (index % 32))) == 0) {
    for (std::uint32_t i = 0; i <= 17; ++i)
      if (mask & (1u << i)) {
        index = i;
        break;
      }
  }
  response.push_u64(title::language_code(index));
  return 0;
}

std::uint32_t display_version(ipc::Request&, ipc::Response& response) {
  const title::TitleConfig* config = title::config();
  char text[16] = {};
  if (config) std::memcpy(text, config->display_version.data(), std::min<std::size_t>(config->display_version.size(), 15));
  response.push_bytes(text, 16);
  return 0;
}

std::uint32_t extend_save_data(ipc::Request& request, ipc::Response& response) {
  if (request.size >= 1 && request.data[0] == kAccountSaveType) {
    std::lock_guard lock(am_mutex());
    AmState& s = am_state();
    s.save_extended = true;
    s.extended_data_size = request.size >= 32 ? request.u64(24) : 0;
    s.extended_journal_size = request.size >= 40 ? request.u64(32) : 0;
  }
  response.push_u64(0);
  return 0;
}

std::uint32_t save_data_size(ipc::Request& request, ipc::Response& response) {
  if (request.size == 0 || request.data[0] != kAccountSaveType) {
    response.push_u64(0);
    response.push_u64(0);
    return 0;
  }
  {
    std::lock_guard lock(am_mutex());
    const AmState& s = am_state();
    if (s.save_extended) {
      response.push_u64(s.extended_data_size);
      response.push_u64(s.extended_journal_size);
      return 0;
    }
  }
  const fs::SaveSizeResult r = fs::get_account_save_size(user_id_at(request, 8));
  response.push_u64(r.result == 0 ? static_cast<std::uint64_t>(r.size) : 0);
  response.push_u64(r.result == 0 ? static_cast<std::uint64_t>(r.journal) : 0);
  return r.result;
}

std::uint32_t unpop_to_user_channel(ipc::Request& request, ipc::Response&) {
  if (request.objects.empty()) return 0;
  StorageData copy = pushed_storage(request);
  if (!copy) return kResultNotAStorage;
  std::lock_guard lock(am_mutex());
  am_state().user_channel.push_back(std::move(copy));
  return 0;
}

std::uint32_t silent_event_handle(ipc::Request&, ipc::Response& response) {
  std::shared_ptr<kernel::EventState> event;
  {
    std::lock_guard lock(am_mutex());
    event = am_state().silent_event;
  }
  push_event_handle(response, event);
  return 0;
}

std::uint32_t nothing_to_pop(ipc::Request&, ipc::Response&) { return kResultNothingToPop; }

}  // namespace

std::shared_ptr<ipc::Service> make_application_functions() {
  return ipc::make_service("IApplicationFunctions", [](ipc::Service& s) {
    s.add_command(1, "PopLaunchParameter", pop_launch_parameter);
    s.add_command(20, "EnsureSaveData", ensure_save_data);
    s.add_command(21, "GetDesiredLanguage", desired_language);
    s.add_command(22, "SetTerminateResult", ignored("SetTerminateResult", 0));
    s.add_command(23, "GetDisplayVersion", display_version);
    s.add_command(25, "ExtendSaveData", extend_save_data);
    s.add_command(26, "GetSaveDataSize", save_data_size);
    s.add_command(27, "CreateCacheStorage", ignored("CreateCacheStorage", 16));
    s.add_command(28, "GetSaveDataSizeMax", ignored("GetSaveDataSizeMax", 16));
    s.add_command(32, "BeginBlockingHomeButton", ignored("BeginBlockingHomeButton", 0));
    s.add_command(33, "EndBlockingHomeButton", ignored("EndBlockingHomeButton", 0));
    s.add_command(35, "GetDeviceSaveDataSizeMax", ignored("GetDeviceSaveDataSizeMax", 16));
    s.add_command(40, "NotifyRunning", [](ipc::Request&, ipc::Response& response) -> std::uint32_t {
      response.data.push_back(1);
      return 0;
    });
    s.add_command(50, "GetPseudoDeviceId", [](ipc::Request&, ipc::Response& response) -> std::uint32_t {
      response.push_bytes("WMUU-VVOENL-1882", 16);
      return 0;
    });
    s.add_command(60, "SetMediaPlaybackStateForApplication", ignored("SetMediaPlaybackStateForApplication", 0));
    s.add_command(65, "IsGamePlayRecordingSupported", ignored("IsGamePlayRecordingSupported", 1));
    s.add_command(66, "InitializeGamePlayRecording", [](ipc::Request&, ipc::Response&) -> std::uint32_t {
      log::message(log::kDebug, "am", "InitializeGamePlayRecording: accepted, nothing recorded");
      return 0;
    });
    s.add_command(67, "SetGamePlayRecordingState", ignored("SetGamePlayRecordingState", 0));
    s.add_command(68, "RequestFlushGamePlayingMovieForDebug", ignored("RequestFlushGamePlayingMovieForDebug", 0));
    s.add_command(90, "EnableApplicationCrashReport", ignored("EnableApplicationCrashReport", 0));
    s.add_command(100, "InitializeApplicationCopyrightFrameBuffer", [](ipc::Request&, ipc::Response&) -> std::uint32_t {
      log::message(log::kDebug, "am", "InitializeApplicationCopyrightFrameBuffer: accepted, no overlay");
      return 0;
    });
    s.add_command(101, "SetApplicationCopyrightImage", ignored("SetApplicationCopyrightImage", 0));
    s.add_command(110, "QueryApplicationPlayStatistics", ignored("QueryApplicationPlayStatistics", 4));
    s.add_command(120, "ExecuteProgram", ignored("ExecuteProgram", 0));
    s.add_command(121, "ClearUserChannel", [](ipc::Request&, ipc::Response&) -> std::uint32_t {
      std::lock_guard lock(am_mutex());
      am_state().user_channel.clear();
      return 0;
    });
    s.add_command(122, "UnpopToUserChannel", unpop_to_user_channel);
    s.add_command(123, "GetPreviousProgramIndex", [](ipc::Request&, ipc::Response& response) -> std::uint32_t {
      response.push_u32(0xFFFFFFFFu);
      return 0;
    });
    s.add_command(124, "EnableApplicationAllThreadDumpOnCrash", ignored("EnableApplicationAllThreadDumpOnCrash", 0));
    s.add_command(130, "GetGpuErrorDetectedSystemEvent", silent_event_handle);
    s.add_command(140, "GetFriendInvitationStorageChannelEvent", silent_event_handle);
    s.add_command(141, "TryPopFromFriendInvitationStorageChannel", nothing_to_pop);
    s.add_command(150, "GetNotificationStorageChannelEvent", silent_event_handle);
    s.add_command(151, "TryPopFromNotificationStorageChannel", nothing_to_pop);
    s.add_command(160, "GetHealthWarningDisappearedSystemEvent", silent_event_handle);
    s.add_command(170, "SetHdcpAuthenticationActivated", ignored("SetHdcpAuthenticationActivated", 0));
    s.add_command(210, "GetUnknownEvent210", silent_event_handle);
    s.add_command(320, "Cmd320", ignored("IApplicationFunctions Cmd320", 2));
    s.add_command(321, "Cmd321", ignored("IApplicationFunctions Cmd321", 1));
  });
}

}  // namespace vexa::services
