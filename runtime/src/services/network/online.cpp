// The online services of a console without an account on the network: the
// shop, friends, play reports, parental control and the delivery cache all
// answer that they have nothing.
#include <array>
#include <cstdint>

#include "services/network/net_frame.h"
#include "services/network/net_services.h"

namespace vexa::services::net {
namespace {

// ---- shop access

constexpr const char* kNim = "nim:eca";

std::shared_ptr<ipc::Service> make_shop_async() {
  return ipc::make_service("nn::ec::IShopServiceAsync", [](ipc::Service&) {});
}

std::shared_ptr<ipc::Service> make_shop_accessor() {
  return ipc::make_service("nn::ec::IShopServiceAccessor",
                           [](ipc::Service& s) { object_cmd(s, kNim, 0, "CreateAsyncInterface", make_shop_async); });
}

std::shared_ptr<ipc::Service> make_shop_server() {
  return ipc::make_service("nn::ec::IShopServiceAccessServer", [](ipc::Service& s) {
    object_cmd(s, kNim, 0, "CreateAccessorInterface", make_shop_accessor);
  });
}

constexpr Row kNimRows[] = {{4, "IsLargeResourceAvailable", Row::byte, 0, 0}};

// ---- friends

constexpr const char* kFriend = "friend";

constexpr Row kFriendRows[] = {
    {1, "Cancel", Row::plain, 0, 0},
    {10100, "GetFriendListIds", Row::count32, 0, 0},
    {10101, "GetFriendList", Row::count32, 0, 0},
    {10102, "UpdateFriendInfo", Row::plain, 0, 0},
    {10110, "GetFriendProfileImage", Row::plain, 0, 0},
    {10111, "GetFriendProfileImageWithImageSize", Row::plain, 0, 0},
    {10120, "CheckFriendListAvailability", Row::byte, 1, 0},
    {10121, "EnsureFriendListAvailable", Row::plain, 0, 0},
    {10200, "SendFriendRequestForApplication", Row::plain, 0, 0},
    {10211, "AddFacedFriendRequestForApplication", Row::plain, 0, 0},
    {10400, "GetBlockedUserListIds", Row::count32, 0, 0},
    {10420, "CheckBlockedUserListAvailability", Row::byte, 1, 0},
    {10421, "EnsureBlockedUserListAvailable", Row::plain, 0, 0},
    {10500, "GetProfileListLegacyV1", Row::count32, 0, 0},
    {10501, "GetProfileListLegacyV2", Row::count32, 0, 0},
    {10502, "GetProfileListV1", Row::count32, 0, 0},
    {10503, "GetProfileListV2", Row::count32, 0, 0},
    {10600, "DeclareOpenOnlinePlaySession", Row::plain, 0, 0},
    {10601, "DeclareCloseOnlinePlaySession", Row::plain, 0, 0},
    {10610, "UpdateUserPresence", Row::plain, 0, 0},
    {10700, "GetPlayHistoryRegistrationKey", Row::plain, 0, 0},
    {10701, "GetPlayHistoryRegistrationKeyWithNetworkServiceAccountId", Row::plain, 0, 0},
    {10702, "AddPlayHistory", Row::plain, 0, 0},
    {11000, "GetProfileImageUrl", Row::plain, 0, 0},
    {11001, "GetProfileImageUrlV2", Row::plain, 0, 0},
    {20100, "GetFriendCount", Row::count32, 0, 0},
    {20101, "GetNewlyFriendCount", Row::count32, 0, 0},
    {20102, "GetFriendDetailedInfo", Row::plain, 0, 0},
    {20103, "SyncFriendList", Row::plain, 0, 0},
    {20104, "RequestSyncFriendList", Row::plain, 0, 0},
    {20105, "GetFriendListForViewerV1", Row::count32, 0, 0},
    {20106, "UpdateFriendInfoForViewerV1", Row::plain, 0, 0},
    {20107, "GetFriendDetailedInfoV2", Row::plain, 0, 0},
    {20108, "GetFriendListForViewerV2", Row::count32, 0, 0},
    {20109, "UpdateFriendInfoForViewerV2", Row::plain, 0, 0},
    {20110, "LoadFriendSettingV1", Row::plain, 0, 0},
    {20111, "LoadFriendSettingV2", Row::plain, 0, 0},
    {20200, "GetReceivedFriendRequestCount", Row::count32, 0, 0},
    {20201, "GetFriendRequestListV1", Row::count32, 0, 0},
    {20202, "GetFriendRequestListV2", Row::count32, 0, 0},
    {20203, "GetFriendRequestReceivedNotificationCount", Row::count32, 0, 0},
    {20300, "GetFriendCandidateList", Row::count32, 0, 0},
    {20301, "GetPellarinNetworkIdInfo", Row::plain, 0, 0},
    {20400, "GetBlockedUserListV1", Row::count32, 0, 0},
    {20401, "SyncBlockedUserList", Row::plain, 0, 0},
    {20402, "GetBlockedUserListV2", Row::count32, 0, 0},
    {20500, "GetProfileExtraListV1", Row::count32, 0, 0},
    {20501, "GetRelationship", Row::plain, 0, 0},
    {20502, "GetProfileExtraListV2", Row::count32, 0, 0},
    {20600, "GetUserPresenceViewV1", Row::plain, 0, 0},
    {20601, "GetUserPresenceViewV2", Row::plain, 0, 0},
    {20700, "GetPlayHistoryListV1", Row::count32, 0, 0},
    {20701, "GetPlayHistoryStatistics", Row::plain, 0, 0},
    {20702, "GetPlayHistoryListV2", Row::count32, 0, 0},
    {20800, "LoadUserSettingV1", Row::plain, 0, 0},
    {20801, "SyncUserSetting", Row::plain, 0, 0},
    {20802, "LoadUserSettingV2", Row::plain, 0, 0},
    {20900, "RequestListSummaryOverlayNotification", Row::plain, 0, 0},
    {21000, "GetExternalApplicationCatalog", Row::plain, 0, 0},
    {22000, "GetReceivedFriendInvitationListV1", Row::count32, 0, 0},
    {22001, "GetReceivedFriendInvitationDetailedInfoV1", Row::plain, 0, 0},
    {22002, "GetReceivedFriendInvitationListV2", Row::count32, 0, 0},
    {22003, "GetReceivedFriendInvitationDetailedInfoV2", Row::plain, 0, 0},
    {22010, "GetReceivedFriendInvitationCountCache", Row::count32, 0, 0},
    {30100, "DropFriendNewlyFlags", Row::plain, 0, 0},
    {30101, "DeleteFriend", Row::plain, 0, 0},
    {30110, "DropFriendNewlyFlag", Row::plain, 0, 0},
    {30120, "ChangeFriendFavoriteFlag", Row::plain, 0, 0},
    {30121, "ChangeFriendOnlineNotificationFlag", Row::plain, 0, 0},
    {30130, "SetFriendNote", Row::plain, 0, 0},
    {30131, "RequestUploadPendingNote", Row::plain, 0, 0},
    {30190, "RequestSyncLocalUpdates", Row::plain, 0, 0},
    {30200, "SendFriendRequest", Row::plain, 0, 0},
    {30201, "SendFriendRequestWithApplicationInfoV1", Row::plain, 0, 0},
    {30202, "CancelFriendRequest", Row::plain, 0, 0},
    {30203, "AcceptFriendRequest", Row::plain, 0, 0},
    {30204, "RejectFriendRequest", Row::plain, 0, 0},
    {30205, "ReadFriendRequest", Row::plain, 0, 0},
    {30210, "GetFacedFriendRequestRegistrationKey", Row::plain, 0, 0},
    {30211, "AddFacedFriendRequest", Row::plain, 0, 0},
    {30212, "CancelFacedFriendRequest", Row::plain, 0, 0},
    {30213, "GetFacedFriendRequestProfileImage", Row::plain, 0, 0},
    {30214, "GetFacedFriendRequestProfileImageFromPath", Row::plain, 0, 0},
    {30215, "SendFriendRequestWithExternalApplicationCatalogId", Row::plain, 0, 0},
    {30216, "ResendFacedFriendRequest", Row::plain, 0, 0},
    {30217, "SendFriendRequestWithPellarinNetworkIdInfo", Row::plain, 0, 0},
    {30218, "SendFriendRequestWithApplicationInfoV2", Row::plain, 0, 0},
    {30300, "GetSnsAccountLinkPageUrl", Row::plain, 0, 0},
    {30301, "UnlinkSnsAccount", Row::plain, 0, 0},
    {30400, "BlockUser", Row::plain, 0, 0},
    {30401, "BlockUserWithApplicationInfoV1", Row::plain, 0, 0},
    {30402, "UnblockUser", Row::plain, 0, 0},
    {30403, "BlockUserWithApplicationInfoV2", Row::plain, 0, 0},
    {30500, "GetProfileExtraFromFriendCodeV1", Row::plain, 0, 0},
    {30501, "GetProfileExtraFromFriendCodeV2", Row::plain, 0, 0},
    {30700, "DeletePlayHistory", Row::plain, 0, 0},
    {30701, "AddPlayHistoryWithApplication", Row::plain, 0, 0},
    {30810, "ChangePresencePermission", Row::plain, 0, 0},
    {30811, "ChangeFriendRequestReception", Row::plain, 0, 0},
    {30812, "ChangePlayLogPermission", Row::plain, 0, 0},
    {30820, "IssueFriendCode", Row::plain, 0, 0},
    {30830, "ClearPlayLog", Row::plain, 0, 0},
    {30900, "SendFriendInvitationV1", Row::plain, 0, 0},
    {30901, "SendFriendInvitationV2", Row::plain, 0, 0},
    {30910, "ReadFriendInvitation", Row::plain, 0, 0},
    {30911, "ReadAllFriendInvitations", Row::plain, 0, 0},
    {31000, "OpenUser", Row::plain, 0, 0},
    {31001, "OpenUserWithPlayLogPolicy", Row::plain, 0, 0},
    {40100, "DeleteFriendListCache", Row::plain, 0, 0},
    {40400, "DeleteBlockedUserListCache", Row::plain, 0, 0},
    {49900, "DeleteNetworkServiceAccountCache", Row::plain, 0, 0},
};

constexpr Row kFriendNotificationRows[] = {
    {1, "Clear", Row::plain, 0, 0},
    {2, "Pop", Row::zero_bytes, 0, 16},
};

// The friend service's asynchronous operations complete at once, so their
// completion event is signalled from the start.
struct FriendEvents {
  std::shared_ptr<kernel::EventState> completion = kernel::make_event_state(true);
};

std::shared_ptr<ipc::Service> make_friend_service() {
  auto events = std::make_shared<FriendEvents>();
  return ipc::make_service("nn::friends::detail::ipc::IFriendService", [events](ipc::Service& s) {
    event_cmd(s, kFriend, 0, "GetCompletionEvent", events->completion);
    rows(s, kFriend, kFriendRows);
  });
}

std::shared_ptr<ipc::Service> make_friend_notification() {
  auto event = kernel::make_event_state(false);
  return ipc::make_service("nn::friends::detail::ipc::INotificationService", [event](ipc::Service& s) {
    event_cmd(s, kFriend, 0, "GetEvent", event);
    rows(s, kFriend, kFriendNotificationRows);
  });
}

std::shared_ptr<ipc::Service> make_friend_daemon_suspend() {
  return ipc::make_service("nn::friends::detail::ipc::IDaemonSuspendSessionService", [](ipc::Service&) {});
}

// ---- play reports and parental control

constexpr Row kPrepoRows[] = {
    {10105, "SaveReportWithUser", Row::plain, 0, 0},
    {10200, "RequestImmediateTransmission", Row::plain, 0, 0},
    {10400, "GetSystemSessionId", Row::word64, 0, 0},
};

constexpr Row kPctlRows[] = {
    {1, "Initialize", Row::plain, 0, 0},
    {1001, "CheckFreeCommunicationPermission", Row::plain, 0, 0},
    {1002, "ConfirmLaunchApplicationPermission", Row::plain, 0, 0},
    {1003, "ConfirmResumeApplicationPermission", Row::plain, 0, 0},
    {1004, "ConfirmSnsPostPermission", Row::plain, 0, 0},
    {1005, "ConfirmSystemSettingsPermission", Row::plain, 0, 0},
    {1006, "IsRestrictionTemporaryUnlocked", Row::byte, 0, 0},
    {1007, "RevertRestrictionTemporaryUnlocked", Row::plain, 0, 0},
    {1008, "EnterRestrictedSystemSettings", Row::plain, 0, 0},
    {1009, "LeaveRestrictedSystemSettings", Row::plain, 0, 0},
    {1010, "IsRestrictedSystemSettingsEntered", Row::byte, 0, 0},
    {1011, "RevertRestrictedSystemSettingsEntered", Row::plain, 0, 0},
    {1012, "GetRestrictedFeatures", Row::word32, 0, 0},
    {1013, "ConfirmStereoVisionPermission", Row::plain, 0, 0},
    {1014, "ConfirmPlayableApplicationVideoOld", Row::plain, 0, 0},
    {1015, "ConfirmPlayableApplicationVideo", Row::plain, 0, 0},
    {1016, "ConfirmShowNewsPermission", Row::plain, 0, 0},
    {1017, "EndFreeCommunication", Row::plain, 0, 0},
    {1018, "IsFreeCommunicationAvailable", Row::byte, 1, 0},
    {1019, "ConfirmLaunchApplicationPermission", Row::plain, 0, 0},
    {1020, "ConfirmLaunchSharedApplicationPermission", Row::plain, 0, 0},
    {1021, "TryBeginFreeCommunicationForStreamPlay", Row::plain, 0, 0},
    {1022, "EndFreeCommunicationForStreamPlay", Row::plain, 0, 0},
    {1023, "GetRestrictedFeatureFlagSet", Row::word32, 0, 0},
    {1031, "IsRestrictionEnabled", Row::byte, 0, 0},
    {1032, "GetSafetyLevel", Row::count32, 0, 0},
    {1033, "SetSafetyLevel", Row::plain, 0, 0},
    {1034, "GetSafetyLevelSettings", Row::plain, 0, 0},
    {1035, "GetCurrentSettings", Row::plain, 0, 0},
    {1036, "SetCustomSafetyLevelSettings", Row::plain, 0, 0},
    {1037, "GetDefaultRatingOrganization", Row::word32, 0, 0},
    {1038, "SetDefaultRatingOrganization", Row::plain, 0, 0},
    {1039, "GetFreeCommunicationApplicationListCount", Row::count32, 0, 0},
    {1042, "AddToFreeCommunicationApplicationList", Row::plain, 0, 0},
    {1043, "DeleteSettings", Row::plain, 0, 0},
    {1044, "GetFreeCommunicationApplicationList", Row::count32, 0, 0},
    {1045, "UpdateFreeCommunicationApplicationList", Row::plain, 0, 0},
    {1046, "DisableFeaturesForReset", Row::plain, 0, 0},
    {1047, "NotifyApplicationDownloadStartedOld", Row::plain, 0, 0},
    {1048, "NotifyNetworkProfileCreated", Row::plain, 0, 0},
    {1049, "ResetFreeCommunicationApplicationList", Row::plain, 0, 0},
    {1050, "AddToFreeCommunicationApplicationList", Row::plain, 0, 0},
    {1051, "NotifyApplicationDownloadStarted", Row::plain, 0, 0},
    {1061, "ConfirmStereoVisionRestrictionConfigurable", Row::plain, 0, 0},
    {1062, "GetStereoVisionRestriction", Row::byte, 0, 0},
    {1063, "SetStereoVisionRestriction", Row::plain, 0, 0},
    {1064, "ResetConfirmedStereoVisionPermission", Row::plain, 0, 0},
    {1065, "IsStereoVisionPermitted", Row::byte, 1, 0},
    {1201, "UnlockRestrictionTemporarily", Row::plain, 0, 0},
    {1202, "UnlockSystemSettingsRestriction", Row::plain, 0, 0},
    {1203, "SetPinCode", Row::plain, 0, 0},
    {1204, "GenerateInquiryCode", Row::plain, 0, 0},
    {1205, "CheckMasterKey", Row::plain, 0, 0},
    {1206, "GetPinCodeLength", Row::plain, 0, 0},
    {1403, "IsPairingActive", Row::byte, 0, 0},
    {1453, "IsPlayTimerEnabled", Row::byte, 0, 0},
};

// Pin code changed, synchronisation, play-timer suspension, unlinked: none
// ever fires.
struct PctlEvents {
  std::array<std::shared_ptr<kernel::EventState>, 4> events = {
      kernel::make_event_state(false), kernel::make_event_state(false), kernel::make_event_state(false),
      kernel::make_event_state(false)};
};

std::shared_ptr<ipc::Service> make_pctl_service() {
  auto pctl = std::make_shared<PctlEvents>();
  return ipc::make_service("nn::pctl::detail::ipc::IParentalControlService", [pctl](ipc::Service& s) {
    rows(s, "pctl", kPctlRows);
    event_cmd(s, "pctl", 1207, "GetPinCodeChangedEvent", pctl->events[0]);
    event_cmd(s, "pctl", 1432, "GetSynchronizationEvent", pctl->events[1]);
    event_cmd(s, "pctl", 1457, "GetPlayTimerEventToRequestSuspension", pctl->events[2]);
    event_cmd(s, "pctl", 1473, "GetUnlinkedEvent", pctl->events[3]);
  });
}

// ---- delivery cache

constexpr const char* kBcat = "bcat";
constexpr std::uint64_t kNotFound = 0x7D402;

constexpr Row kProgressRows[] = {{1, "GetImpl", Row::zero_buffer, 0, 512}};
constexpr Row kStorageRows[] = {{10, "EnumerateDeliveryCacheDirectory", Row::count32, 0, 0}};
constexpr Row kFileRows[] = {
    {0, "Open", Row::result, kNotFound, 0},
    {1, "Read", Row::word64, 0, 0},
    {2, "GetSize", Row::word64, 0, 0},
    {3, "GetDigest", Row::zero_bytes, 0, 16},
};
constexpr Row kDirectoryRows[] = {
    {0, "Open", Row::result, kNotFound, 0},
    {1, "Read", Row::count32, 0, 0},
    {2, "GetCount", Row::count32, 0, 0},
};

// A synchronisation that never runs is complete before the guest can wait.
struct ProgressEvents {
  std::shared_ptr<kernel::EventState> done = kernel::make_event_state(true);
};

std::shared_ptr<ipc::Service> make_bcat_progress() {
  auto progress = std::make_shared<ProgressEvents>();
  return ipc::make_service("nn::bcat::detail::ipc::IDeliveryCacheProgressService", [progress](ipc::Service& s) {
    event_cmd(s, kBcat, 0, "GetEvent", progress->done);
    rows(s, kBcat, kProgressRows);
  });
}

std::shared_ptr<ipc::Service> make_bcat_notifier() {
  auto event = kernel::make_event_state(false);
  return ipc::make_service("nn::bcat::detail::ipc::INotifierService",
                           [event](ipc::Service& s) { event_cmd(s, kBcat, 0, "GetEvent", event); });
}

std::shared_ptr<ipc::Service> make_bcat_suspension() {
  return ipc::make_service("nn::bcat::detail::ipc::IDeliveryTaskSuspensionService", [](ipc::Service&) {});
}

std::shared_ptr<ipc::Service> make_bcat_service() {
  return ipc::make_service("nn::bcat::detail::ipc::IBcatService", [](ipc::Service& s) {
    object_cmd(s, kBcat, 10100, "RequestSyncDeliveryCache", make_bcat_progress);
    object_cmd(s, kBcat, 10101, "RequestSyncDeliveryCacheWithDirectoryName", make_bcat_progress);
    object_cmd(s, kBcat, 20100, "RequestSyncDeliveryCacheWithApplicationId", make_bcat_progress);
    object_cmd(s, kBcat, 20101, "RequestSyncDeliveryCacheWithApplicationIdAndDirectoryName", make_bcat_progress);
    object_cmd(s, kBcat, 20300, "GetDeliveryCacheStorageUpdateNotifier", make_bcat_notifier);
    object_cmd(s, kBcat, 20301, "RequestSuspendDeliveryTask", make_bcat_suspension);
  });
}

std::shared_ptr<ipc::Service> make_bcat_file() {
  return ipc::make_service("nn::bcat::detail::ipc::IDeliveryCacheFileService",
                           [](ipc::Service& s) { rows(s, kBcat, kFileRows); });
}

std::shared_ptr<ipc::Service> make_bcat_directory() {
  return ipc::make_service("nn::bcat::detail::ipc::IDeliveryCacheDirectoryService",
                           [](ipc::Service& s) { rows(s, kBcat, kDirectoryRows); });
}

std::shared_ptr<ipc::Service> make_bcat_storage() {
  return ipc::make_service("nn::bcat::detail::ipc::IDeliveryCacheStorageService", [](ipc::Service& s) {
    object_cmd(s, kBcat, 0, "CreateFileService", make_bcat_file);
    object_cmd(s, kBcat, 1, "CreateDirectoryService", make_bcat_directory);
    rows(s, kBcat, kStorageRows);
  });
}

}  // namespace

std::shared_ptr<ipc::Service> make_nim_eca() {
  return ipc::make_service("nn::nim::detail::IShopServiceAccessServerInterface", [](ipc::Service& s) {
    object_cmd(s, kNim, 0, "CreateServerInterface", make_shop_server);
    rows(s, kNim, kNimRows);
    object_cmd(s, kNim, 5, "CreateServerInterface2", make_shop_server);
  });
}

std::shared_ptr<ipc::Service> make_friend_creator() {
  return ipc::make_service("nn::friends::detail::ipc::IServiceCreator", [](ipc::Service& s) {
    object_cmd(s, kFriend, 0, "CreateFriendService", make_friend_service);
    object_cmd(s, kFriend, 1, "CreateNotificationService", make_friend_notification);
    object_cmd(s, kFriend, 2, "CreateDaemonSuspendSessionService", make_friend_daemon_suspend);
  });
}

std::shared_ptr<ipc::Service> make_prepo() {
  return ipc::make_service("nn::prepo::detail::ipc::IPrepoService",
                           [](ipc::Service& s) { rows(s, "prepo", kPrepoRows); });
}

std::shared_ptr<ipc::Service> make_pctl_factory() {
  return ipc::make_service("nn::pctl::detail::ipc::IParentalControlServiceFactory", [](ipc::Service& s) {
    object_cmd(s, "pctl", 0, "CreateService", make_pctl_service);
    object_cmd(s, "pctl", 1, "CreateServiceWithoutInitialize", make_pctl_service);
  });
}

std::shared_ptr<ipc::Service> make_bcat_creator() {
  return ipc::make_service("nn::bcat::detail::ipc::IServiceCreator", [](ipc::Service& s) {
    object_cmd(s, kBcat, 0, "CreateBcatService", make_bcat_service);
    object_cmd(s, kBcat, 1, "CreateDeliveryCacheStorageService", make_bcat_storage);
    object_cmd(s, kBcat, 2, "CreateDeliveryCacheStorageServiceWithApplicationId", make_bcat_storage);
  });
}

}  // namespace vexa::services::net
