// The sync service against doubles of its ports: which fetch each change
// event starts, removals only after a fetch reports the entity gone, the
// incremental sync's comparison with the stored records, its baseline, and
// runs that overlap.
#include "dizodi/services/sync/sync_services.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dizodi/core/enum_table.h"
#include "dizodi/platform/mqtt/mqtt_client.h"
#include "dizodi/frames/mqtt_evt_message.h"
#include "dizodi/rest/router.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/mqtt_helper.h"

#include "support/cache_records.h"
#include "support/log_capture.h"
#include "support/manual_scheduler.h"
#include "support/plain_rest_context.h"

namespace {

using dizodi::detail::FetchOutcome;
using dizodi::detail::FetchVerdict;
using dizodi::detail::SyncKind;
using E = KVXSyncEvent;
using Records = std::vector<KVXSyncEntityRecord>;

constexpr const char* kOwnId = "own-installation";

struct Fetch {
  SyncKind kind;
  std::string id;
  E code;
  dizodi::detail::SyncEntityPort::Done done;
};

class SyncServicesTest : public ::testing::Test {
 protected:
  SyncServicesTest() { makeService(); }

  // A service of its own on the fixture's cache and ports (the one before is
  // dropped, with whatever it had waiting).
  void makeService() {
    dizodi::detail::SyncPorts ports;
    for (std::size_t k = 0; k < dizodi::detail::kSyncKindCount; ++k) {
      const auto kind = static_cast<SyncKind>(k);
      ports.kinds[k].fetch = [this, kind](const std::string& id, E code, dizodi::detail::SyncEntityPort::Done done) {
        fetches.push_back({kind, id, code, std::move(done)});
      };
      ports.kinds[k].remove = [this, kind](const std::string& uuid) { removed.emplace_back(kind, uuid); };
      ports.kinds[k].cached = [this, kind] { return cached[kind]; };
    }
    ports.reloadLinkings = [this] { steps.push_back("reload linkings"); };
    ports.syncRecords = [this](auto done) {
      steps.push_back("sync request");
      syncAnswers.push_back(std::move(done));
    };
    ports.connectMqtt = [this] { steps.push_back("mqtt connect"); };
    ports.startLocalServer = [this] { steps.push_back("start server"); };
    ports.clientId = [] { return std::optional<std::string>(kOwnId); };
    service = KVXSyncServices::make(
        dizodi::ServiceContext{router, cache, dizodi::HubLink{mqtt, nullptr, nullptr}, nullptr}, std::move(ports));
  }

  // Answers fetch `i` (the entity applies as `applied` when found).
  void answer(std::size_t i, FetchVerdict verdict) {
    auto& f = fetches.at(i);
    FetchOutcome outcome{verdict, nullptr};
    if (verdict == FetchVerdict::found) {
      outcome.apply = [this, kind = f.kind, id = f.id, code = f.code] { applied.push_back({kind, id, code, nullptr}); };
    }
    auto done = std::move(f.done);
    done(std::move(outcome));
  }

  void receive(const std::string& payload) {
    dizodi::platform::MqttMessage message{"topic", std::vector<std::uint8_t>(payload.begin(), payload.end()), 0, false};
    mqtt->evtTopicDidReceiveMessage.setValue(message);
  }

  // Runs one sync whose request answers `records`.
  void sync(const Records& records) {
    service->syncSinceLastUpdate();
    ASSERT_FALSE(syncAnswers.empty());
    auto done = std::move(syncAnswers.back());
    syncAnswers.pop_back();
    done(records);
  }

  std::vector<std::string> baselineUuids() const {
    std::vector<std::string> out;
    for (const auto& r : cache.syncInfo().lstRecords) out.push_back(r.uuid.value_or("-"));
    return out;
  }

  KVXDataManager cache;
  dizodi::test::PlainRestContext restContext;
  KVXRouter router{restContext};
  std::shared_ptr<KVXMqttHelper> mqtt = KVXMqttHelper::make(cache);
  std::shared_ptr<KVXSyncServices> service;

  std::vector<Fetch> fetches;
  std::vector<Fetch> applied;
  std::vector<std::pair<SyncKind, std::string>> removed;
  std::map<SyncKind, std::vector<std::string>> cached;  // what the cache holds, by kind
  std::vector<std::string> steps;
  std::vector<std::function<void(std::optional<Records>)>> syncAnswers;
};

KVXSyncEntityRecord record(KVXEntityType entity, std::string uuid, std::optional<std::string> updatedAt = {}) {
  KVXSyncEntityRecord r;
  r.entity = dizodi::rawValue(entity);
  r.entityId = "entity-" + uuid;
  r.uuid = std::move(uuid);
  r.updatedAt = std::move(updatedAt);
  return r;
}

std::string event(const std::string& code, const std::string& id, const std::optional<std::string>& from = "other") {
  std::string text = R"({"event":")" + code + R"(","id":")" + id + '"';
  if (from) text += R"(,"fromid":")" + *from + '"';
  return text + "}";
}

// ---- change events ----

TEST_F(SyncServicesTest, EveryCodeFetchesItsKindOrNothing) {
  service->startSyncListener();
  struct Expect {
    std::optional<SyncKind> kind;
    bool deletion;
  };
  // Index by the code's declaration order.
  const std::vector<Expect> table = {
      {SyncKind::device, false},      {SyncKind::device, false},       {SyncKind::device, true},
      {SyncKind::group, false},       {SyncKind::group, false},        {SyncKind::group, true},
      {SyncKind::location, false},    {SyncKind::location, false},     {SyncKind::location, true},
      {SyncKind::scenario, false},    {SyncKind::scenario, false},     {SyncKind::scenario, true},
      {SyncKind::automation, false},  {SyncKind::automation, false},   {SyncKind::automation, true},
      {SyncKind::schedule, false},    {SyncKind::schedule, false},     {SyncKind::schedule, true},
      {std::nullopt, false},          {std::nullopt, false},           {SyncKind::groupMember, false},
      {SyncKind::groupMember, true},  {SyncKind::smart, false},        {SyncKind::smart, false},
      {SyncKind::smart, true},        {SyncKind::smartCmd, false},     {SyncKind::smartCmd, false},
      {SyncKind::smartCmd, true},     {SyncKind::smartTrigger, false}, {SyncKind::smartTrigger, false},
      {SyncKind::smartTrigger, true}, {SyncKind::linking, false},      {SyncKind::linking, false},
      {SyncKind::linking, true},      {std::nullopt, false},           {std::nullopt, false},
      {std::nullopt, false},          {std::nullopt, false},           {std::nullopt, false},
      {std::nullopt, false},          {std::nullopt, false},           {std::nullopt, false},
  };
  ASSERT_EQ(table.size(), dizodi::allCases<E>().size());
  for (const auto& c : dizodi::allCases<E>()) {
    const auto code = c.value;
    const auto& expect = table[dizodi::caseIndex(code)];
    const std::string name(dizodi::rawValue(code));
    SCOPED_TRACE(name);
    fetches.clear();
    applied.clear();
    removed.clear();
    receive(event(name, "id/" + name));
    if (!expect.kind) {
      EXPECT_TRUE(fetches.empty());
      continue;
    }
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].kind, *expect.kind);
    EXPECT_EQ(fetches[0].id, "id/" + name);  // the whole id, "/" and all (the port encodes one segment)
    if (!expect.deletion) {
      EXPECT_EQ(fetches[0].code, code);
      answer(0, FetchVerdict::gone);
      EXPECT_TRUE(removed.empty()) << "a created or updated entity is never removed";
      continue;
    }
    // A delete is only believed when the cloud says the entity is gone.
    // Events for an entity whose fetch is under way make one more fetch after it.
    receive(event(name, "id/" + name));
    receive(event(name, "id/" + name));
    ASSERT_EQ(fetches.size(), 1u);
    answer(0, FetchVerdict::unchanged);
    ASSERT_EQ(fetches.size(), 2u);
    answer(1, FetchVerdict::found);
    EXPECT_TRUE(removed.empty());
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_NE(applied[0].code, code) << "a returned entity applies with its updated code";
    receive(event(name, "id/" + name));
    ASSERT_EQ(fetches.size(), 3u);
    answer(2, FetchVerdict::gone);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], std::make_pair(*expect.kind, "id/" + name));
  }
}

// A fetch that waits for its turn does what every change that joined it
// asked for, whichever came first.
TEST_F(SyncServicesTest, AWaitingFetchDoesWhatEveryChangeThatJoinedItAskedFor) {
  service->startSyncListener();
  const struct {
    const char* name;
    std::vector<const char*> codes;  // for entity "x", while its fetch waits
    FetchVerdict verdict;
    bool applied;
    bool removed;
  } cases[] = {
      {"update, then delete; the cloud says gone", {"EDU", "EDD"}, FetchVerdict::gone, false, true},
      {"update, then delete; the cloud has it", {"EDU", "EDD"}, FetchVerdict::found, true, false},
      {"delete, then update; the cloud has it", {"EDD", "EDC"}, FetchVerdict::found, true, false},
      {"delete, then update; the cloud says gone", {"EDD", "EDC"}, FetchVerdict::gone, false, true},
      {"update alone; the cloud says gone", {"EDU"}, FetchVerdict::gone, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fetches.clear();
    applied.clear();
    removed.clear();
    for (std::size_t i = 0; i < dizodi::detail::kMaxSyncFetchesInFlight; ++i) receive(event("EDU", "busy"));
    for (std::size_t i = 1; i < dizodi::detail::kMaxSyncFetchesInFlight; ++i) receive(event("EGU", std::to_string(i)));
    for (const char* code : c.codes) receive(event(code, "x"));
    ASSERT_EQ(fetches.size(), dizodi::detail::kMaxSyncFetchesInFlight) << "x waits for its turn";
    EXPECT_EQ(service->fetchesWaiting(), 2u) << "busy once more, and x once";
    answer(1, FetchVerdict::unchanged);
    ASSERT_EQ(fetches.size(), dizodi::detail::kMaxSyncFetchesInFlight + 1);
    ASSERT_EQ(fetches.back().id, "x") << "the joined changes made one fetch";
    answer(fetches.size() - 1, c.verdict);
    EXPECT_EQ(applied.size(), c.applied ? 1u : 0u);
    using Removed = std::vector<std::pair<SyncKind, std::string>>;
    const Removed expected = c.removed ? Removed{{SyncKind::device, "x"}} : Removed{};
    EXPECT_EQ(removed, expected);
    for (std::size_t i = 0; i < fetches.size(); ++i) {
      if (fetches[i].done) answer(i, FetchVerdict::unchanged);
    }
    ASSERT_EQ(service->fetchesInFlight(), 0u);
  }
}

// A record the cache removed while its fetch was under way (the app deleted
// it) stays removed whatever the answer: the cloud may have answered before
// the deletion. A removal before the fetch, or of another record, does not
// hold the answer back.
TEST_F(SyncServicesTest, ARecordRemovedWhileItsFetchIsUnderWayStaysRemoved) {
  service->startSyncListener();
  const struct {
    const char* name;
    const char* removedBefore;  // before the event
    const char* removedMeanwhile;
    bool applied;
  } cases[] = {
      {"nothing removed", nullptr, nullptr, true},
      {"removed meanwhile", nullptr, "x", false},
      {"another removed meanwhile", nullptr, "y", true},
      {"removed before the fetch", "x", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fetches.clear();
    applied.clear();
    cache.setSmartList({dizodi::test::smart("x", "h"), dizodi::test::smart("y", "h")});
    if (c.removedBefore) cache.updateSmartList(std::nullopt, std::string(c.removedBefore), E::ESMD);
    receive(event("ESMU", "x"));
    ASSERT_EQ(fetches.size(), 1u);
    if (c.removedMeanwhile) cache.updateSmartList(std::nullopt, std::string(c.removedMeanwhile), E::ESMD);
    answer(0, FetchVerdict::found);
    EXPECT_EQ(applied.size(), c.applied ? 1u : 0u);
  }
}

TEST_F(SyncServicesTest, IgnoresWhatIsNotAnotherInstallationsEvent) {
  mqtt->evtTopicDidReceiveMessage.setValue(dizodi::platform::MqttMessage{"t", {'{', '}'}, 0, false});
  receive(event("EDU", "held"));  // held when the listener registers below
  service->startSyncListener();
  for (const std::string& payload : {
           event("EDU", "mine", kOwnId),                        // our own change
           event("edu", "lower"),                               // lower-case code
           event("EDX", "unknown"),                             // not a code
           std::string(R"({"event":"EDU","id":)"),              // bad JSON
           std::string("{\"event\":\"EDU\",\"id\":\"\xff\"}"),  // not UTF-8
           event("EDU", std::string(129, 'a')),                 // id over 128 bytes
           std::string(R"({"event":"EDU"})"),                   // no id
       }) {
    receive(payload);
  }
  EXPECT_TRUE(fetches.empty());
  receive(event("EDU", std::string(128, 'a'), std::nullopt));  // no fromid: handled
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].id, std::string(128, 'a'));
}

// An event of `bytes` bytes whose "pad" value nests `depth` levels in all
// (the event object included), filled with "leak".
std::string paddedEvent(std::size_t bytes, std::size_t depth = 1) {
  const std::string id = "e" + std::to_string(bytes) + "-" + std::to_string(depth);
  std::string open = R"({"event":"EDU","id":")" + id + R"(","pad":)" + std::string(depth - 1, '[') + '"';
  std::string close = '"' + std::string(depth - 1, ']') + "}";
  std::string fill;
  while (open.size() + fill.size() + close.size() < bytes) fill += "leak"[fill.size() % 4];
  return open + fill + close;
}

// Events past the limits of the user's topics are dropped with a log line
// that tells why, without their content: at most one a minute, carrying the
// count since the last. Those one step inside are fetched.
TEST_F(SyncServicesTest, HostileEventsAreDroppedWithARateLimitedLine) {
  constexpr std::size_t kMax = KVXMqttEvtMessage::kMaxBytes;
  constexpr std::size_t kDepth = KVXMqttEvtMessage::kMaxDepth;
  dizodi::test::ScopedManualQueue queue;
  dizodi::test::LogCapture log;
  service->startSyncListener();
  struct Case {
    std::string payload;
    const char* why;  // nullptr: handled
  };
  const std::vector<Case> cases = {
      {paddedEvent(kMax + 1), "larger than 16384 bytes"},
      {paddedEvent(kMax), nullptr},
      {paddedEvent(100, kDepth + 1), "nested deeper than 16 levels"},
      {paddedEvent(100, kDepth), nullptr},
      {"{\"event\":\"EDU\",\"id\":\"leak\xff\"}", "not UTF-8"},
      {R"({"event":"EDU","id":"leak")", "not JSON"},
      {R"(["EDU","leak"])", "not a change event"},
      {event("EDU", std::string(dizodi::detail::kMaxSyncIdBytes + 1, 'k')), "an id of 129 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 60));
    queue->advance(std::chrono::minutes(1));
    log.clear();
    fetches.clear();
    receive(c.payload);
    const auto lines = log.lines();
    if (!c.why) {
      EXPECT_EQ(fetches.size(), 1u);
      EXPECT_TRUE(lines.empty());
      continue;
    }
    EXPECT_TRUE(fetches.empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::to_string(c.payload.size()) + " bytes"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("leak"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("kkkk"), std::string::npos) << lines[0];
  }

  // Within the minute the drops are counted, not logged; the first line
  // after it carries them.
  log.clear();
  queue->advance(std::chrono::seconds(59));
  receive("not JSON");
  receive("not JSON");
  EXPECT_TRUE(log.lines().empty());
  queue->advance(std::chrono::seconds(1));
  receive("not JSON");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("3 change events dropped since the last report"), std::string::npos) << log.lines()[0];
}

TEST_F(SyncServicesTest, AReleasedServiceHandlesNothingMore) {
  service->startSyncListener();
  service->startSyncListener();  // registering again keeps one registration
  EXPECT_EQ(mqtt->evtTopicDidReceiveMessage.callbackCount(), 1u);
  auto center = std::make_shared<dizodi::platform::NotificationCenter>();
  service->registerForForeground(center);
  receive(event("EDD", "d1"));
  ASSERT_EQ(fetches.size(), 1u);

  service.reset();
  EXPECT_EQ(mqtt->evtTopicDidReceiveMessage.callbackCount(), 0u);
  answer(0, FetchVerdict::gone);  // the answer of a fetch it started
  receive(event("EDU", "d2"));
  center->post(std::string(dizodi::detail::kWillEnterForegroundNotification));
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(fetches.size(), 1u);
  EXPECT_TRUE(steps.empty());
}

TEST_F(SyncServicesTest, HoldsAGoogleHomeGraphTokenOnlyForTheApp) {
  EXPECT_FALSE(service->gaAccessToken());
  service->setGaAccessToken(KVXGoogleHomeGraphToken{"ya29", 3599, std::nullopt, "Bearer"});
  service->gaAccessToken()->expiresTime = 1700000000.0;
  const auto& held = std::as_const(*service).gaAccessToken();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->accessToken, "ya29");
  EXPECT_EQ(held->expiresTime, 1700000000.0);
  receive(event("EDU", "d1"));
  EXPECT_TRUE(service->gaAccessToken()) << "events leave it alone";
  service->setGaAccessToken(std::nullopt);
  EXPECT_FALSE(service->gaAccessToken());
}

// ---- the foreground refresh ----

TEST_F(SyncServicesTest, ForegroundRunsSyncConnectServerAndListener) {
  auto center = std::make_shared<dizodi::platform::NotificationCenter>();
  service->registerForForeground(center);
  center->post(std::string(dizodi::detail::kWillEnterForegroundNotification));
  EXPECT_EQ(steps, (std::vector<std::string>{"sync request", "mqtt connect", "start server"}));
  receive(event("EDU", "d1"));
  EXPECT_EQ(fetches.size(), 1u) << "the listener is registered";
}

// ---- the incremental sync ----

using T = KVXEntityType;
constexpr const char* kAt = "2024-03-05T07:08:09.000Z";

TEST_F(SyncServicesTest, FirstListOnlyStoresAndAnEmptyAnswerKeepsIt) {
  sync({});
  EXPECT_TRUE(cache.syncInfo().lstRecords.empty());
  sync({record(T::DEVICE, "d1", kAt), record(T::SCENARIO, "s1", kAt)});
  EXPECT_TRUE(fetches.empty());
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(baselineUuids(), (std::vector<std::string>{"d1", "s1"}));
  EXPECT_TRUE(cache.syncInfo().lastUpdate.has_value());
  sync({});
  EXPECT_EQ(baselineUuids(), (std::vector<std::string>{"d1", "s1"}));
  service->syncSinceLastUpdate();
  syncAnswers.back()(std::nullopt);  // a failed request
  EXPECT_EQ(baselineUuids(), (std::vector<std::string>{"d1", "s1"}));
  EXPECT_FALSE(service->syncRunning());
}

TEST_F(SyncServicesTest, NewAndChangedRecordsAreFetchedWithTheirCodes) {
  sync({record(T::DEVICE, "d1", "2024-03-05T07:08:09.000Z"), record(T::DEVICE, "d2", "2024-03-05T07:08:09.000Z"),
        record(T::DEVICE, "d3", "2024-03-05T07:08:09.000Z"), record(T::AUTOMATION, "a1", kAt),
        record(T::LINKING, "l1", "2024-03-05T07:08:09.000Z")});
  sync({record(T::DEVICE, "d1", "2024-03-05T07:08:11.000Z"),      // exactly 2.0 s later
        record(T::DEVICE, "d2", "2024-03-05T07:08:11.001Z"),      // just over
        record(T::DEVICE, "d3", "not a date"),                    // unreadable: unchanged
        record(T::DEVICE, "d4", kAt),                             // new
        record(T::AUTOMATION, "a1", "2024-03-05T08:00:00.000Z"),  // automations are not fetched
        record(T::AUTOMATION, "a2", kAt),
        record(T::LINKING, "l1", "2024-03-05T07:08:19.000Z"),  // linkings reload whole
        record(T::IRDATA, "i1", kAt)});
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[0].id, "entity-d2");
  EXPECT_EQ(fetches[0].code, E::EDU);
  EXPECT_EQ(fetches[1].id, "entity-d4");
  EXPECT_EQ(fetches[1].code, E::EDC);
  EXPECT_EQ(steps, (std::vector<std::string>{"sync request", "sync request", "reload linkings"}));
  EXPECT_TRUE(service->syncRunning()) << "a run ends when its fetches have answered";
  answer(0, FetchVerdict::found);
  answer(1, FetchVerdict::found);
  EXPECT_FALSE(service->syncRunning());
  EXPECT_EQ(applied.size(), 2u);
  EXPECT_EQ(baselineUuids(), (std::vector<std::string>{"d1", "d2", "d3", "d4", "a1", "a2", "l1", "i1"}));
}

// However many linkings a run finds changed, new or cached without a record,
// their list is reloaded once.
TEST_F(SyncServicesTest, LinkingsReloadOncePerRun) {
  sync({record(T::LINKING, "l1", kAt), record(T::LINKING, "l2", kAt)});
  sync({record(T::LINKING, "l1", "2024-03-05T09:00:00.000Z"), record(T::LINKING, "l2", "2024-03-05T09:00:00.000Z"),
        record(T::LINKING, "l3", kAt)});
  EXPECT_EQ(steps, (std::vector<std::string>{"sync request", "sync request", "reload linkings"}));
}

TEST_F(SyncServicesTest, VanishedRecordsAreRemovedOnlyWhenConfirmedGone) {
  // A cloud that answers only recent records must not empty the cache.
  sync({record(T::DEVICE, "d1", kAt), record(T::GROUP, "g1", kAt), record(T::LOCATION, "h1", kAt),
        record(T::SCENARIO, "s1", kAt), record(T::SMART_SCHEDULE, "c1", kAt), record(T::AUTOMATION, "a1", kAt),
        record(T::LINKING, "l1", kAt), record(T::SMART, "m1", kAt)});
  sync({record(T::DEVICE, "d9", kAt)});
  // d9 is new; seven vanished kinds are checked; smarts are not followed.
  // A few fetches run at a time, the others start as they answer.
  ASSERT_EQ(fetches.size(), dizodi::detail::kMaxSyncFetchesInFlight);
  answer(0, FetchVerdict::found);
  answer(1, FetchVerdict::found);      // d1 still exists: applied, kept in the cache
  answer(2, FetchVerdict::gone);       // g1 gone
  answer(3, FetchVerdict::unchanged);  // h1 unknown: kept back in the baseline
  ASSERT_EQ(fetches.size(), 8u);
  EXPECT_EQ(fetches[0].id, "entity-d9");
  const std::vector<std::pair<SyncKind, E>> checks = {
      {SyncKind::device, E::EDU},    {SyncKind::group, E::EGU},     {SyncKind::location, E::ELU},
      {SyncKind::scenario, E::ESU},  {SyncKind::schedule, E::ESCU}, {SyncKind::automation, E::EAU},
      {SyncKind::linking, E::ELIEU},
  };
  for (std::size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ(fetches[i + 1].kind, checks[i].first) << i;
    EXPECT_EQ(fetches[i + 1].code, checks[i].second) << i;
  }
  for (std::size_t i = 4; i < fetches.size(); ++i) answer(i, FetchVerdict::gone);
  EXPECT_EQ(removed, (std::vector<std::pair<SyncKind, std::string>>{{SyncKind::group, "g1"},
                                                                    {SyncKind::scenario, "s1"},
                                                                    {SyncKind::schedule, "c1"},
                                                                    {SyncKind::automation, "a1"},
                                                                    {SyncKind::linking, "l1"}}));
  EXPECT_EQ(baselineUuids(), (std::vector<std::string>{"d9", "h1"}));
}

// Cached entities that neither list names are checked by their uuid once
// both passes ran, on a run that compares, and only for the kinds the
// vanished pass follows; linkings reload their list once.
TEST_F(SyncServicesTest, CachedEntitiesNoRecordNamesAreCheckedByUuid) {
  for (const auto kind : {SyncKind::device, SyncKind::group, SyncKind::location, SyncKind::scenario,
                          SyncKind::automation, SyncKind::schedule, SyncKind::linking, SyncKind::smart}) {
    cached[kind] = {"x"};
  }
  cached[SyncKind::device] = {"d1", "d2", "x"};
  cached[SyncKind::linking] = {"x", "y"};
  sync({record(T::DEVICE, "d1", kAt)});
  EXPECT_TRUE(fetches.empty()) << "the first list only becomes the baseline";
  sync({record(T::DEVICE, "d2", kAt)});  // d1 vanished, d2 is new
  ASSERT_EQ(fetches.size(), dizodi::detail::kMaxSyncFetchesInFlight) << "through the bounded fetch queue";
  for (std::size_t i = 0; i < fetches.size(); ++i) {
    answer(i, fetches[i].id == "x" ? FetchVerdict::gone : FetchVerdict::unchanged);
  }
  std::vector<std::tuple<SyncKind, std::string, E>> asked;
  for (const auto& f : fetches) asked.emplace_back(f.kind, f.id, f.code);
  EXPECT_EQ(asked, (std::vector<std::tuple<SyncKind, std::string, E>>{
                       {SyncKind::device, "entity-d2", E::EDC},
                       {SyncKind::device, "entity-d1", E::EDU},
                       {SyncKind::device, "x", E::EDU},
                       {SyncKind::group, "x", E::EGU},
                       {SyncKind::location, "x", E::ELU},
                       {SyncKind::scenario, "x", E::ESU},
                       {SyncKind::schedule, "x", E::ESCU},
                       {SyncKind::automation, "x", E::EAU},
                   }));
  EXPECT_EQ(steps, (std::vector<std::string>{"sync request", "sync request", "reload linkings"}));
  EXPECT_FALSE(service->syncRunning()) << "the run ended once every fetch answered";
  EXPECT_EQ(removed, (std::vector<std::pair<SyncKind, std::string>>{{SyncKind::device, "x"},
                                                                    {SyncKind::group, "x"},
                                                                    {SyncKind::location, "x"},
                                                                    {SyncKind::scenario, "x"},
                                                                    {SyncKind::schedule, "x"},
                                                                    {SyncKind::automation, "x"}}));
  EXPECT_EQ(baselineUuids(), (std::vector<std::string>{"d1"})) << "the unlisted entities stay out of it";

  // One that still exists is left as it is.
  cached.clear();
  cached[SyncKind::scenario] = {"s1"};
  fetches.clear();
  sync({record(T::DEVICE, "d1", kAt)});
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].id, "s1");
  answer(0, FetchVerdict::found);
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(removed.size(), 6u);
}

// A run checks at most kMaxUnlistedChecksPerRun unlisted entities, those
// never checked first, then those whose check had no answer; one the cloud
// had is checked again only after an event names it, ours too.
TEST_F(SyncServicesTest, UnlistedEntitiesAreCheckedABoundedNumberPerRunUntilFound) {
  using dizodi::detail::kMaxUnlistedChecksPerRun;
  service->startSyncListener();
  std::vector<std::string> uuids;
  for (std::size_t i = 0; i < 2 * kMaxUnlistedChecksPerRun + 1; ++i) uuids.push_back("u" + std::to_string(i));
  cached[SyncKind::device] = uuids;
  cached[SyncKind::device].push_back("d1");
  sync({record(T::DEVICE, "d1", kAt)});
  // Runs the next sync and answers its checks: "u3" has no answer the first
  // time; returns the ids checked, in order.
  bool u3Failed = false;
  auto run = [&] {
    const std::size_t from = fetches.size();
    sync({record(T::DEVICE, "d1", kAt)});
    std::vector<std::string> ids;
    for (std::size_t i = from; i < fetches.size(); ++i) {
      ids.push_back(fetches[i].id);
      const bool fail = fetches[i].id == "u3" && !std::exchange(u3Failed, true);
      answer(i, fail ? FetchVerdict::unchanged : FetchVerdict::found);
    }
    EXPECT_FALSE(service->syncRunning());
    return ids;
  };
  auto slice = [&](std::size_t from, std::size_t to) {
    return std::vector<std::string>(uuids.begin() + static_cast<std::ptrdiff_t>(from),
                                    uuids.begin() + static_cast<std::ptrdiff_t>(to));
  };
  EXPECT_EQ(run(), slice(0, kMaxUnlistedChecksPerRun));
  EXPECT_EQ(run(), slice(kMaxUnlistedChecksPerRun, 2 * kMaxUnlistedChecksPerRun));
  EXPECT_EQ(run(), (std::vector<std::string>{uuids.back(), "u3"})) << "one left, then the one with no answer";
  EXPECT_TRUE(run().empty()) << "every one was found";
  EXPECT_TRUE(applied.empty()) << "a check stores nothing";

  receive(event("EDU", "u5", kOwnId));  // our own change: no fetch
  receive(event("EDD", "u7"));          // another's: fetched now
  ASSERT_EQ(fetches.back().id, "u7");
  answer(fetches.size() - 1, FetchVerdict::found);
  EXPECT_EQ(run(), (std::vector<std::string>{"u5", "u7"}));
  EXPECT_TRUE(run().empty());

  // An entity no longer cached is forgotten: cached again, it is checked again.
  cached[SyncKind::device] = {"d1"};
  EXPECT_TRUE(run().empty());
  cached[SyncKind::device] = {"d1", "u0"};
  EXPECT_EQ(run(), std::vector<std::string>{"u0"});
}

// Checks of unlisted entities wait behind change events; an event for an
// entity whose check waits takes the event's turn, and its answer applies.
TEST_F(SyncServicesTest, ChecksOfUnlistedEntitiesWaitBehindChangeEvents) {
  using dizodi::detail::kMaxSyncFetchesInFlight;
  service->startSyncListener();
  for (std::size_t i = 0; i < kMaxSyncFetchesInFlight + 2; ++i) {
    cached[SyncKind::scenario].push_back("s" + std::to_string(i));
  }
  sync({record(T::DEVICE, "d1", kAt)});
  sync({record(T::DEVICE, "d1", kAt)});
  ASSERT_EQ(fetches.size(), kMaxSyncFetchesInFlight);
  receive(event("EDU", "d2"));
  receive(event("ESU", "s5"));  // its check waits last
  answer(0, FetchVerdict::found);
  answer(1, FetchVerdict::found);
  answer(2, FetchVerdict::found);
  ASSERT_EQ(fetches.size(), kMaxSyncFetchesInFlight + 3);
  EXPECT_EQ(fetches[4].id, "d2");
  EXPECT_EQ(fetches[5].id, "s5");
  EXPECT_EQ(fetches[6].id, "s4");
  answer(5, FetchVerdict::found);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].id, "s5");
}

TEST_F(SyncServicesTest, AFailedFetchIsTriedAgainNextRun) {
  sync({record(T::DEVICE, "d1", kAt)});
  sync({record(T::DEVICE, "d1", "2024-03-05T07:09:00.000Z"), record(T::DEVICE, "d2", kAt)});
  ASSERT_EQ(fetches.size(), 2u);
  answer(0, FetchVerdict::unchanged);
  answer(1, FetchVerdict::unchanged);
  // The old d1 record stays and the new d2 is left out.
  ASSERT_EQ(baselineUuids(), (std::vector<std::string>{"d1"}));
  EXPECT_EQ(cache.syncInfo().lstRecords[0].updatedAt, kAt);
  sync({record(T::DEVICE, "d1", "2024-03-05T07:09:00.000Z"), record(T::DEVICE, "d2", kAt)});
  ASSERT_EQ(fetches.size(), 4u);
  EXPECT_EQ(fetches[2].code, E::EDU);
  EXPECT_EQ(fetches[3].code, E::EDC);
}

TEST_F(SyncServicesTest, OverlappingRunsCollapseIntoOneMore) {
  sync({record(T::DEVICE, "d1", kAt)});
  service->syncSinceLastUpdate();
  service->syncSinceLastUpdate();
  service->syncSinceLastUpdate();
  ASSERT_EQ(syncAnswers.size(), 1u);
  auto first = std::move(syncAnswers.back());
  syncAnswers.clear();
  first(Records{record(T::DEVICE, "d1", kAt), record(T::DEVICE, "d2", kAt)});
  EXPECT_TRUE(syncAnswers.empty()) << "the next run waits for the fetch";
  answer(0, FetchVerdict::found);
  ASSERT_EQ(syncAnswers.size(), 1u) << "one more run for the three requests";
  syncAnswers.back()(Records{record(T::DEVICE, "d1", kAt), record(T::DEVICE, "d2", kAt)});
  EXPECT_EQ(fetches.size(), 1u) << "the second run compares with the first's baseline";
  EXPECT_FALSE(service->syncRunning());
}

// Change events that find kMaxSyncFetchesWaiting fetches waiting that events
// alone asked for make way for one sync run: those fetches are dropped, those
// a run waits for stay (and do not count), and an event after the flood waits
// behind a bounded queue.
TEST_F(SyncServicesTest, EventsPastTheWaitingLimitMakeWayForOneSyncRun) {
  using dizodi::detail::kMaxSyncFetchesInFlight;
  using dizodi::detail::kMaxSyncFetchesWaiting;
  service->startSyncListener();
  sync({record(T::DEVICE, "d1", kAt)});
  for (std::size_t i = 0; i < kMaxSyncFetchesInFlight; ++i) receive(event("EDC", "busy" + std::to_string(i)));
  // A run under way with a new record to fetch: its fetch waits too.
  service->syncSinceLastUpdate();
  syncAnswers.back()(Records{record(T::DEVICE, "d1", kAt), record(T::DEVICE, "r1", kAt)});
  syncAnswers.clear();
  for (std::size_t i = 1; i <= kMaxSyncFetchesWaiting; ++i) receive(event("EDC", "n" + std::to_string(i)));
  EXPECT_EQ(service->fetchesWaiting(), kMaxSyncFetchesWaiting + 1) << "at the limit: every event waits";
  receive(event("EDU", "n1"));
  EXPECT_EQ(service->fetchesWaiting(), kMaxSyncFetchesWaiting + 1) << "an entity already waiting joins its fetch";
  EXPECT_TRUE(steps.size() == 2 && syncAnswers.empty());
  receive(event("EDC", "past"));
  EXPECT_EQ(service->fetchesWaiting(), 1u) << "the run's fetch stays";

  // A flood: the queue stays bounded and asks for no more than one run.
  constexpr int kFlood = 20000;
  for (int i = 0; i < kFlood; ++i) receive(event("EDC", "f" + std::to_string(i)));
  ASSERT_LE(service->fetchesWaiting(), kMaxSyncFetchesWaiting) << "room for the next event";
  receive(event("EDU", "d1"));  // the genuine change
  // Answer in order until d1 is fetched: a bounded queue is ahead of it.
  std::size_t before = 0;
  for (std::size_t i = 0; i < fetches.size() && fetches[i].id != "d1"; ++i, ++before) answer(i, FetchVerdict::gone);
  ASSERT_LT(before, fetches.size()) << "d1 was fetched";
  EXPECT_LE(before, kMaxSyncFetchesInFlight + kMaxSyncFetchesWaiting + 1);
  EXPECT_TRUE(std::any_of(fetches.begin(), fetches.end(), [](const Fetch& f) { return f.id == "entity-r1"; }));
  for (std::size_t i = 0; i < fetches.size(); ++i) {
    if (fetches[i].done) answer(i, FetchVerdict::found);
  }
  ASSERT_TRUE(std::any_of(applied.begin(), applied.end(), [](const Fetch& f) { return f.id == "d1"; }));
  EXPECT_EQ(steps, (std::vector<std::string>{"sync request", "sync request", "sync request"}))
      << "the overflows wait for the run under way, then ask for one more";
  std::printf("events: %d; fetches started: %zu\n", kFlood + 70, fetches.size());
  EXPECT_LE(fetches.size(), 2 * (kMaxSyncFetchesInFlight + kMaxSyncFetchesWaiting) + 2);
}

// A fetch an event asked for that a run then joined is the run's too: the
// flood of events after it drops only the fetches events alone asked for, and
// the run ends once that fetch answers (the run the flood asked for follows).
// The run joins through a new record, or through the check of a cached
// entity no record names.
TEST_F(SyncServicesTest, AnEventsFetchThatARunJoinedOutlastsAFloodOfEvents) {
  using dizodi::detail::kMaxSyncFetchesInFlight;
  using dizodi::detail::kMaxSyncFetchesWaiting;
  struct Case {
    const char* name;
    std::string id;  // what the event and the run both fetch
    Records records;
    std::vector<std::string> cachedDevices;
  } cases[] = {
      {"a new record", "entity-r1", {record(T::DEVICE, "d1", kAt), record(T::DEVICE, "r1", kAt)}, {}},
      {"an unlisted check", "u1", {record(T::DEVICE, "d1", kAt)}, {"u1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeService();
    service->startSyncListener();
    fetches.clear();
    syncAnswers.clear();
    cached[SyncKind::device] = c.cachedDevices;
    cache.setSyncInfo({std::nullopt, {record(T::DEVICE, "d1", kAt)}});
    for (std::size_t i = 0; i < kMaxSyncFetchesInFlight; ++i) receive(event("EDC", "busy" + std::to_string(i)));
    receive(event("EDU", c.id));  // waits, asked for by the event alone
    service->syncSinceLastUpdate();
    syncAnswers.back()(c.records);
    syncAnswers.clear();
    ASSERT_EQ(service->fetchesWaiting(), 1u) << "the run joined the event's fetch";
    for (std::size_t i = 0; i < 3 * kMaxSyncFetchesWaiting; ++i) receive(event("EDC", "f" + std::to_string(i)));
    // Every fetch answered in turn, those it starts too.
    for (std::size_t i = 0; i < fetches.size(); ++i) answer(i, FetchVerdict::found);
    EXPECT_EQ(std::count_if(fetches.begin(), fetches.end(), [&](const Fetch& f) { return f.id == c.id; }), 1);
    EXPECT_EQ(syncAnswers.size(), 1u) << "the run ended, and the one the flood asked for began";
  }
}

// A change event costs the fetch queue the same work whatever number of
// fetches a sync run has waiting: the events' own fetches are counted and
// dropped on their own.
TEST_F(SyncServicesTest, AnEventCostsTheSameWhateverARunHasWaiting) {
  using dizodi::detail::kMaxSyncFetchesWaiting;
  constexpr std::size_t kEvents = 1000;
  sync({record(T::DEVICE, "d1", kAt)});
  std::vector<std::size_t> visits;
  for (std::size_t runFetches : {std::size_t{8}, std::size_t{5000}}) {
    SCOPED_TRACE(runFetches);
    makeService();
    service->startSyncListener();
    Records records{record(T::DEVICE, "d1", kAt)};
    for (std::size_t i = 0; i < runFetches; ++i) records.push_back(record(T::DEVICE, "r" + std::to_string(i), kAt));
    service->syncSinceLastUpdate();
    syncAnswers.back()(records);
    syncAnswers.clear();
    ASSERT_EQ(service->fetchesWaiting(), runFetches - dizodi::detail::kMaxSyncFetchesInFlight);
    const auto before = service->fetchQueueVisits();
    for (std::size_t i = 0; i < kEvents; ++i) receive(event("EDC", "e" + std::to_string(i)));
    visits.push_back(service->fetchQueueVisits() - before);
    EXPECT_LE(visits.back(), 2 * kEvents) << "a few entries an event";
    const auto runWaiting = runFetches - dizodi::detail::kMaxSyncFetchesInFlight;
    EXPECT_GE(service->fetchesWaiting(), runWaiting) << "the run's fetches stay";
    EXPECT_LE(service->fetchesWaiting(), runWaiting + kMaxSyncFetchesWaiting);
  }
  EXPECT_EQ(visits[0], visits[1]);
}

TEST_F(SyncServicesTest, TwoRecordsWithOneUuidConsumeTheStoredOneOnce) {
  sync({record(T::SCENARIO, "s1", kAt)});
  sync({record(T::SCENARIO, "s1", kAt), record(T::SCENARIO, "s1", kAt)});
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].code, E::ESC);
}

}  // namespace
