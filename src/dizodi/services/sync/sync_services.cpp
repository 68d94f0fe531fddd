#include "dizodi/services/sync/sync_services.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "dizodi/core/cloud_date.h"
#include "dizodi/core/enum_table.h"
#include "dizodi/platform/log.h"
#include "dizodi/platform/mqtt/mqtt_client.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/frames/mqtt_evt_message.h"
#include "dizodi/rest/router.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/mqtt_helper.h"
#include "dizodi/services/sync/internal/sync_ports.h"

using dizodi::detail::FetchOutcome;
using dizodi::detail::FetchVerdict;
using dizodi::detail::ListKind;
using dizodi::detail::SyncKind;

namespace {

// The change codes of one kind (group members have no created code: the
// updated one stands for both) and the cached list its records are of.
struct KindCodes {
  SyncKind kind;
  KVXSyncEvent created;
  KVXSyncEvent updated;
  KVXSyncEvent deleted;
  ListKind list;
};

constexpr std::array<KindCodes, dizodi::detail::kSyncKindCount> kKindCodes{{
    {SyncKind::device, KVXSyncEvent::EDC, KVXSyncEvent::EDU, KVXSyncEvent::EDD, ListKind::devices},
    {SyncKind::group, KVXSyncEvent::EGC, KVXSyncEvent::EGU, KVXSyncEvent::EGD, ListKind::groups},
    {SyncKind::location, KVXSyncEvent::ELC, KVXSyncEvent::ELU, KVXSyncEvent::ELD, ListKind::locations},
    {SyncKind::scenario, KVXSyncEvent::ESC, KVXSyncEvent::ESU, KVXSyncEvent::ESD, ListKind::scenarios},
    {SyncKind::automation, KVXSyncEvent::EAC, KVXSyncEvent::EAU, KVXSyncEvent::EAD, ListKind::automations},
    {SyncKind::schedule, KVXSyncEvent::ESCC, KVXSyncEvent::ESCU, KVXSyncEvent::ESCD, ListKind::schedules},
    {SyncKind::groupMember, KVXSyncEvent::EMGU, KVXSyncEvent::EMGU, KVXSyncEvent::EMGD, ListKind::groupMembers},
    {SyncKind::smart, KVXSyncEvent::ESMC, KVXSyncEvent::ESMU, KVXSyncEvent::ESMD, ListKind::smarts},
    {SyncKind::smartCmd, KVXSyncEvent::ESMCC, KVXSyncEvent::ESMCU, KVXSyncEvent::ESMCD, ListKind::smartCmds},
    {SyncKind::smartTrigger, KVXSyncEvent::ESTEC, KVXSyncEvent::ESTEU, KVXSyncEvent::ESTED, ListKind::smartTriggers},
    {SyncKind::linking, KVXSyncEvent::ELIEC, KVXSyncEvent::ELIEU, KVXSyncEvent::ELIED, ListKind::linkings},
}};

const KindCodes& codesOf(SyncKind kind) { return kKindCodes[static_cast<std::size_t>(kind)]; }

// What an event code asks for.
struct EventAction {
  SyncKind kind;
  bool deletion;
};

std::optional<EventAction> actionFor(KVXSyncEvent code) {
  for (const auto& codes : kKindCodes) {
    if (code == codes.created || code == codes.updated) return EventAction{codes.kind, false};
    if (code == codes.deleted) return EventAction{codes.kind, true};
  }
  return std::nullopt;  // a code no list of the cache follows
}

// What the incremental sync does for one entity kind of the change records.
struct RecordRule {
  KVXEntityType entity;
  SyncKind kind;
  bool fetchCurrent;  // new and changed records are fetched (linkings: all reloaded)
};

constexpr std::array kRecordRules{
    RecordRule{KVXEntityType::DEVICE, SyncKind::device, true},
    RecordRule{KVXEntityType::GROUP, SyncKind::group, true},
    RecordRule{KVXEntityType::LOCATION, SyncKind::location, true},
    RecordRule{KVXEntityType::SCENARIO, SyncKind::scenario, true},
    RecordRule{KVXEntityType::SMART_SCHEDULE, SyncKind::schedule, true},
    RecordRule{KVXEntityType::AUTOMATION, SyncKind::automation, false},
    RecordRule{KVXEntityType::LINKING, SyncKind::linking, true},
};

// A change time moved on far enough to fetch the entity again.
constexpr auto kChangeThreshold = std::chrono::milliseconds(2000);

bool movedOn(const std::optional<std::string>& stored, const std::optional<std::string>& received) {
  if (!stored || !received) return false;
  const auto before = dizodi::readCloudDate(*stored);
  const auto after = dizodi::readCloudDate(*received);
  return before && after && *after - *before > kChangeThreshold;
}

void logUnchanged(KVXSyncEvent code, const std::string& id) {
  dizodi::logLine(std::string("DIZodi: sync: no answer to act on for ") + std::string(dizodi::rawValue(code)) +
                  " (id of " + std::to_string(id.size()) + " bytes); the cache is unchanged");
}

}  // namespace

namespace dizodi::detail {

void getSyncInfo(KVXRouter& router, SystemTime now,
                 std::function<void(std::optional<std::vector<KVXSyncEntityRecord>>)> completion) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  dizodi::Params params = dizodi::Params::object();
  params["lastUpdatedAt"] = millis;
  router.request<std::vector<KVXSyncEntityRecord>>(
      KVXApiRouter::getSyncInfo(std::move(params)),
      [completion = std::move(completion)](std::optional<std::vector<KVXSyncEntityRecord>> records,
                                           std::optional<KVXError> error) {
        if (!completion) return;
        if (error) return completion(std::nullopt);
        completion(std::move(records));
      },
      ErrorBodyKind::partner);
}

}  // namespace dizodi::detail

// ---- one run's bookkeeping ----

struct KVXSyncServices::Run {
  std::weak_ptr<KVXSyncServices> service;
  // The received records, slot by slot; a slot whose fetch failed is put back
  // to the stored record, or left out for a new entity.
  std::vector<std::optional<KVXSyncEntityRecord>> baseline;
  // Stored records of vanished entities whose removal could not be confirmed.
  std::vector<KVXSyncEntityRecord> keptBack;
  std::optional<dizodi::SystemTime> lastUpdate;
  std::size_t pending = 1;  // the passes themselves, then one per fetch
  std::function<void()> done;
  // The session the run began in: once it has ended, the run stores nothing.
  std::optional<dizodi::detail::SessionMark> session;

  // One share of the run is over (the passes, or a fetch); the last stores
  // the new baseline and ends the run.
  void settle();
};

void KVXSyncServices::Run::settle() {
  if (--pending != 0) return;
  auto self = service.lock();
  if (!self) return;
  if (session && session->ended()) {
    if (done) done();
    return;
  }
  KVXDataManager::SyncInfo info{lastUpdate, {}};
  for (auto& slot : baseline) {
    if (slot) info.lstRecords.push_back(std::move(*slot));
  }
  for (auto& kept : keptBack) info.lstRecords.push_back(std::move(kept));
  self->context_.cache.setSyncInfo(std::move(info));
  if (done) done();
}

// ---- lifetime and registrations ----

std::shared_ptr<KVXSyncServices> KVXSyncServices::make(dizodi::ServiceContext context, LinkingServicesSource linking,
                                                       Owner owner) {
  auto ports = dizodi::detail::makeSyncPorts(context, std::move(linking));
  return make(std::move(context), std::move(ports), std::move(owner));
}

std::shared_ptr<KVXSyncServices> KVXSyncServices::make(dizodi::ServiceContext context, dizodi::detail::SyncPorts ports,
                                                       Owner owner) {
  return std::shared_ptr<KVXSyncServices>(new KVXSyncServices(std::move(context), std::move(ports), std::move(owner)));
}

struct KVXSyncServices::Fetch {
  KVXSyncEvent code;
  FetchUse use;
  bool check = false;  // only unlisted checks asked for it: it waits behind the others
  std::vector<std::function<void(dizodi::detail::FetchVerdict)>> waiters;
  // Its place in the queue's order (unless a check), and among the fetches
  // only events asked for while it is one of them.
  std::list<FetchKey>::iterator place;
  std::optional<std::list<FetchKey>::iterator> eventOnly;
  // The session it was asked for in: once that has ended it is not sent.
  std::optional<dizodi::detail::SessionMark> session;
};

struct KVXSyncServices::FetchQueue {
  std::map<FetchKey, Fetch> waiting;  // by entity, in `order` or `checks`
  std::list<FetchKey> order;          // asked for by events and change records
  std::deque<FetchKey> checks;        // asked for by unlisted checks alone
  // Those of `order` that only change events asked for (no one waits for
  // their answer): what kMaxSyncFetchesWaiting bounds, and what an event
  // past it drops, however many a sync run has waiting.
  std::list<FetchKey> eventsOnly;
  std::set<FetchKey> underWay;
  std::size_t visits = 0;  // entries of `order` and `checks` looked at, for tests
};

KVXSyncServices::KVXSyncServices(dizodi::ServiceContext context, dizodi::detail::SyncPorts ports, Owner owner)
    : context_(std::move(context)),
      ports_(std::move(ports)),
      owner_(std::move(owner)),
      fetches_(std::make_shared<FetchQueue>()) {}

std::size_t KVXSyncServices::fetchesWaiting() const { return fetches_->waiting.size(); }

std::size_t KVXSyncServices::fetchQueueVisits() const { return fetches_->visits; }

const std::optional<KVXGoogleHomeGraphToken>& KVXSyncServices::gaAccessToken() const {
  static const auto& none = *new std::optional<KVXGoogleHomeGraphToken>();  // never destroyed
  return ownerGone() ? none : gaAccessToken_;
}

std::optional<KVXGoogleHomeGraphToken>& KVXSyncServices::gaAccessToken() {
  if (ownerGone()) gaAccessToken_.reset();
  return gaAccessToken_;
}

void KVXSyncServices::setGaAccessToken(std::optional<KVXGoogleHomeGraphToken> token) {
  if (ownerGone()) token.reset();
  gaAccessToken_ = std::move(token);
}

KVXSyncServices::~KVXSyncServices() {
  if (listenerToken_ && context_.hub.mqtt) context_.hub.mqtt->evtTopicDidReceiveMessage.removeObserver(listenerToken_);
}

void KVXSyncServices::startSyncListener() {
  if (ownerGone() || !context_.hub.mqtt) return;
  auto& stream = context_.hub.mqtt->evtTopicDidReceiveMessage;
  if (listenerToken_) stream.removeObserver(listenerToken_);
  listenerToken_ = std::make_shared<int>(0);
  std::weak_ptr<KVXSyncServices> weak = weak_from_this();
  stream.addObserver(listenerToken_, {KVXObservableOptions::new_},
                     [weak](const std::optional<dizodi::platform::MqttMessage>& message, KVXObservableOptions) {
                       if (auto self = weak.lock()) self->handleSyncEvent(message);
                     });
}

void KVXSyncServices::registerForForeground(const std::shared_ptr<dizodi::platform::NotificationCenter>& center) {
  if (ownerGone() || !center) return;
  std::weak_ptr<KVXSyncServices> weak = weak_from_this();
  foregroundToken_ = center->addObserver(std::string(dizodi::detail::kWillEnterForegroundNotification),
                                         [weak](const dizodi::platform::Notification&) {
                                           if (auto self = weak.lock()) self->handleSyncWhenEnterForeground();
                                         });
}

// ---- change events ----

void KVXSyncServices::handleSyncEvent(const std::optional<dizodi::platform::MqttMessage>& message) {
  if (ownerGone() || !message) return;
  const std::string_view text(reinterpret_cast<const char*>(message->payload.data()), message->payload.size());
  const auto event = KVXMqttEvtMessage::read(text);
  if (!event.ok()) return dropHostileEvent(text.size(), event.error().description());
  if (!event->event || !event->id) return;
  if (event->id->size() > dizodi::detail::kMaxSyncIdBytes) {
    return dropHostileEvent(text.size(), "an id of " + std::to_string(event->id->size()) + " bytes");
  }
  const auto code = dizodi::fromRawValue<KVXSyncEvent>(std::string_view(*event->event));
  if (!code) return;
  const auto action = actionFor(*code);
  if (!action) return;
  // Any change of an entity, ours too, makes a check of it due again.
  checked_.erase(FetchKey{action->kind, *event->id});
  if (event->fromid) {
    const auto own = ports_.clientId ? ports_.clientId() : std::nullopt;
    if (own && *own == *event->fromid) return;  // our own change
  }
  if (action->deletion) {
    refresh(action->kind, *event->id, codesOf(action->kind).updated, {.removeGone = true}, Asker::event, nullptr);
  } else {
    refresh(action->kind, *event->id, *code, {}, Asker::event, nullptr);
  }
}

void KVXSyncServices::dropHostileEvent(std::size_t bytes, const std::string& why) {
  ++hostileDropped_;
  const auto now = dizodi::platform::libraryQueue()->now();
  if (hostileLineAt_ && now - *hostileLineAt_ < dizodi::detail::kHostileEventLogInterval) return;
  hostileLineAt_ = now;
  std::string line = "DIZodi: sync: dropped a change event of " + std::to_string(bytes) + " bytes (" + why + ")";
  if (hostileDropped_ > 1)
    line += "; " + std::to_string(hostileDropped_) + " change events dropped since the last report";
  hostileDropped_ = 0;
  dizodi::logLine(line);
}

void KVXSyncServices::refresh(SyncKind kind, const std::string& id, KVXSyncEvent code, FetchUse use, Asker asker,
                              std::function<void(FetchVerdict)> done) {
  if (!ports_[kind].fetch) {
    if (done) done(FetchVerdict::unchanged);
    return;
  }
  auto& queue = *fetches_;
  FetchKey key{kind, id};
  const bool check = asker == Asker::check;
  auto it = queue.waiting.find(key);
  if (it == queue.waiting.end()) {
    if (asker == Asker::event && queue.eventsOnly.size() >= dizodi::detail::kMaxSyncFetchesWaiting) {
      return dropEventFetches();
    }
    it = queue.waiting.emplace(key, Fetch{code, use, check, {}, {}, {}, context_.router.sessionMark()}).first;
    if (check) {
      queue.checks.push_back(std::move(key));
    } else {
      it->second.place = queue.order.insert(queue.order.end(), key);
      if (asker == Asker::event && !done) {
        it->second.eventOnly = queue.eventsOnly.insert(queue.eventsOnly.end(), std::move(key));
      }
    }
  } else {
    auto& joined = it->second;
    joined.use.applyFound = joined.use.applyFound || use.applyFound;
    joined.use.removeGone = joined.use.removeGone || use.removeGone;
    if (joined.check && !check) {
      // A change asks for an entity whose check waits: it takes the change's turn.
      joined.check = false;
      queue.checks.erase(std::find(queue.checks.begin(), queue.checks.end(), key));
      joined.place = queue.order.insert(queue.order.end(), std::move(key));
    }
  }
  if (done) {
    if (auto& only = it->second.eventOnly) queue.eventsOnly.erase(*std::exchange(only, std::nullopt));
    it->second.waiters.push_back(std::move(done));
  }
  startFetches();
}

// The fetches events alone asked for are dropped (those a run waits for
// stay), and one sync run stands for them and for the event that found no
// room: an entity the cloud changed shows in its change records.
void KVXSyncServices::dropEventFetches() {
  auto& queue = *fetches_;
  std::size_t dropped = 1;  // the event that found no room
  for (const auto& key : queue.eventsOnly) {
    ++queue.visits;
    auto it = queue.waiting.find(key);
    queue.order.erase(it->second.place);
    queue.waiting.erase(it);
    ++dropped;
  }
  queue.eventsOnly.clear();
  if (!again_) {  // one line per run asked for
    dizodi::logLine("DIZodi: sync: " + std::to_string(dropped) +
                    " change events found the fetch queue full; a sync run stands for them");
  }
  syncSinceLastUpdate();
}

void KVXSyncServices::startFetches() {
  if (starting_) return;  // the loop below goes on
  starting_ = true;
  auto& queue = *fetches_;
  // The first waiting entity without a fetch under way (a few at most are
  // under way): changes first, then checks.
  // Starts the first of `keys` free to start; false when there is none.
  auto startFirstFree = [&](auto& keys) {
    auto next = std::find_if(keys.begin(), keys.end(), [&](const FetchKey& k) {
      ++queue.visits;
      return !queue.underWay.contains(k);
    });
    if (next == keys.end()) return false;
    auto node = queue.waiting.extract(*next);
    keys.erase(next);
    if (auto& only = node.mapped().eventOnly) queue.eventsOnly.erase(*only);
    startFetch(node.key(), std::move(node.mapped()));
    return true;
  };
  while (inFlight_ < dizodi::detail::kMaxSyncFetchesInFlight) {
    if (!startFirstFree(queue.order) && !startFirstFree(queue.checks)) break;
  }
  starting_ = false;
}

void KVXSyncServices::startFetch(const FetchKey& key, Fetch fetch) {
  fetches_->underWay.insert(key);
  ++inFlight_;
  std::weak_ptr<KVXSyncServices> weak = weak_from_this();
  const auto code = fetch.code;
  const auto ticket = context_.cache.recordRequestSent(codesOf(key.first).list);
  // A fetch of a session that has ended goes nowhere: it has no answer to act on.
  if (fetch.session && fetch.session->ended()) return fetchDone(key, fetch, FetchOutcome{}, ticket);
  ports_[key.first].fetch(key.second, code, [weak, key, ticket, fetch = std::move(fetch)](FetchOutcome outcome) {
    auto self = weak.lock();
    if (!self || self->ownerGone()) return;  // replaced, signed out or its owner gone: the answer is dropped
    self->fetchDone(key, fetch, outcome, ticket);
  });
}

void KVXSyncServices::fetchDone(const FetchKey& key, const Fetch& fetch, const FetchOutcome& outcome,
                                const KVXDataManager::RecordTicket& ticket) {
  fetches_->underWay.erase(key);
  --inFlight_;
  const auto& [kind, id] = key;
  switch (outcome.verdict) {
    case FetchVerdict::found:
      // A record removed while its fetch was under way stays removed: the
      // cloud may have answered before the deletion.
      if (fetch.use.applyFound && outcome.apply && context_.cache.admitRecordAnswer(ticket, id)) outcome.apply();
      break;
    case FetchVerdict::gone:
      if (fetch.use.removeGone && ports_[kind].remove) ports_[kind].remove(id);
      break;
    case FetchVerdict::unchanged:
      logUnchanged(fetch.code, id);
      break;
  }
  for (const auto& done : fetch.waiters) done(outcome.verdict);
  startFetches();
}

// ---- the foreground refresh and the incremental sync ----

void KVXSyncServices::handleSyncWhenEnterForeground() {
  if (ownerGone()) return;
  syncSinceLastUpdate();
  if (ports_.connectMqtt) ports_.connectMqtt();
  if (ports_.startLocalServer) ports_.startLocalServer();
  startSyncListener();
}

void KVXSyncServices::syncSinceLastUpdate() {
  if (ownerGone()) return;
  if (running_) {
    again_ = true;
    return;
  }
  if (!ports_.syncRecords) return;
  running_ = true;
  runSession_ = std::make_shared<const dizodi::detail::SessionMark>(context_.router.sessionMark());
  const auto noted = context_.cache.syncInfo().lastUpdate;
  std::weak_ptr<KVXSyncServices> weak = weak_from_this();
  ports_.syncRecords([weak, noted](std::optional<std::vector<KVXSyncEntityRecord>> records) {
    auto self = weak.lock();
    if (!self || self->ownerGone()) return;
    if (!records || records->empty()) return self->finishRun();
    if (self->context_.cache.syncInfo().lstRecords.empty()) {
      // The first list only becomes the baseline.
      self->context_.cache.setSyncInfo({dizodi::wallNow(), std::move(*records)});
      return self->finishRun();
    }
    self->applySyncRecords(std::move(*records), noted ? noted : std::optional(dizodi::wallNow()), [weak] {
      if (auto again = weak.lock()) again->finishRun();
    });
  });
}

void KVXSyncServices::finishRun() {
  running_ = false;
  // A run asked for in a session that has ended since is not run for the next.
  if (runSession_ && runSession_->ended()) again_ = false;
  if (again_) {
    again_ = false;
    syncSinceLastUpdate();
  }
}

// The passes of one run over the received and the stored records, in the
// order they ask for fetches: per kind the current records, then the vanished
// ones; then, for every kind, the cached entities neither list names.
struct KVXSyncServices::RunPasses {
  KVXSyncServices& service;
  const std::shared_ptr<Run>& run;
  const std::vector<KVXSyncEntityRecord>& records;
  const std::vector<KVXSyncEntityRecord> stored;
  bool linkingsReloaded = false;
  // The unlisted entities never checked, and those whose last check had no
  // answer to act on; what is known of the others.
  std::vector<FetchKey> unchecked{};
  std::vector<FetchKey> retries{};
  std::map<FetchKey, bool> known{};

  std::vector<const KVXSyncEntityRecord*> storedOf(const RecordRule& rule) const;
  void currentRecords(const RecordRule& rule, std::vector<const KVXSyncEntityRecord*>& left);
  void fetchCurrent(SyncKind kind, std::size_t slot, const KVXSyncEntityRecord* previous);
  void vanishedRecords(SyncKind kind, const std::vector<const KVXSyncEntityRecord*>& left);
  void unlistedEntities(const RecordRule& rule);
  void checkUnlisted();
  void confirmGone(SyncKind kind, const std::string& id, const std::string& uuid, FetchUse use, Asker asker,
                   std::function<void(FetchVerdict)> answered);
  void reloadLinkings();
};

void KVXSyncServices::applySyncRecords(std::vector<KVXSyncEntityRecord> records,
                                       std::optional<dizodi::SystemTime> lastUpdate, std::function<void()> done) {
  if (ownerGone()) return;
  auto run = std::make_shared<Run>();
  run->service = weak_from_this();
  run->lastUpdate = lastUpdate;
  run->done = std::move(done);
  run->session = context_.router.sessionMark();
  run->baseline.assign(records.begin(), records.end());
  RunPasses passes{*this, run, records, context_.cache.syncInfo().lstRecords};
  for (const auto& rule : kRecordRules) {
    auto left = passes.storedOf(rule);
    passes.currentRecords(rule, left);
    passes.vanishedRecords(rule.kind, left);
  }
  for (const auto& rule : kRecordRules) passes.unlistedEntities(rule);
  passes.checkUnlisted();
  run->settle();
}

std::vector<const KVXSyncEntityRecord*> KVXSyncServices::RunPasses::storedOf(const RecordRule& rule) const {
  const auto raw = dizodi::rawValue(rule.entity);
  std::vector<const KVXSyncEntityRecord*> of;
  for (const auto& s : stored) {
    if (s.entity == raw) of.push_back(&s);
  }
  return of;
}

// Current records: new ones and those changed since the stored list. Takes
// out of `left` the stored records a current one matches.
void KVXSyncServices::RunPasses::currentRecords(const RecordRule& rule, std::vector<const KVXSyncEntityRecord*>& left) {
  const auto raw = dizodi::rawValue(rule.entity);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    if (r.entity != raw) continue;
    auto match = std::find_if(left.begin(), left.end(), [&](const auto* s) { return s->uuid == r.uuid; });
    const KVXSyncEntityRecord* previous = nullptr;
    if (match != left.end()) {
      previous = *match;
      left.erase(match);
    }
    const bool changed = !previous || movedOn(previous->updatedAt, r.updatedAt);
    if (!changed || !rule.fetchCurrent) continue;
    if (rule.kind == SyncKind::linking) {
      reloadLinkings();
    } else {
      fetchCurrent(rule.kind, i, previous);
    }
  }
}

// Fetches the entity of the record in `slot` with its created code, or its
// updated code when there is a `previous` record; a fetch with no answer to
// act on puts the previous record back into the baseline.
void KVXSyncServices::RunPasses::fetchCurrent(SyncKind kind, std::size_t slot, const KVXSyncEntityRecord* previous) {
  ++run->pending;
  const auto& codes = codesOf(kind);
  std::optional<KVXSyncEntityRecord> fallback;
  if (previous) fallback = *previous;
  service.refresh(kind, records[slot].entityId.value_or(""), previous ? codes.updated : codes.created, {},
                  Asker::records, [run = run, slot, fallback = std::move(fallback)](FetchVerdict verdict) {
                    if (verdict == FetchVerdict::unchanged) run->baseline[slot] = fallback;
                    run->settle();
                  });
}

// Vanished records: removed once a fetch confirms the entity is gone, kept
// in the baseline otherwise.
void KVXSyncServices::RunPasses::vanishedRecords(SyncKind kind, const std::vector<const KVXSyncEntityRecord*>& left) {
  for (const auto* s : left) {
    if (!s->entityId) {
      run->keptBack.push_back(*s);  // nothing to confirm with
      continue;
    }
    confirmGone(kind, *s->entityId, s->uuid.value_or(""), {}, Asker::records,
                [run = run, record = *s](FetchVerdict verdict) {
                  if (verdict == FetchVerdict::unchanged) run->keptBack.push_back(record);
                });
  }
}

// Cached entities that neither list names (say one the app deleted while
// the answer was lost, whose event was our own) are checked the same way,
// by their uuid, and left as they are when they still exist (a cloud that
// lists no record of them says nothing about their changes); linkings
// reload their list instead. This pass only sorts them (checkUnlisted asks).
void KVXSyncServices::RunPasses::unlistedEntities(const RecordRule& rule) {
  const auto& cached = service.ports_[rule.kind].cached;
  if (!cached) return;
  const auto raw = dizodi::rawValue(rule.entity);
  std::set<std::string> listed;
  for (const auto* from : {&records, &stored}) {
    for (const auto& r : *from) {
      if (r.entity == raw && r.uuid) listed.insert(*r.uuid);
    }
  }
  for (const auto& uuid : cached()) {
    if (listed.contains(uuid)) continue;
    if (rule.kind == SyncKind::linking) {
      reloadLinkings();
      continue;
    }
    FetchKey key{rule.kind, uuid};
    auto seen = service.checked_.find(key);
    if (seen == service.checked_.end()) {
      unchecked.push_back(std::move(key));
    } else {
      if (!seen->second) retries.push_back(key);
      known.insert(*seen);
    }
  }
}

// Checks up to kMaxUnlistedChecksPerRun unlisted entities, those never
// checked first, behind every other fetch; forgets the entities no longer
// cached or unlisted.
void KVXSyncServices::RunPasses::checkUnlisted() {
  service.checked_ = std::move(known);
  std::size_t left = dizodi::detail::kMaxUnlistedChecksPerRun;
  for (const auto* keys : {&unchecked, &retries}) {
    for (const auto& key : *keys) {
      if (left == 0) return;
      --left;
      confirmGone(key.first, key.second, key.second, {.applyFound = false}, Asker::check,
                  [weak = run->service, key](FetchVerdict verdict) {
                    auto self = weak.lock();
                    if (!self || verdict == FetchVerdict::gone) return;
                    // A change that asked for it meanwhile fetches it again: it is due then.
                    if (self->fetches_->waiting.contains(key)) return;
                    self->checked_[key] = verdict == FetchVerdict::found;
                  });
    }
  }
}

// Fetches an entity the records do not show and removes the one with `uuid`
// when the cloud says it is gone; `answered` gets the verdict.
void KVXSyncServices::RunPasses::confirmGone(SyncKind kind, const std::string& id, const std::string& uuid,
                                             FetchUse use, Asker asker, std::function<void(FetchVerdict)> answered) {
  ++run->pending;
  service.refresh(kind, id, codesOf(kind).updated, use, asker,
                  [weak = run->service, run = run, kind, uuid, answered = std::move(answered)](FetchVerdict verdict) {
                    if (verdict == FetchVerdict::gone) {
                      auto self = weak.lock();
                      if (self && self->ports_[kind].remove) self->ports_[kind].remove(uuid);
                    }
                    answered(verdict);
                    run->settle();
                  });
}

// Linkings reload whole, once per run whatever number of them changed.
void KVXSyncServices::RunPasses::reloadLinkings() {
  if (linkingsReloaded) return;
  linkingsReloaded = true;
  if (service.ports_.reloadLinkings) service.ports_.reloadLinkings();
}
