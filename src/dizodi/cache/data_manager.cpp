#include "dizodi/cache/data_manager.h"

#include <algorithm>
#include <utility>

#include "dizodi/platform/key_value_store.h"

using dizodi::detail::IndexedList;
using dizodi::detail::ListKey;

namespace {

// Index positions. Every list indexes its records' uuid first.
constexpr std::size_t kByUuid = 0;
constexpr std::size_t kByLocation = 1;  // scenarios, automations, schedules, smarts, groups, devices
constexpr std::size_t kBySmid = 2;      // schedules: the smid of their smart
constexpr std::size_t kBySmart = 1;     // smart commands and triggers: their smart's uuid
constexpr std::size_t kByGroup = 1;     // group members: their group's uuid
constexpr std::size_t kDeviceByGroup = 2;
constexpr std::size_t kDeviceByMac = 3;
constexpr std::size_t kDeviceByEid = 4;

// Numbers as index keys (their decimal text).
ListKey numberKey(const std::optional<std::int64_t>& n) { return n ? ListKey(std::to_string(*n)) : std::nullopt; }

// A device is matched by mac only when both macs are present and not empty.
ListKey macKey(const KVXDevice& d) { return d.mac && !d.mac->empty() ? d.mac : std::nullopt; }

// The change kinds one list follows. Group members have no create code: both
// fields hold their update code.
struct Codes {
  KVXSyncEvent create;
  KVXSyncEvent update;
  KVXSyncEvent remove;
};

template <class T>
using Seq = typename IndexedList<T>::Seq;

// What one change did to a list.
template <class T>
struct Applied {
  bool changed = false;
  std::optional<T> before;                // the record replaced or removed
  std::optional<Seq<T>> after;            // where the stored record now is
};

template <class T>
std::optional<Seq<T>> findByUuid(const IndexedList<T>& list, const T& record) {
  return list.first(kByUuid, list.key(kByUuid, record));
}

template <class T>
void keepNothing(const T&, T&) {}

// Replaces or appends `record` for the list's create and update codes, removes
// the first record whose uuid equals `uuid` for its delete code; any other
// code, a missing record or uuid, or an uncached uuid changes nothing.
template <class T, class Find, class Merge>
Applied<T> applyChange(IndexedList<T>& list, const T* record, const std::optional<std::string>& uuid,
                       KVXSyncEvent event, Codes codes, Find find, Merge merge) {
  Applied<T> out;
  if (event == codes.create || event == codes.update) {
    if (!record) return out;
    T incoming = *record;
    if (auto seq = find(list, incoming)) {
      merge(list.at(*seq), incoming);
      out.before = list.replace(*seq, std::move(incoming));
      out.after = *seq;
    } else {
      out.after = list.append(std::move(incoming));
    }
    out.changed = true;
  } else if (event == codes.remove) {
    if (!uuid) return out;
    auto seq = list.first(kByUuid, uuid);
    if (!seq) return out;
    out.before = list.erase(*seq);
    out.changed = true;
  }
  return out;
}

template <class T>
Applied<T> applyChange(IndexedList<T>& list, const std::optional<T>& record, const std::optional<std::string>& uuid,
                       KVXSyncEvent event, Codes codes) {
  return applyChange(list, record ? &*record : nullptr, uuid, event, codes, findByUuid<T>, keepNothing<T>);
}

// The keys of `index` that a change touched: the old record's and the new one's.
template <class T>
std::vector<ListKey> touchedKeys(const IndexedList<T>& list, const Applied<T>& applied, std::size_t index) {
  std::vector<ListKey> keys;
  if (applied.before) keys.push_back(list.key(index, *applied.before));
  if (applied.after) {
    ListKey k = list.key(index, list.at(*applied.after));
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
  }
  return keys;
}

// Gives the view that `make` builds to every object of `holders` (usually
// one: the last one gets it without a copy); builds nothing for no holder.
template <class Holder, class Make, class V>
void handOut(const std::vector<std::shared_ptr<Holder>>& holders, Make make, void (Holder::*setter)(V)) {
  if (holders.empty()) return;
  V view = make();
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i + 1 == holders.size()) {
      ((*holders[i]).*setter)(std::move(view));
    } else {
      ((*holders[i]).*setter)(view);
    }
  }
}

template <class T>
std::vector<T> withoutNulls(std::vector<T> v) {
  std::erase(v, nullptr);
  return v;
}

}  // namespace

struct KVXDataManager::Lists {
  IndexedList<std::shared_ptr<KVXLocation>> locations{{
      [](const std::shared_ptr<KVXLocation>& l) { return l->uuid; },
  }};
  IndexedList<std::shared_ptr<KVXGroup>> groups{{
      [](const std::shared_ptr<KVXGroup>& g) { return g->uuid; },
      [](const std::shared_ptr<KVXGroup>& g) { return g->locationID; },
  }};
  IndexedList<KVXGroupMember> members{{
      [](const KVXGroupMember& m) { return m.uuid; },
      [](const KVXGroupMember& m) { return m.groupID; },
  }};
  IndexedList<KVXDevice> devices{{
      [](const KVXDevice& d) { return d.uuid; },
      [](const KVXDevice& d) { return d.locationID; },
      [](const KVXDevice& d) { return d.groupID; },
      macKey,
      [](const KVXDevice& d) { return numberKey(d.eid); },
  }};
  IndexedList<KVXScenario> scenarios{{
      [](const KVXScenario& s) { return s.uuid; },
      [](const KVXScenario& s) { return s.locationID; },
  }};
  IndexedList<KVXAutomation> automations{{
      [](const KVXAutomation& a) { return a.uuid; },
      [](const KVXAutomation& a) { return a.locationID; },
  }};
  IndexedList<KVXSchedule> schedules{{
      [](const KVXSchedule& s) { return s.uuid; },
      [](const KVXSchedule& s) { return s.locationID; },
      [](const KVXSchedule& s) { return numberKey(s.smid); },
  }};
  IndexedList<KVXSmart> smarts{{
      [](const KVXSmart& s) { return s.uuid; },
      [](const KVXSmart& s) { return s.locID; },
  }};
  IndexedList<KVXSmartCmd> cmds{{
      [](const KVXSmartCmd& c) { return c.uuid; },
      [](const KVXSmartCmd& c) { return c.smartID; },
  }};
  IndexedList<KVXSmartTrigger> triggers{{
      [](const KVXSmartTrigger& t) { return t.uuid; },
      [](const KVXSmartTrigger& t) { return t.smartID; },
  }};

  // A command or trigger enters its smart only while its device is cached
  // (an absent device id stands for the empty text).
  bool hasDevice(const std::optional<std::string>& uuid) const {
    return devices.contains(kByUuid, ListKey(uuid.value_or(std::string())));
  }
};

KVXDataManager::KVXDataManager() : lists_(std::make_unique<Lists>()) {}
KVXDataManager::~KVXDataManager() = default;

// ---- plain fields ----

std::optional<KVXPartnerBaseInfo> KVXDataManager::partnerInfo() const {
  std::lock_guard lock(mutex_);
  return partnerInfo_;
}

void KVXDataManager::setPartnerInfo(std::optional<KVXPartnerBaseInfo> info) {
  std::lock_guard lock(mutex_);
  partnerInfo_ = std::move(info);
}

std::optional<KVXBaseAppInfo> KVXDataManager::appBaseInfo() const {
  std::lock_guard lock(mutex_);
  return appBaseInfo_;
}

void KVXDataManager::setAppBaseInfo(std::optional<KVXBaseAppInfo> info) {
  std::lock_guard lock(mutex_);
  appBaseInfo_ = std::move(info);
}

std::optional<KVXUser> KVXDataManager::userInfo() const {
  std::lock_guard lock(mutex_);
  return userInfo_;
}

void KVXDataManager::setUserInfo(std::optional<KVXUser> user) {
  {
    std::lock_guard lock(mutex_);
    userInfo_ = std::move(user);
  }
  runUserInfoHook();
}

void KVXDataManager::modifyUserInfo(const std::function<void(std::optional<KVXUser>&)>& change) {
  {
    std::lock_guard lock(mutex_);
    change(userInfo_);
  }
  runUserInfoHook();
}

void KVXDataManager::setUserInfoHook(UserInfoHook hook) {
  std::lock_guard lock(mutex_);
  userInfoHook_ = std::move(hook);
}

void KVXDataManager::runUserInfoHook() {
  UserInfoHook hook;
  std::optional<KVXUser> user;
  {
    std::lock_guard lock(mutex_);
    hook = userInfoHook_;
    user = userInfo_;
  }
  if (hook) hook(user);
}

std::vector<KVXProductModel> KVXDataManager::productList() const {
  std::lock_guard lock(mutex_);
  return productList_;
}

void KVXDataManager::setProductList(std::vector<KVXProductModel> products) {
  std::lock_guard lock(mutex_);
  std::swap(productList_, products);
}

std::vector<KVXLinkingInfo> KVXDataManager::userLinkings() const {
  std::lock_guard lock(mutex_);
  return userLinkings_;
}

void KVXDataManager::setUserLinkings(std::vector<KVXLinkingInfo> linkings) {
  std::lock_guard lock(mutex_);
  std::swap(userLinkings_, linkings);
}

std::optional<std::string> KVXDataManager::cameraLinkingUuid() const {
  std::lock_guard lock(mutex_);
  for (const auto& linking : userLinkings_) {
    if (!linking.service) continue;
    if (*linking.service == dizodi::rawValue(KVXLinkingServiceType::QMXCamera)) return linking.uuid;
  }
  return std::nullopt;
}

KVXDataManager::SyncInfo KVXDataManager::syncInfo() const {
  std::lock_guard lock(mutex_);
  return syncInfo_;
}

void KVXDataManager::setSyncInfo(SyncInfo info) {
  std::lock_guard lock(mutex_);
  std::swap(syncInfo_, info);
}

std::vector<KVXIrRemoteInfo> KVXDataManager::acIrRemoteData() const {
  std::lock_guard lock(mutex_);
  return acIrRemoteData_;
}

void KVXDataManager::setAcIrRemoteData(std::vector<KVXIrRemoteInfo> data) {
  std::lock_guard lock(mutex_);
  std::swap(acIrRemoteData_, data);
}

// ---- loading after sign-in ----

void KVXDataManager::clearUserData() {
  std::shared_ptr<KVXLocation> unselected;
  {
    std::lock_guard lock(mutex_);
    // The app may still hold dropped locations and groups: their views go too.
    lists_->locations.forEach([](auto, const std::shared_ptr<KVXLocation>& l) {
      l->setGroups({});
      l->setAllDevicesInLocation({});
      l->setAllAutomationsInLocation({});
      l->setAllScenarioInLocation({});
      l->setAllScheduleInLocation({});
      l->setAllGroupMemberInLocation({});
      l->setAllSmartInLocation({});
    });
    lists_->groups.forEach([](auto, const std::shared_ptr<KVXGroup>& g) {
      g->setDevices({});
      g->setGroupMembers(std::nullopt);
    });
    lists_ = std::make_unique<Lists>();
    userInfo_.reset();
    userLinkings_.clear();
    syncInfo_ = SyncInfo{};
    acIrRemoteData_.clear();
    selectedLocation_.reset();
  }
  runSelectedLocationHook(unselected);
}

// ---- locations and the selection ----

std::vector<std::shared_ptr<KVXLocation>> KVXDataManager::locationList() const {
  std::lock_guard lock(mutex_);
  return lists_->locations.values();
}

void KVXDataManager::setLocationList(std::vector<std::shared_ptr<KVXLocation>> locations) {
  std::lock_guard lock(mutex_);
  assignLocationsLocked(withoutNulls(std::move(locations)));
}

void KVXDataManager::assignLocationsLocked(std::vector<std::shared_ptr<KVXLocation>> locations) {
  lists_->locations.assign(std::move(locations));
  lists_->locations.forEach([&](auto, const std::shared_ptr<KVXLocation>& l) { refillLocationLocked(l); });
}

std::shared_ptr<KVXLocation> KVXDataManager::selectedLocation() const {
  std::lock_guard lock(mutex_);
  return selectedLocation_;
}

void KVXDataManager::setSelectedLocation(std::shared_ptr<KVXLocation> location) {
  {
    std::lock_guard lock(mutex_);
    selectedLocation_ = location;
  }
  runSelectedLocationHook(location);
}

void KVXDataManager::setSelectedLocationHook(SelectedLocationHook hook) {
  std::lock_guard lock(mutex_);
  selectedLocationHook_ = std::move(hook);
}

void KVXDataManager::runSelectedLocationHook(const std::shared_ptr<KVXLocation>& location) {
  SelectedLocationHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = selectedLocationHook_;
  }
  if (hook) hook(location);
}

std::shared_ptr<KVXLocation> KVXDataManager::findLocation(const std::vector<std::shared_ptr<KVXLocation>>& locations,
                                                          std::string_view uuid) {
  for (const auto& l : locations) {
    if (l && l->uuid && *l->uuid == uuid) return l;
  }
  return nullptr;
}

void KVXDataManager::restoreSelectedLocation() {
  {
    std::lock_guard lock(mutex_);
    if (lists_->locations.empty()) return;
  }
  const auto remembered = dizodi::platform::keyValueStore()->string(dizodi::detail::kLastSelectedLocationKey);
  if (!remembered) return;
  std::shared_ptr<KVXLocation> found;
  {
    std::lock_guard lock(mutex_);
    if (auto seq = lists_->locations.first(kByUuid, remembered)) found = lists_->locations.at(*seq);
  }
  if (found) setSelectedLocation(std::move(found));
}

// ---- groups and members ----

std::vector<std::shared_ptr<KVXGroup>> KVXDataManager::groupList() const {
  std::lock_guard lock(mutex_);
  return lists_->groups.values();
}

std::shared_ptr<KVXGroup> KVXDataManager::groupWithUuid(const std::optional<std::string>& uuid) const {
  std::lock_guard lock(mutex_);
  if (auto seq = lists_->groups.first(kByUuid, uuid)) return lists_->groups.at(*seq);
  return nullptr;
}

void KVXDataManager::setGroupList(std::vector<std::shared_ptr<KVXGroup>> groups) {
  std::lock_guard lock(mutex_);
  lists_->groups.assign(withoutNulls(std::move(groups)));
  // The groups' devices and the locations' groups follow the list at once, so
  // that a later device change only has to refill its own home and rooms.
  refillAllDeviceViewsLocked();
}

std::vector<KVXGroupMember> KVXDataManager::allGroupMembers() const {
  std::lock_guard lock(mutex_);
  return lists_->members.values();
}

void KVXDataManager::setAllGroupMembers(std::vector<KVXGroupMember> members) {
  std::lock_guard lock(mutex_);
  lists_->members.assign(std::move(members));
}

// ---- devices ----

std::vector<KVXDevice> KVXDataManager::allDevices() const {
  std::lock_guard lock(mutex_);
  return lists_->devices.values();
}

std::optional<KVXDevice> KVXDataManager::deviceWithUuid(const std::optional<std::string>& uuid) const {
  std::lock_guard lock(mutex_);
  if (auto seq = lists_->devices.first(kByUuid, uuid)) return lists_->devices.at(*seq);
  return std::nullopt;
}

std::optional<KVXDevice> KVXDataManager::deviceWithEid(std::int64_t eid) const {
  std::lock_guard lock(mutex_);
  if (auto seq = lists_->devices.first(kDeviceByEid, numberKey(eid))) return lists_->devices.at(*seq);
  return std::nullopt;
}

std::optional<dizodi::detail::CachedDeviceIds> KVXDataManager::deviceIdsWithEid(std::int64_t eid) const {
  std::lock_guard lock(mutex_);
  const auto seq = lists_->devices.first(kDeviceByEid, numberKey(eid));
  if (!seq) return std::nullopt;
  const KVXDevice& d = lists_->devices.at(*seq);
  return dizodi::detail::CachedDeviceIds{d.uuid, d.mac};
}

std::optional<dizodi::detail::CachedDeviceIds> KVXDataManager::deviceIdsWithEidInSelectedLocation(
    std::int64_t eid) const {
  std::lock_guard lock(mutex_);
  if (!selectedLocation_) return std::nullopt;
  const auto& location = selectedLocation_->uuid;
  const auto seq = lists_->devices.firstWhere(kDeviceByEid, numberKey(eid),
                                              [&](const KVXDevice& d) { return d.locationID == location; });
  if (!seq) return std::nullopt;
  const KVXDevice& d = lists_->devices.at(*seq);
  return dizodi::detail::CachedDeviceIds{d.uuid, d.mac};
}

void KVXDataManager::setAllDevices(std::vector<KVXDevice> devices) {
  std::lock_guard lock(mutex_);
  lists_->devices.assign(std::move(devices));
  refillAllDeviceViewsLocked();
}

// ---- automations ----

std::vector<KVXScenario> KVXDataManager::scenarioList() const {
  std::lock_guard lock(mutex_);
  return lists_->scenarios.values();
}

void KVXDataManager::setScenarioList(std::vector<KVXScenario> scenarios) {
  std::lock_guard lock(mutex_);
  lists_->scenarios.assign(std::move(scenarios));
  refillLocationViewLocked(lists_->scenarios, kByLocation, &KVXLocation::setAllScenarioInLocation, nullptr);
}

std::vector<KVXAutomation> KVXDataManager::automationList() const {
  std::lock_guard lock(mutex_);
  return lists_->automations.values();
}

void KVXDataManager::setAutomationList(std::vector<KVXAutomation> automations) {
  std::lock_guard lock(mutex_);
  lists_->automations.assign(std::move(automations));
  refillLocationViewLocked(lists_->automations, kByLocation, &KVXLocation::setAllAutomationsInLocation, nullptr);
}

std::vector<KVXSchedule> KVXDataManager::scheduleList() const {
  std::lock_guard lock(mutex_);
  return lists_->schedules.values();
}

void KVXDataManager::setScheduleList(std::vector<KVXSchedule> schedules) {
  std::lock_guard lock(mutex_);
  lists_->schedules.assign(std::move(schedules));
}

std::vector<KVXSmart> KVXDataManager::smartList() const {
  std::lock_guard lock(mutex_);
  return lists_->smarts.values();
}

void KVXDataManager::setSmartList(std::vector<KVXSmart> smarts) {
  std::lock_guard lock(mutex_);
  lists_->smarts.assign(std::move(smarts));
  refillLocationViewLocked(lists_->smarts, kByLocation, &KVXLocation::setAllSmartInLocation, nullptr);
}

std::vector<KVXSmartCmd> KVXDataManager::smartCmdList() const {
  std::lock_guard lock(mutex_);
  return lists_->cmds.values();
}

void KVXDataManager::setSmartCmdList(std::vector<KVXSmartCmd> cmds) {
  std::lock_guard lock(mutex_);
  lists_->cmds.assign(std::move(cmds));
}

std::vector<KVXSmartTrigger> KVXDataManager::smartTriggerList() const {
  std::lock_guard lock(mutex_);
  return lists_->triggers.values();
}

void KVXDataManager::setSmartTriggerList(std::vector<KVXSmartTrigger> triggers) {
  std::lock_guard lock(mutex_);
  lists_->triggers.assign(std::move(triggers));
}

// ---- refills ----

void KVXDataManager::updateDevicesInGroups() {
  std::lock_guard lock(mutex_);
  lists_->groups.forEach([&](auto, const std::shared_ptr<KVXGroup>& g) {
    g->setDevices(lists_->devices.select(kDeviceByGroup, g->uuid));
  });
}

void KVXDataManager::updateGroupsInLocations() {
  std::lock_guard lock(mutex_);
  lists_->locations.forEach([&](auto, const std::shared_ptr<KVXLocation>& l) {
    l->setGroups(lists_->groups.select(kByLocation, l->uuid));
    l->setAllDevicesInLocation(lists_->devices.select(kByLocation, l->uuid));
  });
}

void KVXDataManager::updateGroupMembersInGroups() {
  std::lock_guard lock(mutex_);
  refillGroupMembersLocked();
}

void KVXDataManager::updateDevicesInLocations() {
  std::lock_guard lock(mutex_);
  refillAllDeviceViewsLocked();
}

void KVXDataManager::refillAllDeviceViewsLocked() {
  const Lists& ls = *lists_;
  ls.groups.forEach([&](auto, const std::shared_ptr<KVXGroup>& g) {
    g->setDevices(ls.devices.select(kDeviceByGroup, g->uuid));
  });
  ls.locations.forEach([&](auto, const std::shared_ptr<KVXLocation>& l) {
    l->setGroups(ls.groups.select(kByLocation, l->uuid));
    l->setAllDevicesInLocation(ls.devices.select(kByLocation, l->uuid));
  });
}

void KVXDataManager::refillDeviceKeysLocked(const std::vector<ListKey>& locationKeys,
                                            const std::vector<ListKey>& groupKeys) {
  const Lists& ls = *lists_;
  for (const auto& k : groupKeys) {
    handOut(ls.groups.select(kByUuid, k), [&] { return ls.devices.select(kDeviceByGroup, k); }, &KVXGroup::setDevices);
  }
  for (const auto& k : locationKeys) {
    handOut(ls.locations.select(kByUuid, k), [&] { return ls.devices.select(kByLocation, k); },
            &KVXLocation::setAllDevicesInLocation);
  }
}

void KVXDataManager::refillGroupMembersLocked() {
  const Lists& ls = *lists_;
  ls.groups.forEach([&](auto, const std::shared_ptr<KVXGroup>& g) {
    g->setGroupMembers(
        ls.members.select(kByGroup, g->uuid, [&](const KVXGroupMember& m) { return ls.hasDevice(m.deviceID); }));
  });
}

template <class T>
void KVXDataManager::refillLocationViewLocked(const IndexedList<T>& list, std::size_t keyIndex,
                                              void (KVXLocation::*setter)(std::vector<T>),
                                              const std::vector<ListKey>* keys) {
  if (!keys) {
    lists_->locations.forEach([&](auto, const std::shared_ptr<KVXLocation>& l) {
      ((*l).*setter)(list.select(keyIndex, l->uuid));
    });
    return;
  }
  for (const auto& k : *keys) {
    handOut(lists_->locations.select(kByUuid, k), [&] { return list.select(keyIndex, k); }, setter);
  }
}

void KVXDataManager::refillLocationLocked(const std::shared_ptr<KVXLocation>& location) {
  const Lists& ls = *lists_;
  const auto& key = location->uuid;
  location->setGroups(ls.groups.select(kByLocation, key));
  location->setAllDevicesInLocation(ls.devices.select(kByLocation, key));
  location->setAllAutomationsInLocation(ls.automations.select(kByLocation, key));
  location->setAllScenarioInLocation(ls.scenarios.select(kByLocation, key));
  location->setAllScheduleInLocation(ls.schedules.select(kByLocation, key));
  location->setAllSmartInLocation(ls.smarts.select(kByLocation, key));
}

void KVXDataManager::updateSchedulesInLocations() {
  Posts posts;
  {
    std::lock_guard lock(mutex_);
    refillLocationViewLocked(lists_->schedules, kByLocation, &KVXLocation::setAllScheduleInLocation, nullptr);
    refillSchedulesInSmartsLocked(posts);
  }
  post(posts);
}

void KVXDataManager::refillSchedulesInSmartsLocked(Posts& posts) {
  rebuildSmartListLocked(
      KVXNotificationEvent::SCHEDULE_SMART_UPDATED,
      [&](KVXSmart& s) { s.lstSchedule = lists_->schedules.select(kBySmid, numberKey(s.smid)); }, posts);
}

void KVXDataManager::updateCmdsInSmarts() {
  Posts posts;
  {
    std::lock_guard lock(mutex_);
    refillCmdsInSmartsLocked(posts);
  }
  post(posts);
}

void KVXDataManager::updateTriggersInSmarts() {
  Posts posts;
  {
    std::lock_guard lock(mutex_);
    refillTriggersInSmartsLocked(posts);
  }
  post(posts);
}

void KVXDataManager::refillCmdsInSmartsLocked(Posts& posts) {
  const Lists& ls = *lists_;
  rebuildSmartListLocked(
      KVXNotificationEvent::LIST_SMART_CMD_UPDATED,
      [&](KVXSmart& s) {
        s.cmds = ls.cmds.select(kBySmart, s.uuid, [&](const KVXSmartCmd& c) { return ls.hasDevice(c.targetID); });
      },
      posts);
}

void KVXDataManager::refillTriggersInSmartsLocked(Posts& posts) {
  const Lists& ls = *lists_;
  rebuildSmartListLocked(
      KVXNotificationEvent::LIST_SMART_TRIGGER_UPDATED,
      [&](KVXSmart& s) {
        s.triggers =
            ls.triggers.select(kBySmart, s.uuid, [&](const KVXSmartTrigger& t) { return ls.hasDevice(t.devID); });
      },
      posts);
}

// Gives every smart, in order, a fresh copy of one of its lists, refills the
// locations' smarts and queues `notification`.
template <class Step>
void KVXDataManager::rebuildSmartListLocked(KVXNotificationEvent notification, Step step, Posts& posts) {
  auto& smarts = lists_->smarts;
  std::vector<Seq<KVXSmart>> seqs;
  seqs.reserve(smarts.size());
  smarts.forEach([&](auto seq, const KVXSmart&) { seqs.push_back(seq); });
  for (auto seq : seqs) smarts.modify(seq, step);
  refillLocationViewLocked(smarts, kByLocation, &KVXLocation::setAllSmartInLocation, nullptr);
  posts.push_back(notification);
}

// ---- list updates by change kind ----

namespace {

constexpr Codes kDeviceCodes{KVXSyncEvent::EDC, KVXSyncEvent::EDU, KVXSyncEvent::EDD};

// The first device, in list order, with the same uuid or the same mac.
std::optional<Seq<KVXDevice>> findDevice(const IndexedList<KVXDevice>& list, const KVXDevice& d) {
  auto byUuid = list.first(kByUuid, d.uuid);
  auto byMac = macKey(d) ? list.first(kDeviceByMac, macKey(d)) : std::nullopt;
  if (byUuid && byMac) return std::min(*byUuid, *byMac);
  return byUuid ? byUuid : byMac;
}

}  // namespace

void KVXDataManager::updateDeviceList(std::optional<KVXDevice> device, std::optional<std::string> uuid,
                                      KVXSyncEvent event, bool reloadLocations) {
  {
    std::lock_guard lock(mutex_);
    auto& devices = lists_->devices;
    auto applied = applyChange(devices, device ? &*device : nullptr, uuid, event, kDeviceCodes, findDevice,
                               keepNothing<KVXDevice>);
    if (!applied.changed) return;
    refillDeviceKeysLocked(touchedKeys(devices, applied, kByLocation), touchedKeys(devices, applied, kDeviceByGroup));
    if (reloadLocations && applied.after) refillAllDeviceViewsLocked();
  }
  dizodi::detail::postNotification(KVXNotificationEvent::REFRESH_DEVICE_LIST);
}

void KVXDataManager::storeDeviceLocked(const KVXDevice& device, KVXSyncEvent event) {
  auto& devices = lists_->devices;
  auto applied = applyChange(devices, &device, std::nullopt, event, kDeviceCodes, findDevice, keepNothing<KVXDevice>);
  refillDeviceKeysLocked(touchedKeys(devices, applied, kByLocation), touchedKeys(devices, applied, kDeviceByGroup));
}

void KVXDataManager::addDevices(std::vector<KVXDevice> devices, Completion completion) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices) storeDeviceLocked(d, KVXSyncEvent::EDC);
  }
  if (completion) completion();
  if (!devices.empty()) dizodi::detail::postNotification(KVXNotificationEvent::REFRESH_DEVICE_LIST);
}

void KVXDataManager::updateDevice(KVXDevice device, Completion completion) {
  {
    std::lock_guard lock(mutex_);
    storeDeviceLocked(device, KVXSyncEvent::EDU);
  }
  if (completion) completion();
  dizodi::detail::postNotification(KVXNotificationEvent::REFRESH_DEVICE_LIST);
}

void KVXDataManager::removeDevice(const std::string& uuid, Completion completion) {
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    auto& devices = lists_->devices;
    auto applied = applyChange(devices, static_cast<const KVXDevice*>(nullptr), uuid, KVXSyncEvent::EDD, kDeviceCodes, findDevice,
                               keepNothing<KVXDevice>);
    if (applied.changed) {
      refillDeviceKeysLocked(touchedKeys(devices, applied, kByLocation),
                             touchedKeys(devices, applied, kDeviceByGroup));
      removed = true;
    }
    // The device's automations go with it (automations without a device stay).
    auto automations = lists_->automations.values();
    const auto dropped = std::erase_if(automations, [&](const KVXAutomation& a) { return a.deviceID == uuid; });
    if (dropped > 0) {
      lists_->automations.assign(std::move(automations));
      refillLocationViewLocked(lists_->automations, kByLocation, &KVXLocation::setAllAutomationsInLocation, nullptr);
    }
  }
  if (completion) completion();
  if (removed) dizodi::detail::postNotification(KVXNotificationEvent::REFRESH_DEVICE_LIST);
  dizodi::detail::postNotification(KVXNotificationEvent::LIST_AUTOMATION_UPDATED);
}

void KVXDataManager::setDeviceListFetch(DeviceListFetch fetch) {
  std::lock_guard lock(mutex_);
  deviceListFetch_ = std::move(fetch);
}

void KVXDataManager::reloadDevices(KVXErrorCompletion completion) {
  DeviceListFetch fetch;
  {
    std::lock_guard lock(mutex_);
    fetch = deviceListFetch_;
  }
  if (!fetch) {
    if (completion) {
      completion(KVXError::custom("Reloading the devices is not available in this build", KVXErrorCode::unknow));
    }
    return;
  }
  fetch([this, completion = std::move(completion)](std::optional<KVXError> error) {
    if (error) {
      if (completion) completion(std::move(error));
      return;
    }
    updateDevicesInGroups();
    updateGroupsInLocations();
    if (completion) completion(std::nullopt);
    dizodi::detail::postNotification(KVXNotificationEvent::REFRESH_DEVICE_LIST);
  });
}

void KVXDataManager::updateLocationList(std::shared_ptr<KVXLocation> location, std::optional<std::string> uuid,
                                        KVXSyncEvent event) {
  using E = KVXSyncEvent;
  {
    std::lock_guard lock(mutex_);
    auto& locations = lists_->locations;
    auto applied = applyChange(locations, location ? &location : nullptr, uuid, event, Codes{E::ELC, E::ELU, E::ELD},
                               findByUuid<std::shared_ptr<KVXLocation>>, keepNothing<std::shared_ptr<KVXLocation>>);
    if (!applied.changed) return;
    // The home that enters the list shows its groups, devices and automations at once.
    if (applied.after) refillLocationLocked(locations.at(*applied.after));
  }
  restoreSelectedLocation();
  dizodi::detail::postNotification(KVXNotificationEvent::LOCATION_UPDATED);
}

void KVXDataManager::updateScenarioList(std::optional<KVXScenario> scenario, std::optional<std::string> uuid,
                                        KVXSyncEvent event) {
  using E = KVXSyncEvent;
  {
    std::lock_guard lock(mutex_);
    auto& list = lists_->scenarios;
    auto applied = applyChange(list, scenario, uuid, event, Codes{E::ESC, E::ESU, E::ESD});
    if (!applied.changed) return;
    const auto keys = touchedKeys(list, applied, kByLocation);
    refillLocationViewLocked(list, kByLocation, &KVXLocation::setAllScenarioInLocation, &keys);
  }
  dizodi::detail::postNotification(KVXNotificationEvent::LIST_SCENARIO_UPDATED);
}

void KVXDataManager::updateAutomationList(std::optional<KVXAutomation> automation, std::optional<std::string> uuid,
                                          KVXSyncEvent event) {
  using E = KVXSyncEvent;
  {
    std::lock_guard lock(mutex_);
    auto& list = lists_->automations;
    auto applied = applyChange(list, automation, uuid, event, Codes{E::EAC, E::EAU, E::EAD});
    if (!applied.changed) return;
    const auto keys = touchedKeys(list, applied, kByLocation);
    refillLocationViewLocked(list, kByLocation, &KVXLocation::setAllAutomationsInLocation, &keys);
  }
  dizodi::detail::postNotification(KVXNotificationEvent::LIST_AUTOMATION_UPDATED);
}

void KVXDataManager::updateScheduleList(std::optional<KVXSchedule> schedule, std::optional<std::string> uuid,
                                        KVXSyncEvent event) {
  using E = KVXSyncEvent;
  Posts posts;
  {
    std::lock_guard lock(mutex_);
    auto applied = applyChange(lists_->schedules, schedule, uuid, event, Codes{E::ESCC, E::ESCU, E::ESCD});
    if (!applied.changed) return;
    refillLocationViewLocked(lists_->schedules, kByLocation, &KVXLocation::setAllScheduleInLocation, nullptr);
    refillSchedulesInSmartsLocked(posts);
  }
  posts.push_back(KVXNotificationEvent::LIST_SCHEDULES_UPDATED);
  post(posts);
}

void KVXDataManager::updateGroupMemberList(std::optional<KVXGroupMember> member, std::optional<std::string> uuid,
                                           KVXSyncEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (!changeMembersLocked(std::move(member), uuid, event)) return;
  }
  dizodi::detail::postNotification(KVXNotificationEvent::GROUP_MEMBER_UPDATED);
}

bool KVXDataManager::changeMembersLocked(std::optional<KVXGroupMember> member, const std::optional<std::string>& uuid,
                                         KVXSyncEvent event) {
  using E = KVXSyncEvent;
  if (!applyChange(lists_->members, member, uuid, event, Codes{E::EMGU, E::EMGU, E::EMGD}).changed) return false;
  // The members hang off the shared group objects, which the locations'
  // group lists already hold: refilling the groups' members is enough.
  refillGroupMembersLocked();
  return true;
}

void KVXDataManager::updateGroupList(std::shared_ptr<KVXGroup> group, std::optional<std::string> uuid,
                                     KVXSyncEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (!changeGroupsLocked(std::move(group), uuid, event)) return;
  }
  dizodi::detail::postNotification(KVXNotificationEvent::GROUP_UPDATED);
}

bool KVXDataManager::changeGroupsLocked(std::shared_ptr<KVXGroup> group, const std::optional<std::string>& uuid,
                                        KVXSyncEvent event) {
  using E = KVXSyncEvent;
  using Group = std::shared_ptr<KVXGroup>;
  // The group that replaces a cached one shows the members the cache built
  // for the one it replaces.
  auto keepMembers = [](const Group& cached, Group& incoming) {
    if (cached != incoming) incoming->setGroupMembers(cached->groupMembers());
  };
  auto applied = applyChange(lists_->groups, group ? &group : nullptr, uuid, event, Codes{E::EGC, E::EGU, E::EGD},
                             findByUuid<Group>, keepMembers);
  if (!applied.changed) return false;
  refillAllDeviceViewsLocked();
  return true;
}

void KVXDataManager::updateSmartList(std::optional<KVXSmart> smart, std::optional<std::string> uuid,
                                     KVXSyncEvent event) {
  using E = KVXSyncEvent;
  {
    std::lock_guard lock(mutex_);
    auto& list = lists_->smarts;
    // A replaced smart keeps the schedules, commands and triggers the cache built for it.
    auto keepViews = [](const KVXSmart& cached, KVXSmart& incoming) {
      incoming.lstSchedule = cached.lstSchedule;
      incoming.cmds = cached.cmds;
      incoming.triggers = cached.triggers;
    };
    auto applied = applyChange(list, smart ? &*smart : nullptr, uuid, event, Codes{E::ESMC, E::ESMU, E::ESMD},
                               findByUuid<KVXSmart>, keepViews);
    if (!applied.changed) return;
    const auto keys = touchedKeys(list, applied, kByLocation);
    refillLocationViewLocked(list, kByLocation, &KVXLocation::setAllSmartInLocation, &keys);
  }
  dizodi::detail::postNotification(KVXNotificationEvent::LIST_SMART_UPDATED);
}

void KVXDataManager::updateSmartCmdList(std::optional<KVXSmartCmd> cmd, std::optional<std::string> uuid,
                                        KVXSyncEvent event) {
  using E = KVXSyncEvent;
  Posts posts;
  {
    std::lock_guard lock(mutex_);
    if (!applyChange(lists_->cmds, cmd, uuid, event, Codes{E::ESMCC, E::ESMCU, E::ESMCD}).changed) return;
    refillCmdsInSmartsLocked(posts);  // queues the same name first
  }
  posts.push_back(KVXNotificationEvent::LIST_SMART_CMD_UPDATED);
  post(posts);
}

void KVXDataManager::updateSmartTriggerList(std::optional<KVXSmartTrigger> trigger, std::optional<std::string> uuid,
                                            KVXSyncEvent event) {
  using E = KVXSyncEvent;
  Posts posts;
  {
    std::lock_guard lock(mutex_);
    if (!applyChange(lists_->triggers, trigger, uuid, event, Codes{E::ESTEC, E::ESTEU, E::ESTED}).changed) return;
    refillTriggersInSmartsLocked(posts);  // queues the same name first
  }
  posts.push_back(KVXNotificationEvent::LIST_SMART_TRIGGER_UPDATED);
  post(posts);
}

namespace {

// Linkings are few: a plain list, matched by uuid (two absent uuids match).
bool replaceOrAppend(std::vector<KVXLinkingInfo>& list, KVXLinkingInfo linking) {
  auto it = std::find_if(list.begin(), list.end(), [&](const KVXLinkingInfo& l) { return l.uuid == linking.uuid; });
  if (it != list.end()) {
    *it = std::move(linking);
  } else {
    list.push_back(std::move(linking));
  }
  return true;
}

bool removeByUuid(std::vector<KVXLinkingInfo>& list, const std::string& uuid) {
  auto it = std::find_if(list.begin(), list.end(), [&](const KVXLinkingInfo& l) { return l.uuid == uuid; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

void KVXDataManager::updateLinkingList(std::optional<KVXLinkingInfo> linking, std::optional<std::string> uuid,
                                       KVXSyncEvent event) {
  using E = KVXSyncEvent;
  {
    std::lock_guard lock(mutex_);
    bool changed = false;
    if (event == E::ELIEC || event == E::ELIEU) {
      changed = linking && replaceOrAppend(userLinkings_, std::move(*linking));
    } else if (event == E::ELIED) {
      changed = uuid && removeByUuid(userLinkings_, *uuid);
    }
    if (!changed) return;
  }
  dizodi::detail::postNotification(KVXNotificationEvent::USER_LINKING_UPDATED);
}

// ---- changes with a completion ----

void KVXDataManager::addLinking(KVXLinkingInfo linking, Completion completion) {
  {
    std::lock_guard lock(mutex_);
    replaceOrAppend(userLinkings_, std::move(linking));
  }
  if (completion) completion();
  dizodi::detail::postNotification(KVXNotificationEvent::USER_LINKING_UPDATED);
}

void KVXDataManager::removeLinking(std::string uuid, Completion completion) {
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    removed = removeByUuid(userLinkings_, uuid);
  }
  if (completion) completion();
  if (removed) dizodi::detail::postNotification(KVXNotificationEvent::USER_LINKING_UPDATED);
}

void KVXDataManager::addLocation(std::shared_ptr<KVXLocation> location, Completion completion) {
  if (!location) {
    if (completion) completion();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    auto& locations = lists_->locations;
    Seq<std::shared_ptr<KVXLocation>> seq;
    if (auto found = findByUuid(locations, location)) {
      seq = *found;
      locations.replace(seq, location);
    } else {
      seq = locations.append(location);
    }
    refillLocationLocked(locations.at(seq));
  }
  restoreSelectedLocation();
  if (completion) completion();
  dizodi::detail::postNotification(KVXNotificationEvent::LOCATION_UPDATED);
}

void KVXDataManager::updateLocation(std::shared_ptr<KVXLocation> location, Completion completion) {
  bool replaced = false;
  if (location) {
    std::lock_guard lock(mutex_);
    auto& locations = lists_->locations;
    if (auto found = findByUuid(locations, location)) {
      // The new object shows the home's groups, devices, automations,
      // scenarios, schedules and smarts from the start, as the object it
      // replaces did; the group members are the record's own.
      locations.replace(*found, location);
      refillLocationLocked(location);
      replaced = true;
    }
  }
  if (replaced) restoreSelectedLocation();
  if (completion) completion();
  if (replaced) dizodi::detail::postNotification(KVXNotificationEvent::LOCATION_UPDATED);
}

bool KVXDataManager::removeLocation(const std::string& uuid, Completion completion) {
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    if (auto seq = lists_->locations.first(kByUuid, uuid)) {
      lists_->locations.erase(*seq);
      removed = true;
    }
  }
  if (removed) restoreSelectedLocation();
  if (completion) completion();
  if (removed) dizodi::detail::postNotification(KVXNotificationEvent::LOCATION_UPDATED);
  return removed;
}

// ---- groups and members with a completion ----

void KVXDataManager::addGroup(std::shared_ptr<KVXGroup> group, Completion completion) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = changeGroupsLocked(std::move(group), std::nullopt, KVXSyncEvent::EGU);
  }
  completeThenPost(changed, completion, KVXNotificationEvent::GROUP_UPDATED);
}

void KVXDataManager::replaceGroup(std::shared_ptr<KVXGroup> group, Completion completion) {
  bool changed = false;
  if (group) {
    std::lock_guard lock(mutex_);
    changed = findByUuid(lists_->groups, group) && changeGroupsLocked(std::move(group), std::nullopt, KVXSyncEvent::EGU);
  }
  completeThenPost(changed, completion, KVXNotificationEvent::GROUP_UPDATED);
}

bool KVXDataManager::removeGroup(const std::string& uuid, Completion completion) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = changeGroupsLocked(nullptr, uuid, KVXSyncEvent::EGD);
  }
  completeThenPost(changed, completion, KVXNotificationEvent::GROUP_UPDATED);
  return changed;
}

void KVXDataManager::addGroupMember(KVXGroupMember member, Completion completion) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = changeMembersLocked(std::move(member), std::nullopt, KVXSyncEvent::EMGU);
  }
  completeThenPost(changed, completion, KVXNotificationEvent::GROUP_MEMBER_UPDATED);
}

void KVXDataManager::removeGroupMember(const std::string& uuid, Completion completion) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = changeMembersLocked(std::nullopt, uuid, KVXSyncEvent::EMGD);
  }
  completeThenPost(changed, completion, KVXNotificationEvent::GROUP_MEMBER_UPDATED);
}

void KVXDataManager::completeThenPost(bool changed, const Completion& completion, KVXNotificationEvent notification) {
  if (completion) completion();
  if (changed) dizodi::detail::postNotification(notification);
}

void KVXDataManager::post(const Posts& posts) {
  for (auto n : posts) dizodi::detail::postNotification(n);
}
