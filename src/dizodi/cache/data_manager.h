#pragma once
// The shared in-memory cache of the user's data: the configuration, the user,
// the product catalogue, and the flat lists of locations, groups, group
// members, devices, scenarios, automations, schedules, smarts with their
// commands and triggers, and linkings. From the flat lists the cache builds the
// views the app reads off the shared objects: each location's groups, devices,
// scenarios, automations, schedules and smarts, each group's devices and
// members, and each smart's schedules, commands and triggers.
//
// Records. Every record is stored once, as a shared immutable object, in its
// flat list and in every view that shows it; a change replaces the one object.
//
// Threads. The cache changes only on the library queue: every operation that
// writes is meant to be called there, and the cache serialises them anyway.
// Any thread may read: every list getter takes the cache's lock and returns an
// immutable Snapshot (a copy costs one reference count; it is built on the
// first read after a change and shared until the next one). The locations and
// groups are shared objects whose lists have locks of their own and hand out
// snapshots the same way. A snapshot never changes once handed out, and each
// list changes whole under its own lock, so no reader sees a list half
// changed. No lock is held while the cache calls out: completions,
// notifications and the selection and user hooks run after the change, and
// may read the cache or change it again.
//
// Views. A whole-list write refills the views from the flat lists. A change of
// one record (the list updates by change kind) edits the views it reaches in
// place: a record that keeps its home and room is replaced in its slot, one
// that moves leaves the old views and enters the new ones at its place in
// list order. Each view therefore always equals a rebuild from the flat lists.
// So that this holds, a location that enters the cache gets all its lists at
// once, and storing the group list refills the groups' devices and the homes'
// groups. The groups' members and the smarts' commands and triggers show only
// those whose device is cached: they are rebuilt when asked, when the whole
// device list is stored, and when a device change makes a device enter or
// leave the list. A stored smart list shows at once the cached schedules,
// commands and triggers of each smart; a stored group list shows no members
// until they are refilled (the group service refills them after each list);
// a group or smart that enters by one change shows its own at once.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dizodi/core/base_config.h"
#include "dizodi/core/error.h"
#include "dizodi/core/library_mutex.h"
#include "dizodi/core/record_uuid.h"
#include "dizodi/core/snapshot.h"
#include "dizodi/frames/record_lookup.h"
#include "dizodi/records/account/user.h"
#include "dizodi/records/automation/automation.h"
#include "dizodi/records/automation/scenario.h"
#include "dizodi/records/automation/schedule.h"
#include "dizodi/records/camera/linking_info.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/device/product_model.h"
#include "dizodi/records/home/group.h"
#include "dizodi/records/home/group_member.h"
#include "dizodi/records/home/location.h"
#include "dizodi/records/ir/ir_remote_info.h"
#include "dizodi/records/smart/smart.h"
#include "dizodi/records/smart/smart_cmd.h"
#include "dizodi/records/smart/smart_trigger.h"
#include "dizodi/cache/indexed_list.h"
#include "dizodi/cache/list_kind.h"
#include "dizodi/cache/notification_event.h"
#include "dizodi/cache/sync_event.h"

namespace dizodi::detail {
class ListTickets;

// Where the uuid of the last selected location is remembered across launches.
inline constexpr std::string_view kLastSelectedLocationKey = "kivo.base.last.selected.location.id";
}  // namespace dizodi::detail

class KVXDataManager : public dizodi::detail::RecordLookup {
 public:
  // Bookkeeping of the incremental sync: when it last ran and the change
  // records it last received.
  struct SyncInfo {
    std::optional<std::chrono::system_clock::time_point> lastUpdate;
    std::vector<KVXSyncEntityRecord> lstRecords;
  };
  using Completion = std::function<void()>;
  using SelectedLocationHook = std::function<void(const std::shared_ptr<KVXLocation>&)>;
  using UserInfoHook = std::function<void(const std::optional<KVXUser>&)>;

  // The cache of the process, made by the process's facade (DIZodi).
  static KVXDataManager& shared();

  // An empty cache (the facade makes the process's; tests make their own).
  KVXDataManager();
  ~KVXDataManager() override;
  KVXDataManager(const KVXDataManager&) = delete;
  KVXDataManager& operator=(const KVXDataManager&) = delete;

  // ---- configuration and user ----
  std::optional<KVXPartnerBaseInfo> partnerInfo() const;
  void setPartnerInfo(std::optional<KVXPartnerBaseInfo> info);
  std::optional<KVXBaseAppInfo> appBaseInfo() const;
  void setAppBaseInfo(std::optional<KVXBaseAppInfo> info);

  // The signed-in user. Every write, whole or in place, runs the user hook
  // afterwards with the stored value.
  std::optional<KVXUser> userInfo() const;
  void setUserInfo(std::optional<KVXUser> user);
  // Changes the stored user in place (`change` runs under the cache's lock:
  // it must not call out).
  void modifyUserInfo(const std::function<void(std::optional<KVXUser>&)>& change);
  void setUserInfoHook(UserInfoHook hook);

  // ---- plain lists (no views) ----
  dizodi::Snapshot<KVXProductModel> productList() const;
  void setProductList(std::vector<KVXProductModel> products);
  dizodi::Snapshot<KVXLinkingInfo> userLinkings() const;
  void setUserLinkings(std::vector<KVXLinkingInfo> linkings);
  // The uuid of the first linking with the partner camera cloud (entries
  // without a service skipped), when that linking has one.
  std::optional<std::string> cameraLinkingUuid() const;
  SyncInfo syncInfo() const;
  void setSyncInfo(SyncInfo info);
  // Reserved for infrared remote data; nothing in the library fills it.
  dizodi::Snapshot<KVXIrRemoteInfo> acIrRemoteData() const;
  void setAcIrRemoteData(std::vector<KVXIrRemoteInfo> data);

  // ---- list answers in request order ----
  // A list request takes a ticket when it is sent; its answer replaces the
  // cached list only while the cache holds nothing newer: no later answer of
  // the list and no later change the cache made to it (the rules are those of
  // dizodi::detail::ListTickets, list_tickets.h).
  using ListKind = dizodi::detail::ListKind;
  using ListTicket = dizodi::detail::ListTicket;
  ListTicket listRequestSent(ListKind kind);
  ListTicket homeListRequestSent(ListKind kind, std::optional<std::string> home);
  // True when the ticket's answer may be stored; the ticket then counts as the
  // newest stored list of its kind. False for an answer older than the stored
  // list, and for one requested before the last sign-out.
  bool admitListAnswer(const ListTicket& ticket);
  // A single record's request (an update, a creation, a detail fetch) takes
  // a ticket of its record's list when it is sent. Its answer may store the
  // record `uuid` only while the cache holds nothing newer of it: the record
  // has not left the cache since the request was sent (the cloud may have
  // answered before the deletion), neither the answer to a later request for
  // it nor a whole list of its kind asked for later has been stored (the
  // cloud wrote those last, whatever order the answers came back in), and
  // the user has not signed out since. An answer admitted counts as the
  // newest of its record. The caller still gets the answer; only the cache
  // keeps its newer state.
  using RecordTicket = dizodi::detail::RecordTicket;
  RecordTicket recordRequestSent(ListKind kind);
  bool admitRecordAnswer(const RecordTicket& ticket, const std::optional<std::string>& uuid);
  // Runs `store` when admitRecordAnswer allows it; true when it ran.
  template <class Store>
  bool storeRecordIfKept(const RecordTicket& ticket, const std::optional<std::string>& uuid, Store&& store) {
    if (!admitRecordAnswer(ticket, uuid)) return false;
    std::forward<Store>(store)();
    return true;
  }
  // The same for a store that runs `done` itself: `done` runs once either way.
  template <class Store>
  void storeRecordIfKept(const RecordTicket& ticket, const std::optional<std::string>& uuid, Store&& store,
                         const Completion& done) {
    if (!storeRecordIfKept(ticket, uuid, std::forward<Store>(store)) && done) done();
  }
  // The records that left the cache after `ticket` was taken (and were not
  // stored again since): a list asked for before must not bring them back.
  std::vector<std::string> removedSince(const ListTicket& ticket) const;
  // Stores the answer of a list request: runs `store` with the list when
  // there is one (a failed request is not an empty list) and the ticket's
  // answer may be stored (admitListAnswer), less the records removed since it
  // was asked for; true when it ran. The caller hands the answer on either
  // way: only the cache keeps its newer state.
  template <class List, class Store>
  bool storeIfNewest(const ListTicket& ticket, const std::optional<List>& answer, Store&& store) {
    if (!answer || !admitListAnswer(ticket)) return false;
    const auto removed = removedSince(ticket);
    if (removed.empty()) {
      std::forward<Store>(store)(*answer);
      return true;
    }
    List kept;
    for (const auto& record : *answer) {
      const auto* uuid = dizodi::detail::recordUuid(record);
      const bool gone = uuid && *uuid && std::find(removed.begin(), removed.end(), **uuid) != removed.end();
      if (!gone) kept.push_back(record);
    }
    std::forward<Store>(store)(kept);
    return true;
  }

  // Notes what a home's part of a list said when `ticket` was taken (see
  // detail::homePartStored): the records it `held` are as it holds them then,
  // and those it `dropped` removed then.
  void homePartHeard(const ListTicket& ticket, const std::vector<std::string>& held,
                     const std::vector<std::string>& dropped);

  // ---- sign-out ----
  // Forgets the signed-in user's data (at sign-out): under one lock, every
  // list and view, the user, the linkings and the sync baseline; then the
  // selection through its setter (which runs the selection hook with none).
  // Answers to list requests sent before it are no longer stored.
  // The partner and app information and the product catalogue stay.
  void clearUserData();

  // ---- locations and the selection ----
  dizodi::Snapshot<std::shared_ptr<KVXLocation>> locationList() const;
  // Replaces the list (null entries are dropped); the locations that enter it
  // get their views. Posts nothing and selects nothing.
  void setLocationList(std::vector<std::shared_ptr<KVXLocation>> locations);

  std::shared_ptr<KVXLocation> selectedLocation() const;
  // Stores the selection, then runs the selection hook with it (also when it
  // is the location already selected, and when it is null).
  void setSelectedLocation(std::shared_ptr<KVXLocation> location);
  void setSelectedLocationHook(SelectedLocationHook hook);

  // The first location of `locations` whose uuid is present and equals `uuid`.
  static std::shared_ptr<KVXLocation> findLocation(const dizodi::Snapshot<std::shared_ptr<KVXLocation>>& locations,
                                                   std::string_view uuid);
  static std::shared_ptr<KVXLocation> findLocation(const std::vector<std::shared_ptr<KVXLocation>>& locations,
                                                   std::string_view uuid);
  // Whether `uuid` is a home the cache knows: a cached location's uuid, or
  // the locationID of a cached device (the device list is loaded before the
  // homes). Looked up in the lists' indexes, not scanned; an empty id is none.
  bool knowsHome(std::string_view uuid) const;
  // Selects again the location whose uuid is remembered as the last selected
  // one, when the list holds it; otherwise changes nothing, unless the list
  // is the user's every home (`listIsComplete`: a list answer just stored),
  // where a remembered home it does not hold is no home of this user (removed
  // meanwhile, or an earlier user's) and is forgotten.
  void restoreSelectedLocation(bool listIsComplete = false);

  // ---- groups and members ----
  dizodi::Snapshot<std::shared_ptr<KVXGroup>> groupList() const;
  // Replaces the list (null entries are dropped) and refills every group's
  // devices and every location's groups (not the groups' members).
  void setGroupList(std::vector<std::shared_ptr<KVXGroup>> groups);
  std::shared_ptr<KVXGroup> groupWithUuid(const std::optional<std::string>& uuid) const override;
  dizodi::Snapshot<KVXGroupMember> allGroupMembers() const;
  // Replaces the list; refills nothing.
  void setAllGroupMembers(std::vector<KVXGroupMember> members);

  // ---- devices ----
  dizodi::Snapshot<KVXDevice> allDevices() const;
  // Replaces the list and refills every group's and location's devices and
  // every group's members; the smarts' commands and triggers are rebuilt
  // where what they show no longer follows the cached devices (posting
  // LIST_SMART_CMD_UPDATED or LIST_SMART_TRIGGER_UPDATED for each list
  // rebuilt).
  void setAllDevices(std::vector<KVXDevice> devices);
  // The same with records already made shared (none null), which the cache
  // then holds as they are.
  void setAllDeviceRecords(std::vector<std::shared_ptr<const KVXDevice>> devices);
  // Single devices by key (indexed; first match in list order).
  std::optional<KVXDevice> deviceWithUuid(const std::optional<std::string>& uuid) const override;
  std::optional<KVXDevice> deviceWithEid(std::int64_t eid) const override;
  // The first device whose mac is `mac`; an empty mac names none.
  std::optional<KVXDevice> deviceWithMac(const std::string& mac) const;
  std::optional<dizodi::detail::CachedDeviceIds> deviceIdsWithEid(std::int64_t eid) const override;
  // Among the selected location's devices: those whose locationID equals its
  // uuid (the location's device view).
  std::optional<dizodi::detail::CachedDeviceIds> deviceIdsWithEidInSelectedLocation(std::int64_t eid) const override;

  // Device changes the device service makes, each in the cache's order: the
  // change, the views it reaches, the completion, then the notifications. A
  // device that enters or leaves the list with a change also refills the
  // groups' members, and the smarts' commands or triggers that name it
  // (posting LIST_SMART_CMD_UPDATED or LIST_SMART_TRIGGER_UPDATED after the
  // device notifications).
  // Each record replaces the first cached device with the same uuid (or the
  // same non-empty mac) or is appended, in order; REFRESH_DEVICE_LIST is posted
  // once when any record was given.
  void addDevices(std::vector<KVXDevice> devices, Completion completion = nullptr);
  // One record, stored the same way.
  void updateDevice(KVXDevice device, Completion completion = nullptr);
  // Removes the first cached device whose uuid is `uuid` and every automation
  // whose deviceID is `uuid`; posts REFRESH_DEVICE_LIST when a device went and
  // LIST_AUTOMATION_UPDATED always.
  void removeDevice(const std::string& uuid, Completion completion = nullptr);
  // Replaces the learned IR codes of the first device whose uuid is `uuid`
  // (when given), else of the first whose mac is `mac` (when given and not
  // empty), refills the views that device is in and posts REFRESH_DEVICE_LIST
  // once. False, and nothing posted, when no device matched.
  bool setLearnedIrRemoteCommands(const std::optional<std::string>& uuid, const std::optional<std::string>& mac,
                                  std::vector<KVXIrRemoteCmdZipData> codes);

  // The device reload. The fetch (installed by the facade: its device
  // service's list call, which stores the list) completes with the request's
  // error. On success each group's devices and each location's groups are
  // refilled, the completion runs and REFRESH_DEVICE_LIST is posted; an error
  // goes to the completion alone. Without a fetch the reload fails.
  using DeviceListFetch = std::function<void(dizodi::ErrorCompletion)>;
  void setDeviceListFetch(DeviceListFetch fetch);
  void reloadDevices(dizodi::ErrorCompletion completion);

  // ---- automations ----
  dizodi::Snapshot<KVXScenario> scenarioList() const;
  // Replaces the list and refills every location's scenarios.
  void setScenarioList(std::vector<KVXScenario> scenarios);
  dizodi::Snapshot<KVXAutomation> automationList() const;
  // Replaces the list and refills every location's automations.
  void setAutomationList(std::vector<KVXAutomation> automations);
  dizodi::Snapshot<KVXSchedule> scheduleList() const;
  // Replaces the list; the writer then runs updateSchedulesInLocations().
  void setScheduleList(std::vector<KVXSchedule> schedules);
  dizodi::Snapshot<KVXSmart> smartList() const;
  // Replaces the list; each smart shows the cached schedules, commands and
  // triggers of its own, and every location its smarts (nothing is posted).
  void setSmartList(std::vector<KVXSmart> smarts);
  dizodi::Snapshot<KVXSmartCmd> smartCmdList() const;
  // Replaces the list; the writer then runs updateCmdsInSmarts().
  void setSmartCmdList(std::vector<KVXSmartCmd> cmds);
  dizodi::Snapshot<KVXSmartTrigger> smartTriggerList() const;
  // Replaces the list; the writer then runs updateTriggersInSmarts().
  void setSmartTriggerList(std::vector<KVXSmartTrigger> triggers);

  // ---- refills ----
  // Each group's devices: the devices whose groupID is the group's uuid.
  void updateDevicesInGroups();
  // Each location's groups, then its devices.
  void updateGroupsInLocations();
  // Each group's members: those of the group whose device is cached.
  void updateGroupMembersInGroups();
  // Each location's devices, then each group's devices and each location's groups.
  void updateDevicesInLocations();
  // Each location's schedules, then each smart's schedules (posts
  // SCHEDULE_SMART_UPDATED).
  void updateSchedulesInLocations();
  // Each smart's commands whose device is cached (posts LIST_SMART_CMD_UPDATED).
  void updateCmdsInSmarts();
  // Each smart's triggers whose device is cached (posts LIST_SMART_TRIGGER_UPDATED).
  void updateTriggersInSmarts();

  // ---- list updates by change kind ----
  // With the list's create or update code: the record replaces the first
  // cached record with the same uuid (devices: or the same non-empty mac) or is
  // appended. With its delete code: the first record whose uuid equals `uuid`
  // is removed. Then the list's views are rebuilt and its notification is
  // posted. A missing record or uuid, an uncached uuid or another list's code
  // changes nothing and posts nothing.
  void updateDeviceList(std::optional<KVXDevice> device, std::optional<std::string> uuid, KVXSyncEvent event,
                        bool reloadLocations = false);
  void updateLocationList(std::shared_ptr<KVXLocation> location, std::optional<std::string> uuid, KVXSyncEvent event);
  void updateScenarioList(std::optional<KVXScenario> scenario, std::optional<std::string> uuid, KVXSyncEvent event);
  void updateAutomationList(std::optional<KVXAutomation> automation, std::optional<std::string> uuid,
                            KVXSyncEvent event);
  void updateScheduleList(std::optional<KVXSchedule> schedule, std::optional<std::string> uuid, KVXSyncEvent event);
  void updateGroupMemberList(std::optional<KVXGroupMember> member, std::optional<std::string> uuid, KVXSyncEvent event);
  // A replaced group keeps the cached group's members; one that enters shows
  // the cached members of its own.
  void updateGroupList(std::shared_ptr<KVXGroup> group, std::optional<std::string> uuid, KVXSyncEvent event);
  // The smart stored (replaced or appended) shows the cached schedules,
  // commands and triggers of its own, whatever the record carries in them.
  void updateSmartList(std::optional<KVXSmart> smart, std::optional<std::string> uuid, KVXSyncEvent event);
  void updateSmartCmdList(std::optional<KVXSmartCmd> cmd, std::optional<std::string> uuid, KVXSyncEvent event);
  void updateSmartTriggerList(std::optional<KVXSmartTrigger> trigger, std::optional<std::string> uuid,
                              KVXSyncEvent event);
  void updateLinkingList(std::optional<KVXLinkingInfo> linking, std::optional<std::string> uuid, KVXSyncEvent event);

  // ---- changes with a completion (completion first, then the notification) ----
  void addLinking(KVXLinkingInfo linking, Completion completion = nullptr);
  void removeLinking(std::string uuid, Completion completion = nullptr);
  // Replaces the authentication data of the first cached linking whose uuid
  // is `uuid`, in place; posts nothing. False when none has that uuid.
  bool replaceLinkingInfo(const std::string& uuid, KVXLinkingAuthenticateData info);
  // Replaces the cached location with the same uuid or appends it; selects the
  // remembered location again.
  void addLocation(std::shared_ptr<KVXLocation> location, Completion completion = nullptr);
  // Replaces the cached location with the same uuid, keeping the home's views;
  // an uncached location changes nothing and posts nothing.
  void updateLocation(std::shared_ptr<KVXLocation> location, Completion completion = nullptr);
  // Removes the first cached location whose uuid is `uuid` and selects the
  // remembered location again; true when one was removed. An uncached uuid
  // changes nothing and posts nothing (the completion still runs).
  bool removeLocation(const std::string& uuid, Completion completion = nullptr);
  // Replaces the cached group with the same uuid (two absent uuids match),
  // which hands it its members, or appends the group, which shows the cached
  // members of its own; the groups' devices and the homes' groups follow.
  void addGroup(std::shared_ptr<KVXGroup> group, Completion completion = nullptr);
  // The same for a cached group only: an uncached group changes nothing and
  // posts nothing (the completion still runs).
  void replaceGroup(std::shared_ptr<KVXGroup> group, Completion completion = nullptr);
  // Removes the first cached group whose uuid is `uuid`; true when one was
  // removed. An uncached uuid changes nothing and posts nothing.
  bool removeGroup(const std::string& uuid, Completion completion = nullptr);
  // Replaces the cached member with the same uuid or appends it; the groups'
  // members follow.
  void addGroupMember(KVXGroupMember member, Completion completion = nullptr);
  // Removes the first cached member whose uuid is `uuid`. An uncached uuid
  // changes nothing and posts nothing (the completion still runs).
  void removeGroupMember(const std::string& uuid, Completion completion = nullptr);

 private:
  struct Lists;
  using Posts = std::vector<KVXNotificationEvent>;

  // The helpers below expect mutex_ held.
  void refillAllDeviceViewsLocked();
  // Stores one device as a create or update code does and refills the views it reaches.
  void storeDeviceLocked(KVXDevice device, KVXSyncEvent event, Posts& posts);
  // The views that show only records whose device is cached (a group's
  // members, a smart's commands and triggers) follow the devices `uuids` that
  // entered or left the list.
  void followDevicePresenceLocked(const std::vector<std::string>& uuids, Posts& posts);
  void refillGroupMembersLocked();
  // The group and member list changes by change kind; true when the list changed.
  bool changeGroupsLocked(std::shared_ptr<KVXGroup> group, const std::optional<std::string>& uuid, KVXSyncEvent event);
  bool changeMembersLocked(std::optional<KVXGroupMember> member, const std::optional<std::string>& uuid,
                           KVXSyncEvent event);
  // Runs the completion, then posts `notification` when `changed`.
  static void completeThenPost(bool changed, const Completion& completion, KVXNotificationEvent notification);
  void refillLocationLocked(const std::shared_ptr<KVXLocation>& location);
  void refillSchedulesInSmartsLocked(Posts& posts);
  void refillCmdsInSmartsLocked(Posts& posts);
  void refillTriggersInSmartsLocked(Posts& posts);
  // Refills the smarts' commands or triggers where what they show no longer
  // follows the cached devices (after the whole device list changed).
  void refillSmartDeviceViewsLocked(Posts& posts);
  template <class Step>
  void rebuildSmartListLocked(KVXNotificationEvent notification, Step step, Posts& posts);
  void runSelectedLocationHook(const std::shared_ptr<KVXLocation>& location);
  void runUserInfoHook();
  static void post(const Posts& posts);

  mutable dizodi::detail::LibraryMutex mutex_;
  std::unique_ptr<Lists> lists_;
  std::optional<KVXPartnerBaseInfo> partnerInfo_;
  std::optional<KVXBaseAppInfo> appBaseInfo_;
  std::optional<KVXUser> userInfo_;
  dizodi::Snapshot<KVXProductModel> productList_;
  dizodi::Snapshot<KVXLinkingInfo> userLinkings_;
  std::shared_ptr<KVXLocation> selectedLocation_;
  SyncInfo syncInfo_;
  dizodi::Snapshot<KVXIrRemoteInfo> acIrRemoteData_;
  SelectedLocationHook selectedLocationHook_;
  UserInfoHook userInfoHook_;
  DeviceListFetch deviceListFetch_;
  // The order of list answers; the cache tells it of its own changes under mutex_.
  std::unique_ptr<dizodi::detail::ListTickets> listTickets_;
};
