#include "dizodi/cache/data_manager.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "dizodi/core/json.h"
#include "dizodi/core/library_mutex.h"
#include "dizodi/core/ticket_clock.h"
#include "dizodi/platform/key_value_store.h"
#include "dizodi/cache/list_tickets.h"

using dizodi::Snapshot;
using dizodi::detail::IndexedList;
using dizodi::detail::ListKey;
using dizodi::detail::ViewList;

namespace {

// Index positions. Every list indexes its records' uuid first.
constexpr std::size_t kByUuid = 0;
constexpr std::size_t kByLocation = 1;  // scenarios, automations, schedules, smarts, groups, devices
constexpr std::size_t kBySmid = 2;      // schedules: the smid of their smart
constexpr std::size_t kBySmart = 1;     // smart commands and triggers: their smart's uuid
constexpr std::size_t kByGroup = 1;     // group members: their group's uuid
constexpr std::size_t kByDevice = 2;    // group members, smart commands and triggers: their device's uuid
constexpr std::size_t kDeviceByGroup = 2;
constexpr std::size_t kDeviceByMac = 3;
constexpr std::size_t kDeviceByEid = 4;

ListKey numberKey(const std::optional<std::int64_t>& n) { return ListKey::number(n); }

// The device a member, smart command or trigger names: no device is the
// empty text, which only a device whose uuid is the empty text has.
ListKey deviceKey(const std::optional<std::string>& uuid) {
  return uuid ? ListKey(*uuid) : ListKey(std::string_view());
}

// A device is matched by mac only when both macs are present and not empty.
ListKey macKey(const KVXDevice& d) { return d.mac && !d.mac->empty() ? ListKey(*d.mac) : ListKey(); }

// The change kinds one list follows. Group members have no create code: both
// fields hold their update code.
struct ChangeCodes {
  KVXSyncEvent create;
  KVXSyncEvent update;
  KVXSyncEvent remove;
};

template <class T>
using Seq = typename IndexedList<T>::Seq;
template <class T>
using Element = typename IndexedList<T>::Element;

// A record as the lists hold it: a shared immutable object (locations and
// groups are shared objects already).
template <class T>
Element<T> share(T record) {
  return dizodi::detail::SnapshotElement<T>::make(std::move(record));
}

template <class T>
std::vector<Element<T>> shareAll(std::vector<T> records) {
  std::vector<Element<T>> out;
  out.reserve(records.size());
  for (auto& r : records) {
    if constexpr (requires { r == nullptr; }) {
      if (r == nullptr) continue;  // a null location or group is dropped
    }
    out.push_back(share(std::move(r)));
  }
  return out;
}

// What one change did to a list: the record at `seq` was replaced (`before`
// and `after`), appended (`after` only) or removed (`before` only). A record
// replaced by one with the same content leaves the list's content as it was.
// A removal of a record the list did not hold changes nothing but names the
// uuid that went (`removedUnheld`).
template <class T>
struct Applied {
  bool changed = false;
  bool sameContent = false;
  Seq<T> seq = 0;
  Element<T> before;
  Element<T> after;
  std::optional<std::string> removedUnheld;
};

// Whether a change altered what the list holds: only such a change makes the
// answers of earlier list requests older than the cache.
template <class T>
bool contentChanged(const Applied<T>& applied) {
  return applied.changed && !applied.sameContent;
}

// Field-by-field equality of two records (their == compares uuids only):
// the fields the cloud sends, and those the cache or the app keep beside them.
// A record with a field table compares field by field, others as written.
template <class T>
bool sameContent(const T& a, const T& b) {
  if constexpr (dizodi::json::FieldRecord<T>) {
    return dizodi::json::sameFields(a, b);
  } else {
    return a.toJson() == b.toJson();
  }
}
template <class T>
bool sameContent(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  return a && b && sameContent(*a, *b);
}
bool sameContent(const KVXDevice& a, const KVXDevice& b) { return a.isIdenticalTo(b); }
bool sameContent(const KVXSchedule& a, const KVXSchedule& b) {
  return a.smid == b.smid && sameContent<KVXSchedule>(a, b);
}
// Two optional records as written: both absent, or both present and the same.
template <class T>
bool sameWritten(const std::optional<T>& a, const std::optional<T>& b) {
  return a && b ? sameContent<T>(*a, *b) : !a && !b;
}
bool sameContent(const KVXSmart& a, const KVXSmart& b) {
  // Its schedules, commands and triggers are the cache's own views, carried
  // over from the record it replaces.
  return sameContent<KVXSmart>(a, b) && sameWritten(a.t_schedule, b.t_schedule) &&
         sameWritten(a.t_scenario, b.t_scenario) && sameWritten(a.t_automation, b.t_automation);
}

template <class T>
std::optional<Seq<T>> findByUuid(const IndexedList<T>& list, const T& record) {
  return list.first(kByUuid, list.key(kByUuid, record));
}

template <class T>
void keepNothing(const T&, T&) {}

// The homes one change touched: the home the record left and the one it entered.
template <class T>
std::vector<std::optional<std::string>> homesOf(const IndexedList<T>& list, const Applied<T>& applied) {
  std::vector<std::optional<std::string>> out;
  if (applied.before) out.push_back(list.key(kByLocation, IndexedList<T>::record(applied.before)).toOptional());
  if (applied.after) out.push_back(list.key(kByLocation, IndexedList<T>::record(applied.after)).toOptional());
  return out;
}

template <class T>
const T& plain(const T& record) {
  return record;
}
template <class T>
const T& plain(const std::shared_ptr<T>& record) {
  return *record;
}

// True when the cloud wrote `incoming` before `cached`: both carry the time
// of their last change in one format (the same length), and the incoming one
// is earlier. Such a record is an answer that arrived after a newer one.
template <class T>
bool writtenBefore(const T& incoming, const T& cached) {
  if constexpr (requires { plain(incoming).updatedAt; }) {
    const auto& in = plain(incoming).updatedAt;
    const auto& held = plain(cached).updatedAt;
    return in && held && in->size() == held->size() && *in < *held;
  } else {
    return false;
  }
}

// Replaces or appends `*record` for the list's create and update codes (after
// `merge(cached, incoming)` when it replaces one), removes the first record
// whose uuid equals `uuid` for its delete code; any other code, a missing
// record or uuid, an uncached uuid, or a record written before the one it
// would replace changes nothing.
template <class T, class Find, class Merge>
Applied<T> applyChange(IndexedList<T>& list, T* record, const std::optional<std::string>& uuid, KVXSyncEvent event,
                       ChangeCodes codes, Find find, Merge merge) {
  Applied<T> out;
  if (event == codes.create || event == codes.update) {
    if (!record) return out;
    if (auto seq = find(list, *record)) {
      if (writtenBefore(*record, IndexedList<T>::record(list.at(*seq)))) return out;
      merge(IndexedList<T>::record(list.at(*seq)), *record);
      out.sameContent = sameContent(IndexedList<T>::record(list.at(*seq)), *record);
      out.seq = *seq;
      out.after = share(std::move(*record));
      out.before = list.replace(*seq, out.after);
    } else {
      out.after = share(std::move(*record));
      out.seq = list.append(out.after);
    }
    out.changed = true;
  } else if (event == codes.remove) {
    if (!uuid) return out;
    auto seq = list.first(kByUuid, uuid);
    if (!seq) {
      out.removedUnheld = uuid;
      return out;
    }
    out.seq = *seq;
    out.before = list.erase(*seq);
    out.changed = true;
  }
  return out;
}

template <class T>
Applied<T> applyChange(IndexedList<T>& list, std::optional<T>& record, const std::optional<std::string>& uuid,
                       KVXSyncEvent event, ChangeCodes codes) {
  return applyChange(list, record ? &*record : nullptr, uuid, event, codes, findByUuid<T>, keepNothing<T>);
}

// Tells the list's tickets of a change that altered what the list holds: the
// answers of its list requests sent before are older than the cache, and a
// removed record stays removed for the detail answers asked for before. A
// record removed while the cache did not hold it (its creation's answer never
// stored, or a list under way) is noted the same way, in every home, as its
// home is not known: an answer asked for before the removal cannot bring it
// back.
template <class T>
void noteChange(dizodi::detail::ListTickets& tickets, const Applied<T>& applied, dizodi::detail::ListKind kind,
                const std::vector<std::optional<std::string>>& homes = {}) {
  if (applied.removedUnheld) {
    tickets.removedUnheld(kind, *applied.removedUnheld);
    return;
  }
  if (!contentChanged(applied)) return;
  tickets.changed(kind, homes);
  if (!applied.before || applied.after) return;
  if (const auto& uuid = plain(IndexedList<T>::record(applied.before)).uuid) tickets.removed(kind, *uuid);
}

// Brings one kind of view up to date after `applied`, in place: the holders
// (locations or groups) whose uuid equals a record's key at `keyIndex` show
// that record, in list order. `edit(holder, f)` runs f on the holder's view
// under the view's lock. A record that keeps its key is replaced in its slot;
// one whose key changed leaves the old holders' views and enters the new
// ones. A view the cache did not fill (or that does not hold what it should)
// is refilled whole.
template <class T, class H, class Edit>
void patchViews(const IndexedList<T>& list, const Applied<T>& applied, std::size_t keyIndex,
                const IndexedList<std::shared_ptr<H>>& holders, Edit edit) {
  using Record = IndexedList<T>;
  const ListKey oldKey = applied.before ? list.key(keyIndex, Record::record(applied.before)) : ListKey();
  const ListKey newKey = applied.after ? list.key(keyIndex, Record::record(applied.after)) : ListKey();
  const auto seq = applied.seq;
  auto visit = [&](const ListKey& key, auto op) {
    holders.forEachWith(kByUuid, key, [&](auto, const std::shared_ptr<H>& holder) {
      edit(*holder, [&](ViewList<T>& view) {
        if (!view.keyed() || !op(view)) view.assign(list.select(keyIndex, key));
      });
    });
  };
  if (applied.before && applied.after && oldKey == newKey) {
    visit(newKey, [&](ViewList<T>& v) { return v.replace(seq, applied.after); });
    return;
  }
  if (applied.before) visit(oldKey, [&](ViewList<T>& v) { return v.erase(seq); });
  if (applied.after) {
    visit(newKey, [&](ViewList<T>& v) {
      if (v.contains(seq)) return false;
      v.insert(seq, applied.after);
      return true;
    });
  }
}

// A list answer is stored whatever changed while it was asked for when it is
// the first of its kind (there is no list to keep yet): the records whose own
// answers (a create, an update) were stored after it was asked for are newer
// than the list's copies. The cached copy of each (`cached` calls its
// argument with every cached record) takes the place of the list's first
// copy, later copies go, and one the list lacks is appended: a home's part,
// stored as the other homes' records and that part, thus keeps a record that
// moved from its home once, in its new home. A record the cache does not hold
// keeps the list's copy.
template <class Records, class ForEachCached>
void keepStoredMeanwhile(Records& records, const std::vector<std::string>& stored, ForEachCached cached) {
  using Record = typename Records::value_type;
  if (stored.empty()) return;
  std::vector<std::pair<std::string, Record>> copies;  // in list order
  cached([&](const Record& r) {
    const auto& uuid = plain(r).uuid;
    if (!uuid || std::find(stored.begin(), stored.end(), *uuid) == stored.end()) return;
    const bool seen = std::any_of(copies.begin(), copies.end(), [&](const auto& c) { return c.first == *uuid; });
    if (!seen) copies.emplace_back(*uuid, r);
  });
  if (copies.empty()) return;
  std::vector<bool> placed(copies.size(), false);
  Records out;
  out.reserve(records.size() + copies.size());
  for (auto& r : records) {
    const auto& uuid = plain(r).uuid;
    const auto copy = uuid ? std::find_if(copies.begin(), copies.end(), [&](const auto& c) { return c.first == *uuid; })
                           : copies.end();
    if (copy == copies.end()) {
      out.push_back(std::move(r));
    } else if (const auto i = static_cast<std::size_t>(copy - copies.begin()); !placed[i]) {
      out.push_back(copy->second);
      placed[i] = true;
    }
  }
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (!placed[i]) out.push_back(copies[i].second);
  }
  records = std::move(out);
}

// A whole list stored after a part of one home that was asked for later
// holds older copies of that home's records: the homes in `homes` keep the
// cached records (after the list's others, as a home's part is stored), and
// the list's copies of those records go, in whatever home the list has them.
template <class List, class Records>
void keepHomesStoredMeanwhile(Records& records, const std::vector<std::optional<std::string>>& homes, const List& list,
                              std::size_t homeIndex) {
  if (homes.empty()) return;
  const auto newer = [&](const auto& r) {
    const auto home = list.key(homeIndex, List::record(r));
    return std::any_of(homes.begin(), homes.end(), [&](const auto& h) { return ListKey(h) == home; });
  };
  Records kept;
  std::unordered_set<std::string_view> keptUuids;
  list.forEach([&](auto, const auto& r) {
    if (!newer(r)) return;
    kept.push_back(r);
    if (const auto& uuid = plain(r).uuid) keptUuids.insert(*uuid);
  });
  const auto heldNewer = [&](const auto& r) {
    const auto& uuid = plain(r).uuid;
    return uuid && keptUuids.contains(*uuid);
  };
  std::erase_if(records, [&](const auto& r) { return newer(r) || heldNewer(r); });
  records.insert(records.end(), kept.begin(), kept.end());
}

// Replaces the list `which` names (of `kind`) with `records` and runs
// `refill`, both under `mutex` (the list is found under it: sign-out swaps the
// lists); the list answer admitted last keeps the records stored meanwhile,
// and, for a list whose homes' parts are fetched on their own (its records'
// home key at `homeIndex`), the homes whose parts were stored meanwhile.
// What the list let go of is held until the lock is let go, so that the
// records it replaced are freed outside it.
constexpr auto noRefill = [] {};
template <class Lists, class List, class Records, class Refill = decltype(noRefill)>
void replaceList(dizodi::detail::LibraryMutex& mutex, const std::unique_ptr<Lists>& lists, List Lists::*which,
                 Records records, dizodi::detail::ListTickets& tickets, dizodi::detail::ListKind kind,
                 Refill refill = noRefill, std::optional<std::size_t> homeIndex = std::nullopt) {
  typename List::Replaced replaced;
  std::lock_guard lock(mutex);
  auto& list = (*lists).*which;
  if (const auto asked = tickets.takeAdmitted(kind)) {
    keepStoredMeanwhile(records, tickets.storedSince(kind, *asked),
                        [&](auto each) { list.forEach([&](auto, const auto& r) { each(r); }); });
    if (homeIndex) keepHomesStoredMeanwhile(records, tickets.homesStoredSince(kind, *asked), list, *homeIndex);
  }
  replaced = list.assign(std::move(records));
  refill();
}

// The view editors patchViews and the refills use.
constexpr auto locationGroups = [](KVXLocation& l, auto&& f) { l.editGroups(f); };
constexpr auto locationDevices = [](KVXLocation& l, auto&& f) { l.editAllDevicesInLocation(f); };
constexpr auto locationScenarios = [](KVXLocation& l, auto&& f) { l.editAllScenarioInLocation(f); };
constexpr auto locationAutomations = [](KVXLocation& l, auto&& f) { l.editAllAutomationsInLocation(f); };
constexpr auto locationSchedules = [](KVXLocation& l, auto&& f) { l.editAllScheduleInLocation(f); };
constexpr auto locationSmarts = [](KVXLocation& l, auto&& f) { l.editAllSmartInLocation(f); };
constexpr auto groupDevices = [](KVXGroup& g, auto&& f) { g.editDevices(f); };

// Refills `holder`'s view of `list` (the records whose key at `keyIndex` is
// the holder's uuid).
template <class T, class H, class Edit>
void refillView(const IndexedList<T>& list, std::size_t keyIndex, H& holder, Edit edit) {
  auto entries = list.select(keyIndex, holder.uuid);
  edit(holder, [&](ViewList<T>& view) { view.assign(std::move(entries)); });
}

// The same on every holder of `holders`.
template <class T, class H, class Edit>
void refillViews(const IndexedList<T>& list, std::size_t keyIndex, const IndexedList<std::shared_ptr<H>>& holders,
                 Edit edit) {
  holders.forEach([&](auto, const std::shared_ptr<H>& holder) { refillView(list, keyIndex, *holder, edit); });
}

}  // namespace

struct KVXDataManager::Lists {
  IndexedList<std::shared_ptr<KVXLocation>> locations{{
      [](const std::shared_ptr<KVXLocation>& l) -> ListKey { return l->uuid; },
  }};
  IndexedList<std::shared_ptr<KVXGroup>> groups{{
      [](const std::shared_ptr<KVXGroup>& g) -> ListKey { return g->uuid; },
      [](const std::shared_ptr<KVXGroup>& g) -> ListKey { return g->locationID; },
  }};
  IndexedList<KVXGroupMember> members{{
      [](const KVXGroupMember& m) -> ListKey { return m.uuid; },
      [](const KVXGroupMember& m) -> ListKey { return m.groupID; },
      [](const KVXGroupMember& m) { return deviceKey(m.deviceID); },
  }};
  IndexedList<KVXDevice> devices{{
      [](const KVXDevice& d) -> ListKey { return d.uuid; },
      [](const KVXDevice& d) -> ListKey { return d.locationID; },
      [](const KVXDevice& d) -> ListKey { return d.groupID; },
      macKey,
      [](const KVXDevice& d) -> ListKey { return numberKey(d.eid); },
  }};
  IndexedList<KVXScenario> scenarios{{
      [](const KVXScenario& s) -> ListKey { return s.uuid; },
      [](const KVXScenario& s) -> ListKey { return s.locationID; },
  }};
  IndexedList<KVXAutomation> automations{{
      [](const KVXAutomation& a) -> ListKey { return a.uuid; },
      [](const KVXAutomation& a) -> ListKey { return a.locationID; },
  }};
  IndexedList<KVXSchedule> schedules{{
      [](const KVXSchedule& s) -> ListKey { return s.uuid; },
      [](const KVXSchedule& s) -> ListKey { return s.locationID; },
      [](const KVXSchedule& s) -> ListKey { return numberKey(s.smid); },
  }};
  IndexedList<KVXSmart> smarts{{
      [](const KVXSmart& s) -> ListKey { return s.uuid; },
      [](const KVXSmart& s) -> ListKey { return s.locID; },
  }};
  IndexedList<KVXSmartCmd> cmds{{
      [](const KVXSmartCmd& c) -> ListKey { return c.uuid; },
      [](const KVXSmartCmd& c) -> ListKey { return c.smartID; },
      [](const KVXSmartCmd& c) { return deviceKey(c.targetID); },
  }};
  IndexedList<KVXSmartTrigger> triggers{{
      [](const KVXSmartTrigger& t) -> ListKey { return t.uuid; },
      [](const KVXSmartTrigger& t) -> ListKey { return t.smartID; },
      [](const KVXSmartTrigger& t) { return deviceKey(t.devID); },
  }};

  // A command or trigger enters its smart only while its device is cached
  // (an absent device id stands for the empty text).
  bool hasDevice(const std::optional<std::string>& uuid) const { return devices.contains(kByUuid, deviceKey(uuid)); }
};

KVXDataManager::KVXDataManager()
    : lists_(std::make_unique<Lists>()), listTickets_(std::make_unique<dizodi::detail::ListTickets>()) {}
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

Snapshot<KVXProductModel> KVXDataManager::productList() const {
  std::lock_guard lock(mutex_);
  return productList_;
}

void KVXDataManager::setProductList(std::vector<KVXProductModel> products) {
  auto fresh = Snapshot<KVXProductModel>::of(std::move(products));
  std::lock_guard lock(mutex_);
  std::swap(productList_, fresh);
}

Snapshot<KVXLinkingInfo> KVXDataManager::userLinkings() const {
  std::lock_guard lock(mutex_);
  return userLinkings_;
}

void KVXDataManager::setUserLinkings(std::vector<KVXLinkingInfo> linkings) {
  Snapshot<KVXLinkingInfo> replaced;  // freed outside the lock
  std::lock_guard lock(mutex_);
  if (const auto asked = listTickets_->takeAdmitted(ListKind::linkings)) {
    keepStoredMeanwhile(linkings, listTickets_->storedSince(ListKind::linkings, *asked), [&](auto each) {
      for (const auto& l : userLinkings_) each(l);
    });
  }
  replaced = Snapshot<KVXLinkingInfo>::of(std::move(linkings));
  std::swap(userLinkings_, replaced);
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

Snapshot<KVXIrRemoteInfo> KVXDataManager::acIrRemoteData() const {
  std::lock_guard lock(mutex_);
  return acIrRemoteData_;
}

void KVXDataManager::setAcIrRemoteData(std::vector<KVXIrRemoteInfo> data) {
  auto fresh = Snapshot<KVXIrRemoteInfo>::of(std::move(data));
  std::lock_guard lock(mutex_);
  std::swap(acIrRemoteData_, fresh);
}

// ---- list answers in request order ----

KVXDataManager::ListTicket KVXDataManager::listRequestSent(ListKind kind) {
  std::lock_guard lock(mutex_);
  return listTickets_->requestSent(kind);
}

KVXDataManager::ListTicket KVXDataManager::homeListRequestSent(ListKind kind, std::optional<std::string> home) {
  std::lock_guard lock(mutex_);
  return listTickets_->homeRequestSent(kind, std::move(home));
}

namespace {

// A list answer handed on counts from its request's last attempt, as a
// record answer does: one repeated after a token refresh holds what the cloud
// had when the repeat reached it, later than the requests sent meanwhile.
KVXDataManager::ListTicket lastAttempt(const KVXDataManager::ListTicket& ticket) {
  auto sent = ticket;
  sent.generation = std::max(sent.generation, dizodi::detail::answeringTicket());
  return sent;
}

}  // namespace

bool KVXDataManager::admitListAnswer(const ListTicket& ticket) {
  const auto sent = lastAttempt(ticket);
  std::lock_guard lock(mutex_);
  return listTickets_->admit(sent);
}

std::vector<std::string> KVXDataManager::removedSince(const ListTicket& ticket) const {
  const auto sent = lastAttempt(ticket);
  std::lock_guard lock(mutex_);
  return listTickets_->removedSince(sent.kind, sent.generation);
}

void KVXDataManager::homePartHeard(const ListTicket& ticket, const std::vector<std::string>& held,
                                   const std::vector<std::string>& dropped) {
  const auto sent = lastAttempt(ticket);
  std::lock_guard lock(mutex_);
  for (const auto& uuid : held) listTickets_->listedByList(sent.kind, uuid, sent.generation);
  for (const auto& uuid : dropped) listTickets_->removedByList(sent.kind, uuid, sent.generation);
}

KVXDataManager::RecordTicket KVXDataManager::recordRequestSent(ListKind kind) {
  std::lock_guard lock(mutex_);
  return listTickets_->recordRequestSent(kind);
}

bool KVXDataManager::admitRecordAnswer(const RecordTicket& ticket, const std::optional<std::string>& uuid) {
  // Stored while its answer is handed on, the record counts from the
  // request's last attempt (a repeat after a token refresh left later).
  RecordTicket sent = ticket;
  sent.sentAt = std::max(sent.sentAt, dizodi::detail::answeringTicket());
  std::lock_guard lock(mutex_);
  return listTickets_->admitRecord(sent, uuid);
}

// ---- sign-out ----

void KVXDataManager::clearUserData() {
  std::shared_ptr<KVXLocation> unselected;
  std::unique_ptr<Lists> dropped;  // freed outside the lock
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
    dropped = std::exchange(lists_, std::make_unique<Lists>());
    userInfo_.reset();
    userLinkings_ = {};
    syncInfo_ = SyncInfo{};
    acIrRemoteData_ = {};
    selectedLocation_.reset();
    listTickets_->clear();
  }
  runSelectedLocationHook(unselected);
}

// ---- locations and the selection ----

Snapshot<std::shared_ptr<KVXLocation>> KVXDataManager::locationList() const {
  std::lock_guard lock(mutex_);
  return lists_->locations.snapshot();
}

void KVXDataManager::setLocationList(std::vector<std::shared_ptr<KVXLocation>> locations) {
  replaceList(
      mutex_, lists_, &Lists::locations, shareAll(std::move(locations)), *listTickets_, ListKind::locations, [this] {
        lists_->locations.forEach([&](auto, const std::shared_ptr<KVXLocation>& l) { refillLocationLocked(l); });
      });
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

namespace {
template <class Range>
std::shared_ptr<KVXLocation> firstWithUuid(const Range& locations, std::string_view uuid) {
  for (const auto& l : locations) {
    if (l && l->uuid && *l->uuid == uuid) return l;
  }
  return nullptr;
}
}  // namespace

std::shared_ptr<KVXLocation> KVXDataManager::findLocation(const Snapshot<std::shared_ptr<KVXLocation>>& locations,
                                                          std::string_view uuid) {
  return firstWithUuid(locations, uuid);
}

std::shared_ptr<KVXLocation> KVXDataManager::findLocation(const std::vector<std::shared_ptr<KVXLocation>>& locations,
                                                          std::string_view uuid) {
  return firstWithUuid(locations, uuid);
}

bool KVXDataManager::knowsHome(std::string_view uuid) const {
  if (uuid.empty()) return false;
  std::lock_guard lock(mutex_);
  return lists_->locations.contains(kByUuid, uuid) || lists_->devices.contains(kByLocation, uuid);
}

void KVXDataManager::restoreSelectedLocation(bool listIsComplete) {
  {
    std::lock_guard lock(mutex_);
    if (lists_->locations.empty() && !listIsComplete) return;
  }
  const auto store = dizodi::platform::keyValueStore();
  const auto remembered = store->string(dizodi::detail::kLastSelectedLocationKey);
  if (!remembered) return;
  std::shared_ptr<KVXLocation> found;
  {
    std::lock_guard lock(mutex_);
    if (auto seq = lists_->locations.first(kByUuid, remembered)) found = lists_->locations.at(*seq);
  }
  if (found) return setSelectedLocation(std::move(found));
  // Gone from a whole list, it is forgotten; but a home still selected stays
  // remembered with its selection (a deleted home stays selected until
  // another is).
  const auto selected = selectedLocation();
  if (listIsComplete && (!selected || selected->uuid != remembered)) {
    store->setString(dizodi::detail::kLastSelectedLocationKey, std::nullopt);
  }
}

// ---- groups and members ----

Snapshot<std::shared_ptr<KVXGroup>> KVXDataManager::groupList() const {
  std::lock_guard lock(mutex_);
  return lists_->groups.snapshot();
}

std::shared_ptr<KVXGroup> KVXDataManager::groupWithUuid(const std::optional<std::string>& uuid) const {
  if (!uuid) return nullptr;
  std::lock_guard lock(mutex_);
  if (auto seq = lists_->groups.first(kByUuid, uuid)) return lists_->groups.at(*seq);
  return nullptr;
}

void KVXDataManager::setGroupList(std::vector<std::shared_ptr<KVXGroup>> groups) {
  // The groups' devices and the locations' groups follow the list at once, so
  // that a later device change only has to edit its own home and rooms.
  replaceList(mutex_, lists_, &Lists::groups, shareAll(std::move(groups)), *listTickets_, ListKind::groups,
              [this] { refillAllDeviceViewsLocked(); });
}

Snapshot<KVXGroupMember> KVXDataManager::allGroupMembers() const {
  std::lock_guard lock(mutex_);
  return lists_->members.snapshot();
}

void KVXDataManager::setAllGroupMembers(std::vector<KVXGroupMember> members) {
  replaceList(mutex_, lists_, &Lists::members, shareAll(std::move(members)), *listTickets_, ListKind::groupMembers);
}

// ---- devices ----

Snapshot<KVXDevice> KVXDataManager::allDevices() const {
  std::lock_guard lock(mutex_);
  return lists_->devices.snapshot();
}

std::optional<KVXDevice> KVXDataManager::deviceWithUuid(const std::optional<std::string>& uuid) const {
  if (!uuid) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (auto seq = lists_->devices.first(kByUuid, uuid)) return *lists_->devices.at(*seq);
  return std::nullopt;
}

std::optional<KVXDevice> KVXDataManager::deviceWithEid(std::int64_t eid) const {
  std::lock_guard lock(mutex_);
  if (auto seq = lists_->devices.first(kDeviceByEid, numberKey(eid))) return *lists_->devices.at(*seq);
  return std::nullopt;
}

std::optional<KVXDevice> KVXDataManager::deviceWithMac(const std::string& mac) const {
  if (mac.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (auto seq = lists_->devices.first(kDeviceByMac, mac)) return *lists_->devices.at(*seq);
  return std::nullopt;
}

std::optional<dizodi::detail::CachedDeviceIds> KVXDataManager::deviceIdsWithEid(std::int64_t eid) const {
  std::lock_guard lock(mutex_);
  const auto seq = lists_->devices.first(kDeviceByEid, numberKey(eid));
  if (!seq) return std::nullopt;
  const KVXDevice& d = *lists_->devices.at(*seq);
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
  const KVXDevice& d = *lists_->devices.at(*seq);
  return dizodi::detail::CachedDeviceIds{d.uuid, d.mac};
}

void KVXDataManager::setAllDevices(std::vector<KVXDevice> devices) {
  setAllDeviceRecords(shareAll(std::move(devices)));
}

void KVXDataManager::setAllDeviceRecords(std::vector<std::shared_ptr<const KVXDevice>> devices) {
  // The groups' members and the smarts' commands and triggers show only
  // those whose device is cached.
  Posts posts;
  replaceList(mutex_, lists_, &Lists::devices, std::move(devices), *listTickets_, ListKind::devices, [&] {
    refillAllDeviceViewsLocked();
    refillGroupMembersLocked();
    refillSmartDeviceViewsLocked(posts);
  });
  post(posts);
}

// ---- automations ----

Snapshot<KVXScenario> KVXDataManager::scenarioList() const {
  std::lock_guard lock(mutex_);
  return lists_->scenarios.snapshot();
}

void KVXDataManager::setScenarioList(std::vector<KVXScenario> scenarios) {
  replaceList(
      mutex_, lists_, &Lists::scenarios, shareAll(std::move(scenarios)), *listTickets_, ListKind::scenarios,
      [this] { refillViews(lists_->scenarios, kByLocation, lists_->locations, locationScenarios); }, kByLocation);
}

Snapshot<KVXAutomation> KVXDataManager::automationList() const {
  std::lock_guard lock(mutex_);
  return lists_->automations.snapshot();
}

void KVXDataManager::setAutomationList(std::vector<KVXAutomation> automations) {
  replaceList(mutex_, lists_, &Lists::automations, shareAll(std::move(automations)), *listTickets_,
              ListKind::automations,
              [this] { refillViews(lists_->automations, kByLocation, lists_->locations, locationAutomations); });
}

Snapshot<KVXSchedule> KVXDataManager::scheduleList() const {
  std::lock_guard lock(mutex_);
  return lists_->schedules.snapshot();
}

void KVXDataManager::setScheduleList(std::vector<KVXSchedule> schedules) {
  replaceList(mutex_, lists_, &Lists::schedules, shareAll(std::move(schedules)), *listTickets_, ListKind::schedules,
              noRefill, kByLocation);
}

Snapshot<KVXSmart> KVXDataManager::smartList() const {
  std::lock_guard lock(mutex_);
  return lists_->smarts.snapshot();
}

void KVXDataManager::setSmartList(std::vector<KVXSmart> smarts) {
  // The new smarts show the cached schedules, commands and triggers of their
  // own, as a smart replaced by a change event keeps them; those lists did
  // not change, so nothing is announced for them. Each refill refills the
  // locations' smarts too.
  replaceList(mutex_, lists_, &Lists::smarts, shareAll(std::move(smarts)), *listTickets_, ListKind::smarts, [this] {
    Posts unchanged;
    refillSchedulesInSmartsLocked(unchanged);
    refillCmdsInSmartsLocked(unchanged);
    refillTriggersInSmartsLocked(unchanged);
  });
}

Snapshot<KVXSmartCmd> KVXDataManager::smartCmdList() const {
  std::lock_guard lock(mutex_);
  return lists_->cmds.snapshot();
}

void KVXDataManager::setSmartCmdList(std::vector<KVXSmartCmd> cmds) {
  replaceList(mutex_, lists_, &Lists::cmds, shareAll(std::move(cmds)), *listTickets_, ListKind::smartCmds);
}

Snapshot<KVXSmartTrigger> KVXDataManager::smartTriggerList() const {
  std::lock_guard lock(mutex_);
  return lists_->triggers.snapshot();
}

void KVXDataManager::setSmartTriggerList(std::vector<KVXSmartTrigger> triggers) {
  replaceList(mutex_, lists_, &Lists::triggers, shareAll(std::move(triggers)), *listTickets_, ListKind::smartTriggers);
}

// ---- refills ----

void KVXDataManager::updateDevicesInGroups() {
  std::lock_guard lock(mutex_);
  refillViews(lists_->devices, kDeviceByGroup, lists_->groups, groupDevices);
}

void KVXDataManager::updateGroupsInLocations() {
  std::lock_guard lock(mutex_);
  const Lists& ls = *lists_;
  ls.locations.forEach([&](auto, const std::shared_ptr<KVXLocation>& l) {
    refillView(ls.groups, kByLocation, *l, locationGroups);
    refillView(ls.devices, kByLocation, *l, locationDevices);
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
  refillViews(ls.devices, kDeviceByGroup, ls.groups, groupDevices);
  ls.locations.forEach([&](auto, const std::shared_ptr<KVXLocation>& l) {
    refillView(ls.groups, kByLocation, *l, locationGroups);
    refillView(ls.devices, kByLocation, *l, locationDevices);
  });
}

namespace {
// Refills a group's members: those of the group whose device is cached.
template <class Lists>
void refillMembersOf(const Lists& ls, KVXGroup& group) {
  auto members =
      ls.members.select(kByGroup, group.uuid, [&](const KVXGroupMember& m) { return ls.hasDevice(m.deviceID); });
  group.editGroupMembers([&](std::optional<ViewList<KVXGroupMember>>& view) {
    if (!view) view.emplace();
    view->assign(std::move(members));
  });
}
}  // namespace

void KVXDataManager::refillGroupMembersLocked() {
  const Lists& ls = *lists_;
  ls.groups.forEach([&](auto, const std::shared_ptr<KVXGroup>& g) { refillMembersOf(ls, *g); });
}

void KVXDataManager::refillLocationLocked(const std::shared_ptr<KVXLocation>& location) {
  const Lists& ls = *lists_;
  refillView(ls.groups, kByLocation, *location, locationGroups);
  refillView(ls.devices, kByLocation, *location, locationDevices);
  refillView(ls.automations, kByLocation, *location, locationAutomations);
  refillView(ls.scenarios, kByLocation, *location, locationScenarios);
  refillView(ls.schedules, kByLocation, *location, locationSchedules);
  refillView(ls.smarts, kByLocation, *location, locationSmarts);
}

void KVXDataManager::updateSchedulesInLocations() {
  Posts posts;
  {
    std::lock_guard lock(mutex_);
    refillViews(lists_->schedules, kByLocation, lists_->locations, locationSchedules);
    refillSchedulesInSmartsLocked(posts);
  }
  post(posts);
}

namespace {
template <class T>
std::vector<T> records(const std::vector<typename ViewList<T>::Entry>& entries) {
  std::vector<T> out;
  out.reserve(entries.size());
  for (const auto& [seq, e] : entries) out.push_back(*e);
  return out;
}
}  // namespace

namespace {
// What a smart shows of the schedules: those of its smid.
template <class Lists>
std::vector<KVXSchedule> shownSchedules(const Lists& ls, const KVXSmart& s) {
  return records<KVXSchedule>(ls.schedules.select(kBySmid, numberKey(s.smid)));
}
}  // namespace

void KVXDataManager::refillSchedulesInSmartsLocked(Posts& posts) {
  const Lists& ls = *lists_;
  rebuildSmartListLocked(
      KVXNotificationEvent::SCHEDULE_SMART_UPDATED, [&](KVXSmart& s) { s.lstSchedule = shownSchedules(ls, s); }, posts);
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

namespace {

// What a smart shows of the commands and triggers: its own whose device is cached.
template <class Lists>
auto shownCmds(const Lists& ls, const KVXSmart& s) {
  return ls.cmds.select(kBySmart, s.uuid, [&](const KVXSmartCmd& c) { return ls.hasDevice(c.targetID); });
}
template <class Lists>
auto shownTriggers(const Lists& ls, const KVXSmart& s) {
  return ls.triggers.select(kBySmart, s.uuid, [&](const KVXSmartTrigger& t) { return ls.hasDevice(t.devID); });
}

// Whether `shown` holds the records of `entries`, in order (a view never
// filled shows none).
template <class T, class Entries>
bool showsEntries(const std::optional<std::vector<T>>& shown, const Entries& entries) {
  if (!shown) return entries.empty();
  return std::equal(shown->begin(), shown->end(), entries.begin(), entries.end(),
                    [](const T& a, const auto& entry) { return a.uuid == entry.second->uuid; });
}

}  // namespace

namespace {
// Gives a smart the schedules, commands and triggers the cache shows of it.
template <class Lists>
void showCachedViews(const Lists& ls, KVXSmart& s) {
  s.lstSchedule = shownSchedules(ls, s);
  s.cmds = records<KVXSmartCmd>(shownCmds(ls, s));
  s.triggers = records<KVXSmartTrigger>(shownTriggers(ls, s));
}
}  // namespace

void KVXDataManager::refillCmdsInSmartsLocked(Posts& posts) {
  const Lists& ls = *lists_;
  rebuildSmartListLocked(
      KVXNotificationEvent::LIST_SMART_CMD_UPDATED,
      [&](KVXSmart& s) { s.cmds = records<KVXSmartCmd>(shownCmds(ls, s)); }, posts);
}

void KVXDataManager::refillTriggersInSmartsLocked(Posts& posts) {
  const Lists& ls = *lists_;
  rebuildSmartListLocked(
      KVXNotificationEvent::LIST_SMART_TRIGGER_UPDATED,
      [&](KVXSmart& s) { s.triggers = records<KVXSmartTrigger>(shownTriggers(ls, s)); }, posts);
}

void KVXDataManager::refillSmartDeviceViewsLocked(Posts& posts) {
  const Lists& ls = *lists_;
  bool cmds = false;
  bool triggers = false;
  ls.smarts.forEach([&](auto, const Element<KVXSmart>& s) {
    cmds = cmds || !showsEntries(s->cmds, shownCmds(ls, *s));
    triggers = triggers || !showsEntries(s->triggers, shownTriggers(ls, *s));
  });
  if (cmds) refillCmdsInSmartsLocked(posts);
  if (triggers) refillTriggersInSmartsLocked(posts);
}

// Gives every smart, in order, a fresh copy of one of its lists (each smart
// becomes a new record), refills the locations' smarts and queues
// `notification`.
template <class Step>
void KVXDataManager::rebuildSmartListLocked(KVXNotificationEvent notification, Step step, Posts& posts) {
  auto& smarts = lists_->smarts;
  std::vector<std::pair<Seq<KVXSmart>, KVXSmart>> rebuilt;
  rebuilt.reserve(smarts.size());
  smarts.forEach([&](auto seq, const Element<KVXSmart>& s) {
    rebuilt.emplace_back(seq, *s);
    step(rebuilt.back().second);
  });
  for (auto& [seq, s] : rebuilt) smarts.replace(seq, share(std::move(s)));
  refillViews(smarts, kByLocation, lists_->locations, locationSmarts);
  posts.push_back(notification);
}

// ---- list updates by change kind ----

namespace {

constexpr ChangeCodes kDeviceCodes{KVXSyncEvent::EDC, KVXSyncEvent::EDU, KVXSyncEvent::EDD};

// The first device, in list order, with the same uuid or the same mac.
std::optional<Seq<KVXDevice>> findDevice(const IndexedList<KVXDevice>& list, const KVXDevice& d) {
  auto byUuid = list.first(kByUuid, d.uuid);
  auto byMac = macKey(d).absent() ? std::nullopt : list.first(kDeviceByMac, macKey(d));
  if (byUuid && byMac) return std::min(*byUuid, *byMac);
  return byUuid ? byUuid : byMac;
}

// Brings the homes' and rooms' devices up to date after one device change.
template <class Lists>
void patchDeviceViews(const Lists& ls, const Applied<KVXDevice>& applied) {
  patchViews(ls.devices, applied, kByLocation, ls.locations, locationDevices);
  patchViews(ls.devices, applied, kDeviceByGroup, ls.groups, groupDevices);
}

}  // namespace

namespace {
// The devices that entered or left the list with a change: none when the
// record kept its uuid; else the one that left and the one that entered (a
// record matched by its mac may replace a device of another uuid).
std::vector<std::string> enteredOrLeft(const Applied<KVXDevice>& applied) {
  if (!applied.changed) return {};
  const auto uuidOf = [](const Element<KVXDevice>& d) { return d ? d->uuid : std::nullopt; };
  const auto before = uuidOf(applied.before);
  const auto after = uuidOf(applied.after);
  if (before == after) return {};
  std::vector<std::string> out;
  for (const auto& uuid : {before, after}) {
    if (uuid) out.push_back(*uuid);
  }
  return out;
}
}  // namespace

void KVXDataManager::followDevicePresenceLocked(const std::vector<std::string>& uuids, Posts& posts) {
  const Lists& ls = *lists_;
  const auto named = [&](const auto& list) {
    return std::any_of(uuids.begin(), uuids.end(),
                       [&](const std::string& uuid) { return list.contains(kByDevice, ListKey(uuid)); });
  };
  if (named(ls.members)) refillGroupMembersLocked();
  if (named(ls.cmds)) refillCmdsInSmartsLocked(posts);
  if (named(ls.triggers)) refillTriggersInSmartsLocked(posts);
}

void KVXDataManager::updateDeviceList(std::optional<KVXDevice> device, std::optional<std::string> uuid,
                                      KVXSyncEvent event, bool reloadLocations) {
  Posts posts;
  {
    std::lock_guard lock(mutex_);
    Lists& ls = *lists_;
    auto applied = applyChange(ls.devices, device ? &*device : nullptr, uuid, event, kDeviceCodes, findDevice,
                               keepNothing<KVXDevice>);
    noteChange(*listTickets_, applied, ListKind::devices);
    if (!applied.changed) return;
    patchDeviceViews(ls, applied);
    if (reloadLocations && applied.after) refillAllDeviceViewsLocked();
    followDevicePresenceLocked(enteredOrLeft(applied), posts);
  }
  posts.insert(posts.begin(), KVXNotificationEvent::REFRESH_DEVICE_LIST);
  post(posts);
}

void KVXDataManager::storeDeviceLocked(KVXDevice device, KVXSyncEvent event, Posts& posts) {
  auto applied =
      applyChange(lists_->devices, &device, std::nullopt, event, kDeviceCodes, findDevice, keepNothing<KVXDevice>);
  noteChange(*listTickets_, applied, ListKind::devices);
  patchDeviceViews(*lists_, applied);
  followDevicePresenceLocked(enteredOrLeft(applied), posts);
}

void KVXDataManager::addDevices(std::vector<KVXDevice> devices, Completion completion) {
  const bool any = !devices.empty();
  Posts posts;
  {
    std::lock_guard lock(mutex_);
    for (auto& d : devices) storeDeviceLocked(std::move(d), KVXSyncEvent::EDC, posts);
  }
  if (completion) completion();
  if (any) posts.insert(posts.begin(), KVXNotificationEvent::REFRESH_DEVICE_LIST);
  post(posts);
}

void KVXDataManager::updateDevice(KVXDevice device, Completion completion) {
  Posts posts;
  {
    std::lock_guard lock(mutex_);
    storeDeviceLocked(std::move(device), KVXSyncEvent::EDU, posts);
  }
  if (completion) completion();
  posts.insert(posts.begin(), KVXNotificationEvent::REFRESH_DEVICE_LIST);
  post(posts);
}

bool KVXDataManager::setLearnedIrRemoteCommands(const std::optional<std::string>& uuid,
                                                const std::optional<std::string>& mac,
                                                std::vector<KVXIrRemoteCmdZipData> codes) {
  {
    std::lock_guard lock(mutex_);
    auto& devices = lists_->devices;
    auto seq = uuid ? devices.first(kByUuid, uuid) : std::nullopt;
    if (!seq && mac && !mac->empty()) seq = devices.first(kDeviceByMac, mac);
    if (!seq) return false;
    KVXDevice changed = *devices.at(*seq);
    changed.learnedIrRemoteCommands = std::move(codes);
    Applied<KVXDevice> applied;
    applied.changed = true;
    applied.seq = *seq;
    applied.after = share(std::move(changed));
    applied.before = devices.replace(*seq, applied.after);
    listTickets_->changed(ListKind::devices);
    patchDeviceViews(*lists_, applied);
  }
  dizodi::detail::postNotification(KVXNotificationEvent::REFRESH_DEVICE_LIST);
  return true;
}

void KVXDataManager::removeDevice(const std::string& uuid, Completion completion) {
  bool removed = false;
  Posts posts;
  {
    std::lock_guard lock(mutex_);
    Lists& ls = *lists_;
    auto applied = applyChange(ls.devices, static_cast<KVXDevice*>(nullptr), uuid, KVXSyncEvent::EDD, kDeviceCodes,
                               findDevice, keepNothing<KVXDevice>);
    noteChange(*listTickets_, applied, ListKind::devices);
    if (applied.changed) {
      patchDeviceViews(ls, applied);
      followDevicePresenceLocked(enteredOrLeft(applied), posts);
      removed = true;
    }
    // The device's automations go with it (automations without a device stay).
    std::vector<Seq<KVXAutomation>> dropped;
    ls.automations.forEach([&](auto seq, const Element<KVXAutomation>& a) {
      if (a->deviceID == uuid) dropped.push_back(seq);
    });
    if (!dropped.empty()) listTickets_->changed(ListKind::automations);
    for (auto seq : dropped) {
      Applied<KVXAutomation> gone;
      gone.changed = true;
      gone.seq = seq;
      gone.before = ls.automations.erase(seq);
      if (const auto& id = plain(IndexedList<KVXAutomation>::record(gone.before)).uuid)
        listTickets_->removed(ListKind::automations, *id);
      patchViews(ls.automations, gone, kByLocation, ls.locations, locationAutomations);
    }
  }
  if (completion) completion();
  if (removed) dizodi::detail::postNotification(KVXNotificationEvent::REFRESH_DEVICE_LIST);
  dizodi::detail::postNotification(KVXNotificationEvent::LIST_AUTOMATION_UPDATED);
  post(posts);
}

void KVXDataManager::setDeviceListFetch(DeviceListFetch fetch) {
  std::lock_guard lock(mutex_);
  deviceListFetch_ = std::move(fetch);
}

void KVXDataManager::reloadDevices(dizodi::ErrorCompletion completion) {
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
    auto applied =
        applyChange(locations, location ? &location : nullptr, uuid, event, ChangeCodes{E::ELC, E::ELU, E::ELD},
                    findByUuid<std::shared_ptr<KVXLocation>>, keepNothing<std::shared_ptr<KVXLocation>>);
    noteChange(*listTickets_, applied, ListKind::locations);
    if (!applied.changed) return;
    // The home that enters the list shows its groups, devices and automations at once.
    if (applied.after) refillLocationLocked(applied.after);
  }
  restoreSelectedLocation();
  dizodi::detail::postNotification(KVXNotificationEvent::LOCATION_UPDATED);
}

void KVXDataManager::updateScenarioList(std::optional<KVXScenario> scenario, std::optional<std::string> uuid,
                                        KVXSyncEvent event) {
  using E = KVXSyncEvent;
  {
    std::lock_guard lock(mutex_);
    auto applied = applyChange(lists_->scenarios, scenario, uuid, event, ChangeCodes{E::ESC, E::ESU, E::ESD});
    noteChange(*listTickets_, applied, ListKind::scenarios, homesOf(lists_->scenarios, applied));
    if (!applied.changed) return;
    patchViews(lists_->scenarios, applied, kByLocation, lists_->locations, locationScenarios);
  }
  dizodi::detail::postNotification(KVXNotificationEvent::LIST_SCENARIO_UPDATED);
}

void KVXDataManager::updateAutomationList(std::optional<KVXAutomation> automation, std::optional<std::string> uuid,
                                          KVXSyncEvent event) {
  using E = KVXSyncEvent;
  {
    std::lock_guard lock(mutex_);
    auto applied = applyChange(lists_->automations, automation, uuid, event, ChangeCodes{E::EAC, E::EAU, E::EAD});
    noteChange(*listTickets_, applied, ListKind::automations);
    if (!applied.changed) return;
    patchViews(lists_->automations, applied, kByLocation, lists_->locations, locationAutomations);
  }
  dizodi::detail::postNotification(KVXNotificationEvent::LIST_AUTOMATION_UPDATED);
}

void KVXDataManager::updateScheduleList(std::optional<KVXSchedule> schedule, std::optional<std::string> uuid,
                                        KVXSyncEvent event) {
  using E = KVXSyncEvent;
  Posts posts;
  {
    std::lock_guard lock(mutex_);
    auto applied = applyChange(lists_->schedules, schedule, uuid, event, ChangeCodes{E::ESCC, E::ESCU, E::ESCD});
    noteChange(*listTickets_, applied, ListKind::schedules, homesOf(lists_->schedules, applied));
    if (!applied.changed) return;
    // The writer of the schedule list refills the views itself, later: until
    // then they may show an older list, so they are refilled whole here.
    refillViews(lists_->schedules, kByLocation, lists_->locations, locationSchedules);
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
  const auto applied = applyChange(lists_->members, member, uuid, event, ChangeCodes{E::EMGU, E::EMGU, E::EMGD});
  noteChange(*listTickets_, applied, ListKind::groupMembers);
  if (!applied.changed) return false;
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
  auto applied = applyChange(lists_->groups, group ? &group : nullptr, uuid, event, ChangeCodes{E::EGC, E::EGU, E::EGD},
                             findByUuid<Group>, keepMembers);
  noteChange(*listTickets_, applied, ListKind::groups);
  if (!applied.changed) return false;
  // A group that enters the list shows the cached members of its own at once.
  if (applied.after && !applied.before) refillMembersOf(*lists_, *applied.after);
  refillAllDeviceViewsLocked();
  return true;
}

void KVXDataManager::updateSmartList(std::optional<KVXSmart> smart, std::optional<std::string> uuid,
                                     KVXSyncEvent event) {
  using E = KVXSyncEvent;
  {
    std::lock_guard lock(mutex_);
    // The smart stored, whether it replaces a cached one or enters the list,
    // shows the cached schedules, commands and triggers of its own, as a
    // whole smart list does; what the record carries in them is not kept.
    if (smart) showCachedViews(*lists_, *smart);
    auto applied = applyChange(lists_->smarts, smart, uuid, event, ChangeCodes{E::ESMC, E::ESMU, E::ESMD});
    noteChange(*listTickets_, applied, ListKind::smarts);
    if (!applied.changed) return;
    patchViews(lists_->smarts, applied, kByLocation, lists_->locations, locationSmarts);
  }
  dizodi::detail::postNotification(KVXNotificationEvent::LIST_SMART_UPDATED);
}

void KVXDataManager::updateSmartCmdList(std::optional<KVXSmartCmd> cmd, std::optional<std::string> uuid,
                                        KVXSyncEvent event) {
  using E = KVXSyncEvent;
  Posts posts;
  {
    std::lock_guard lock(mutex_);
    const auto applied = applyChange(lists_->cmds, cmd, uuid, event, ChangeCodes{E::ESMCC, E::ESMCU, E::ESMCD});
    noteChange(*listTickets_, applied, ListKind::smartCmds);
    if (!applied.changed) return;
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
    const auto applied = applyChange(lists_->triggers, trigger, uuid, event, ChangeCodes{E::ESTEC, E::ESTEU, E::ESTED});
    noteChange(*listTickets_, applied, ListKind::smartTriggers);
    if (!applied.changed) return;
    refillTriggersInSmartsLocked(posts);  // queues the same name first
  }
  posts.push_back(KVXNotificationEvent::LIST_SMART_TRIGGER_UPDATED);
  post(posts);
}

namespace {

// Linkings are few: a plain list, matched by uuid (two absent uuids match),
// stored as a new snapshot after each change.
using Linkings = Snapshot<KVXLinkingInfo>;

Linkings replaceOrAppend(const Linkings& list, KVXLinkingInfo linking) {
  std::vector<KVXLinkingInfo> out = list;
  auto it = std::find_if(out.begin(), out.end(), [&](const KVXLinkingInfo& l) { return l.uuid == linking.uuid; });
  if (it != out.end()) {
    *it = std::move(linking);
  } else {
    out.push_back(std::move(linking));
  }
  return Linkings::of(std::move(out));
}

// Whether the linking `linking` replaces holds the same content.
bool holdsSame(const Linkings& list, const KVXLinkingInfo& linking) {
  auto it = std::find_if(list.begin(), list.end(), [&](const KVXLinkingInfo& l) { return l.uuid == linking.uuid; });
  return it != list.end() && sameContent(*it, linking);
}

std::optional<Linkings> removeByUuid(const Linkings& list, const std::string& uuid) {
  std::vector<KVXLinkingInfo> out = list;
  auto it = std::find_if(out.begin(), out.end(), [&](const KVXLinkingInfo& l) { return l.uuid == uuid; });
  if (it == out.end()) return std::nullopt;
  out.erase(it);
  return Linkings::of(std::move(out));
}

}  // namespace

void KVXDataManager::updateLinkingList(std::optional<KVXLinkingInfo> linking, std::optional<std::string> uuid,
                                       KVXSyncEvent event) {
  using E = KVXSyncEvent;
  {
    std::lock_guard lock(mutex_);
    bool same = false;
    if ((event == E::ELIEC || event == E::ELIEU) && linking) {
      const auto cached = std::find_if(userLinkings_.begin(), userLinkings_.end(),
                                       [&](const KVXLinkingInfo& l) { return l.uuid == linking->uuid; });
      if (cached != userLinkings_.end() && writtenBefore(*linking, *cached)) return;
      same = holdsSame(userLinkings_, *linking);
      userLinkings_ = replaceOrAppend(userLinkings_, std::move(*linking));
    } else if (event == E::ELIED && uuid) {
      auto removed = removeByUuid(userLinkings_, *uuid);
      if (!removed) {
        listTickets_->removedUnheld(ListKind::linkings, *uuid);
        return;
      }
      userLinkings_ = std::move(*removed);
      listTickets_->removed(ListKind::linkings, *uuid);
    } else {
      return;
    }
    if (!same) listTickets_->changed(ListKind::linkings);
  }
  dizodi::detail::postNotification(KVXNotificationEvent::USER_LINKING_UPDATED);
}

// ---- changes with a completion ----

void KVXDataManager::addLinking(KVXLinkingInfo linking, Completion completion) {
  {
    std::lock_guard lock(mutex_);
    userLinkings_ = replaceOrAppend(userLinkings_, std::move(linking));
    listTickets_->changed(ListKind::linkings);
  }
  if (completion) completion();
  dizodi::detail::postNotification(KVXNotificationEvent::USER_LINKING_UPDATED);
}

void KVXDataManager::removeLinking(std::string uuid, Completion completion) {
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    if (auto rest = removeByUuid(userLinkings_, uuid)) {
      userLinkings_ = std::move(*rest);
      listTickets_->changed(ListKind::linkings);
      listTickets_->removed(ListKind::linkings, uuid);
      removed = true;
    } else {
      listTickets_->removedUnheld(ListKind::linkings, uuid);
    }
  }
  if (completion) completion();
  if (removed) dizodi::detail::postNotification(KVXNotificationEvent::USER_LINKING_UPDATED);
}

bool KVXDataManager::replaceLinkingInfo(const std::string& uuid, KVXLinkingAuthenticateData info) {
  std::lock_guard lock(mutex_);
  std::vector<KVXLinkingInfo> out = userLinkings_;
  auto it = std::find_if(out.begin(), out.end(), [&](const KVXLinkingInfo& l) { return l.uuid == uuid; });
  if (it == out.end()) return false;
  it->info = std::move(info);
  userLinkings_ = Linkings::of(std::move(out));
  listTickets_->changed(ListKind::linkings);
  return true;
}

void KVXDataManager::addLocation(std::shared_ptr<KVXLocation> location, Completion completion) {
  if (!location) {
    if (completion) completion();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    auto& locations = lists_->locations;
    if (auto found = findByUuid(locations, location)) {
      locations.replace(*found, location);
    } else {
      locations.append(location);
    }
    listTickets_->changed(ListKind::locations);
    refillLocationLocked(location);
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
      listTickets_->changed(ListKind::locations);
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
      listTickets_->changed(ListKind::locations);
      listTickets_->removed(ListKind::locations, uuid);
      removed = true;
    } else {
      listTickets_->removedUnheld(ListKind::locations, uuid);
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
    changed =
        findByUuid(lists_->groups, group) && changeGroupsLocked(std::move(group), std::nullopt, KVXSyncEvent::EGU);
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
