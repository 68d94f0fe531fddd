// The sync service with its own ports, against the loopback cloud: what a
// detail route's answer makes of a change event, and the id as one path
// segment.
#include "dizodi/services/sync/internal/sync_ports.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/clock.h"
#include "dizodi/platform/mqtt/mqtt_client.h"
#include "dizodi/cache/data_manager.h"

#include "support/cache_records.h"
#include "support/heap_usage.h"
#include "support/log_capture.h"
#include "support/notification_log.h"
#include "support/rest_fixture.h"

namespace {

using dizodi::detail::FetchVerdict;
using dizodi::test::Reply;

template <class R>
const R& recordOf(const R& record) {
  return record;
}
template <class R>
const R& recordOf(const std::shared_ptr<R>& record) {
  return *record;
}

TEST(DetailVerdict, TellsAMissingEntityFromAFailedRequest) {
  using dizodi::platform::HttpError;
  using dizodi::platform::HttpResponse;
  using dizodi::platform::HttpResult;
  auto answer = [](long status, std::optional<std::string> body) {
    return HttpResult(HttpResponse{status, std::move(body)});
  };
  const HttpResult transport = HttpError{};
  const struct {
    HttpResult result;
    FetchVerdict verdict;
  } cases[] = {
      {transport, FetchVerdict::unchanged},         {answer(200, "{}"), FetchVerdict::found},
      {answer(404, ""), FetchVerdict::gone},        {answer(410, std::nullopt), FetchVerdict::gone},
      {answer(400, ""), FetchVerdict::unchanged},   {answer(400, "not json"), FetchVerdict::unchanged},
      {answer(401, "{}"), FetchVerdict::unchanged}, {answer(403, "{}"), FetchVerdict::unchanged},
      {answer(500, "{}"), FetchVerdict::unchanged}, {answer(503, "{}"), FetchVerdict::unchanged},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dizodi::detail::detailVerdict(c.result), c.verdict) << (c.result.ok() ? c.result->statusCode : -1);
  }
}

// A 400 error body is the cloud's general error shape: only its not-found
// codes say the entity is gone; refusals and bodies without a code keep it.
TEST(DetailVerdict, ABadRequestIsGoneOnlyWhenItsBodySaysNotFound) {
  using dizodi::platform::HttpResponse;
  using dizodi::platform::HttpResult;
  const struct {
    const char* body;
    FetchVerdict verdict;
  } cases[] = {
      {R"({"message":"Unauthorized","statusCode":401})", FetchVerdict::unchanged},
      {R"({"message":"Forbidden","statusCode":403})", FetchVerdict::unchanged},
      {R"({"message":"Token expired","errorCode":401,"statusCode":400})", FetchVerdict::unchanged},
      {R"({"message":"not found"})", FetchVerdict::unchanged},
      {R"({"message":"Bad request","errorCode":0})", FetchVerdict::unchanged},
      {R"({"message":"Resting","errorCode":1202})", FetchVerdict::unchanged},
      {R"({"errorCode":"-300"})", FetchVerdict::unchanged},  // not the error body
      {R"({"message":"Not found","statusCode":404})", FetchVerdict::gone},
      {R"({"errorCode":404})", FetchVerdict::gone},
      {R"({"errorCode":410,"statusCode":400})", FetchVerdict::gone},
      {R"({"message":"Device not found","errorCode":-300})", FetchVerdict::gone},
      {R"({"message":"Location not found or deleted","errorCode":-301})", FetchVerdict::gone},
      {R"({"errorCode":-302})", FetchVerdict::gone},
      {R"({"message":"Smart not found","statusCode":-400})", FetchVerdict::gone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dizodi::detail::detailVerdict(HttpResult(HttpResponse{400, std::string(c.body)})), c.verdict) << c.body;
  }
}

class SyncPortsTest : public dizodi::test::RestTest {
 protected:
  SyncPortsTest() {
    KVXDevice lamp;
    lamp.uuid = "d1";
    lamp.label = "Lamp";
    cache().setAllDevices({lamp});
    service = KVXSyncServices::make(facade.serviceContext(), [this] { return facade.linking(); });
  }

  void event(const std::string& code, const std::string& id) {
    const std::string text = R"({"event":")" + code + R"(","id":")" + id + R"(","fromid":"other"})";
    service->handleSyncEvent(dizodi::platform::MqttMessage{"t", {text.begin(), text.end()}, 0, false});
  }

  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& d : cache().allDevices()) out.push_back(d.label.value_or("-"));
    return out;
  }

  dizodi::test::LogCapture log;
  std::shared_ptr<KVXSyncServices> service;
};

TEST_F(SyncPortsTest, ADeleteEventRemovesOnlyWhatTheCloudSaysIsGone) {
  const std::string path = "/partner/device/get/d1";
  cloud.reply("GET", path, {Reply{500, "{}"}, Reply{200, R"({"uuid":"d1","label":"Lamp 2"})"}, Reply{404, "{}"}});
  event("EDD", "d1");
  ASSERT_TRUE(runUntil([&] { return log.contains("no answer to act on for EDU (id of 2 bytes)"); }));
  EXPECT_EQ(labels(), std::vector<std::string>{"Lamp"}) << "a failed request changes nothing";
  event("EDD", "d1");
  ASSERT_TRUE(runUntil([&] { return labels() == std::vector<std::string>{"Lamp 2"}; }))
      << "a returned device is applied as updated";
  event("EDD", "d1");
  ASSERT_TRUE(runUntil([&] { return labels().empty(); }));
}

// Open descriptors of the process (the loopback cloud's sockets included).
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The change records of the fixture's lamp and of `uuids` (all devices), as
// the cloud lists them at `at`.
nlohmann::json deviceRecords(const std::vector<std::string>& uuids, const std::string& at) {
  nlohmann::json records = nlohmann::json::array();
  for (const auto& uuid : uuids)
    records.push_back({{"entity", 1}, {"entityId", uuid}, {"uuid", uuid}, {"updatedAt", at}});
  return records;
}

constexpr const char* kRecordsAt = "2024-03-05T07:08:09.000Z";

// A flood of change events against a cloud that holds its answers: few
// fetches and descriptors at a time, one entity's repeated events collapse,
// the events past the waiting limit make way for a sync run, and every
// entity ends as the cloud last said.
TEST_F(SyncPortsTest, AFloodOfEventsKeepsFetchesAndDescriptorsBounded) {
  constexpr int kDistinct = 3000;
  constexpr int kRepeated = 500;
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int inServer = 0;
    int most = 0;
    std::string lampLabel = "Lamp 1";
  };
  auto hold = std::make_shared<Hold>();
  auto held = [hold](std::string uuid, std::string label) {
    return [hold, uuid, label](const dizodi::test::RecordedRequest&) {
      std::unique_lock lock(hold->mutex);
      hold->most = std::max(hold->most, ++hold->inServer);
      hold->changed.notify_all();
      hold->changed.wait_for(lock, std::chrono::seconds(60), [&] { return hold->open; });
      --hold->inServer;
      const std::string answer = label.empty() ? hold->lampLabel : label;
      return Reply{200, nlohmann::json{{"uuid", uuid}, {"label", answer}}.dump()};
    };
  };
  for (int i = 0; i < kDistinct; ++i) {
    const std::string id = "n" + std::to_string(i);
    cloud.handle("GET", "/partner/device/get/" + id, held(id, "N" + std::to_string(i)));
  }
  cloud.handle("GET", "/partner/device/get/d1", held("d1", ""));
  std::vector<std::string> listed{"d1"};
  for (int i = 0; i < kDistinct; ++i) listed.push_back("n" + std::to_string(i));
  cache().setSyncInfo({dizodi::wallNow(),
                       *dizodi::json::tryDecode<std::vector<KVXSyncEntityRecord>>(deviceRecords({"d1"}, kRecordsAt))});
  cloud.reply("GET", "/partner/syncinfo/get", Reply{200, deviceRecords(listed, kRecordsAt).dump()});

  const std::size_t before = openDescriptors();
  std::size_t most = before;
  auto sample = [&] {
    most = std::max(most, openDescriptors());
    return false;
  };
  event("EDU", "d1");  // its fetch is under way while the repeats arrive
  for (int i = 0, repeats = 1; i < kDistinct; ++i) {
    event("EDC", "n" + std::to_string(i));
    if (i % 6 == 0 && repeats < kRepeated) {
      event("EDU", "d1");
      ++repeats;
    }
  }
  queue->runReady();  // the requests are sent
  {
    std::unique_lock lock(hold->mutex);
    ASSERT_TRUE(hold->changed.wait_for(lock, std::chrono::seconds(60), [&] {
      return hold->inServer >= static_cast<int>(dizodi::detail::kMaxSyncFetchesInFlight);
    }));
  }
  sample();
  {
    std::lock_guard lock(hold->mutex);
    hold->lampLabel = "Lamp 2";  // changed after the first fetch of d1 was sent
    hold->open = true;
  }
  hold->changed.notify_all();
  auto allRight = [&] {
    sample();
    const auto devices = cache().allDevices();
    if (devices.size() != kDistinct + 1) return false;
    for (const auto& d : devices) {
      const std::string want = d.uuid == "d1" ? "Lamp 2" : "N" + d.uuid->substr(1);
      if (d.label != want) return false;
    }
    return true;
  };
  EXPECT_TRUE(queue->runUntil(allRight, std::chrono::seconds(120)));
  EXPECT_TRUE(runUntil([&] { return sample() || !service->syncRunning(); }));
  std::printf("descriptors before: %zu; most during the flood: %zu (%+lld)\n", before, most,
              static_cast<long long>(most) - static_cast<long long>(before));
  EXPECT_LE(hold->most, static_cast<int>(dizodi::detail::kMaxSyncFetchesInFlight));
  // Each fetch holds a socket at each end, and curl keeps a few for reuse.
  EXPECT_LE(most, before + 4 * dizodi::detail::kMaxSyncFetchesInFlight);
  cloudSettled();
  EXPECT_LE(cloud.requestsTo("/partner/device/get/d1").size(), 2u) << "the repeats collapsed into one more fetch";
  // The run fetches each new entity once; events fetched a bounded few before it.
  EXPECT_LE(cloud.requestsTo("/partner/syncinfo/get").size(), 2u) << "the run under way, and one more";
  EXPECT_LE(cloud.requestCount(),
            kDistinct + 4u + dizodi::detail::kMaxSyncFetchesInFlight + dizodi::detail::kMaxSyncFetchesWaiting);
}

// 100,000 change events for entities that do not exist, then a real change:
// what waits stays bounded (heap and entries), and the real change is
// applied after a bounded number of requests; one sync run stands for the
// events that found no room.
TEST_F(SyncPortsTest, AFloodOfUnknownIdsLeavesTheBacklogBoundedAndARealChangePrompt) {
  constexpr int kFlood = 100000;
  cache().setSyncInfo({dizodi::wallNow(),
                       *dizodi::json::tryDecode<std::vector<KVXSyncEntityRecord>>(deviceRecords({"d1"}, kRecordsAt))});
  cloud.reply("GET", "/partner/syncinfo/get", Reply{200, deviceRecords({"d1"}, kRecordsAt).dump()});
  cloud.reply("GET", "/partner/device/get/d1", Reply{200, R"({"uuid":"d1","label":"Lamp 2"})"});
  const std::size_t heapBefore = dizodi::test::heapInUse();
  std::size_t most = 0;
  for (int i = 0; i < kFlood; ++i) {
    event("EDC", "flood-" + std::to_string(i));
    most = std::max(most, service->fetchesWaiting());
  }
  const std::size_t heapAfter = dizodi::test::heapInUse();
  event("EDU", "d1");
  ASSERT_TRUE(runUntil([&] { return labels() == std::vector<std::string>{"Lamp 2"}; }));
  const std::size_t untilApplied = cloud.requestCount();
  ASSERT_TRUE(runUntil([&] { return service->fetchesInFlight() == 0 && !service->syncRunning(); }));
  cloudSettled();
  std::printf("%d events: most waiting %zu; heap %+lld bytes; requests until the real change %zu, in all %zu\n", kFlood,
              most, static_cast<long long>(heapAfter) - static_cast<long long>(heapBefore), untilApplied,
              cloud.requestCount());
  EXPECT_LE(most, dizodi::detail::kMaxSyncFetchesWaiting);
  EXPECT_LE(untilApplied, dizodi::detail::kMaxSyncFetchesInFlight + dizodi::detail::kMaxSyncFetchesWaiting + 3);
  EXPECT_LE(cloud.requestsTo("/partner/syncinfo/get").size(), 2u);
  EXPECT_LT(heapAfter, heapBefore + 4 * 1024 * 1024);
}

// A detail answer is applied only when it is the entity asked for.
TEST_F(SyncPortsTest, AnAnswerForAnotherEntityChangesNothing) {
  KVXDevice other;
  other.uuid = "d2";
  other.label = "Other";
  cache().setAllDevices({cache().allDevices()[0], other});
  const char* answers[] = {
      R"({"uuid":"d2","label":"Taken over"})",
      R"({"label":"No uuid"})",
      R"({"success":false})",
      "{}",
  };
  for (const char* body : answers) {
    SCOPED_TRACE(body);
    log.clear();
    cloud.reply("GET", "/partner/device/get/d1", Reply{200, body});
    event("EDU", "d1");
    ASSERT_TRUE(runUntil([&] { return log.contains("no answer to act on for EDU (id of 2 bytes)"); }));
    EXPECT_EQ(labels(), (std::vector<std::string>{"Lamp", "Other"}));
  }
}

TEST_F(SyncPortsTest, AnIdIsOnePathSegment) {
  cloud.reply("GET", "/partner/device/get/a%2Fb", Reply{200, R"({"uuid":"a/b","label":"New"})"});
  event("EDC", "a/b");
  ASSERT_TRUE(runUntil([&] { return labels().size() == 2; }));
  EXPECT_EQ(labels().back(), "New");
}

TEST_F(SyncPortsTest, EachChangeCodeFetchesItsKindsDetailRoute) {
  const std::pair<const char*, const char*> cases[] = {
      {"EDU", "/partner/device/get/x1"},         {"EGU", "/partner/group/get/x1"},
      {"ELU", "/partner/location/get/x1"},       {"ESU", "/partner/scenario/get/x1"},
      {"EAU", "/partner/automation/get/x1"},     {"ESCU", "/partner/schedule/get/x1"},
      {"EMGU", "/partner/groupmember/get/x1"},   {"EMGD", "/partner/groupmember/get/x1"},
      {"ESMU", "/partner/smart/get/x1"},         {"ESMCU", "/partner/smartcmd/get/x1"},
      {"ESTEU", "/partner/smarttrigger/get/x1"}, {"ELIEU", "/partner/linking/get/x1"},
  };
  for (const auto& [code, path] : cases) {
    SCOPED_TRACE(code);
    cloud.clearRequests();
    event(code, "x1");
    ASSERT_TRUE(runUntil([&] { return cloud.requestCount() == 1; }));
    EXPECT_EQ(cloud.lastRequest().path, path);
  }
}

// A cached entity that neither the stored nor the received change records
// name (the app deleted it and the answer was lost, and the cloud's event
// was our own) is checked by its detail route at the next sync: removed,
// with its list's notification, only when the cloud says it is gone, and
// otherwise left as it is.
TEST_F(SyncPortsTest, ACachedEntityNoRecordNamesLeavesOnlyWhenTheCloudSaysItIsGone) {
  using dizodi::test::NotificationLog;
  // The fixture's lamp and an entity named "listed" of each kind, in both lists.
  nlohmann::json records = nlohmann::json::array();
  for (const auto& [entity, uuid] : {std::pair{1, "d1"}, {4, "listed"}, {2, "listed"}}) {
    records.push_back(
        {{"entity", entity}, {"entityId", uuid}, {"uuid", uuid}, {"updatedAt", "2024-03-05T07:08:09.000Z"}});
  }
  struct Kind {
    const char* name;
    const char* path;
    KVXNotificationEvent event;
    std::function<void(std::vector<std::string>)> put;   // caches entities with these uuids, of version "Old"
    std::function<std::vector<std::string>()> versions;  // "<uuid>=<version>" in list order
  };
  const auto versions = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& r : list) {
      const auto& record = recordOf(r);
      out.push_back(record.uuid.value_or("-") + "=" + record.updatedAt.value_or("-"));
    }
    return out;
  };
  const Kind kinds[] = {
      {"scenario", "/partner/scenario/get/", KVXNotificationEvent::LIST_SCENARIO_UPDATED,
       [&](std::vector<std::string> uuids) {
         std::vector<KVXScenario> list;
         for (auto& u : uuids) list.push_back(dizodi::test::placed<KVXScenario>(u, std::nullopt, "Old"));
         cache().setScenarioList(std::move(list));
       },
       [&] { return versions(cache().scenarioList()); }},
      {"group", "/partner/group/get/", KVXNotificationEvent::GROUP_UPDATED,
       [&](std::vector<std::string> uuids) {
         std::vector<std::shared_ptr<KVXGroup>> list;
         for (auto& u : uuids) list.push_back(dizodi::test::group(u, std::nullopt, "Old"));
         cache().setGroupList(std::move(list));
       },
       [&] { return versions(cache().groupList()); }},
  };
  const struct {
    Reply reply;
    std::vector<std::string> after;
    std::size_t notifications;
  } answers[] = {
      {Reply{404, "{}"}, {"listed=Old"}, 1},
      {Reply{200, R"({"uuid":"unlisted","updatedAt":"New"})"}, {"listed=Old", "unlisted=Old"}, 0},
      {Reply{503, "{}"}, {"listed=Old", "unlisted=Old"}, 0},
  };
  for (const auto& kind : kinds) {
    for (const auto& a : answers) {
      SCOPED_TRACE(std::string(kind.name) + " answered " + std::to_string(a.reply.status));
      kind.put({"listed", "unlisted"});
      // A service of its own: one remembers the unlisted entities the cloud had.
      service = KVXSyncServices::make(facade.serviceContext(), [this] { return facade.linking(); });
      cache().setSyncInfo({dizodi::wallNow(), *dizodi::json::tryDecode<std::vector<KVXSyncEntityRecord>>(records)});
      cloud.reply("GET", "/partner/syncinfo/get", Reply{200, records.dump()});
      cloud.reply("GET", std::string(kind.path) + "unlisted", a.reply);
      cloud.clearRequests();
      NotificationLog notes;
      service->syncSinceLastUpdate();
      ASSERT_TRUE(runUntil([&] { return !service->syncRunning(); }));
      EXPECT_EQ(kind.versions(), a.after);
      EXPECT_EQ(notes.count(kind.event), a.notifications);
      cloudSettled();
      EXPECT_EQ(cloud.requestsTo(std::string(kind.path) + "unlisted").size(), 1u);
      EXPECT_EQ(cloud.requestCount(), 2u) << "the records and the unlisted entity; nothing listed";
      EXPECT_EQ(labels(), std::vector<std::string>{"Lamp"});
    }
    kind.put({});
  }
}

TEST_F(SyncPortsTest, TheSyncRequestCarriesTheClockInMilliseconds) {
  struct PinnedClock {
    PinnedClock() {
      dizodi::setWallClock([] { return dizodi::SystemTime(std::chrono::milliseconds(1709622489123)); });
    }
    ~PinnedClock() { dizodi::setWallClock({}); }
  } pinned;
  cloud.reply("GET", "/partner/syncinfo/get", Reply{200, "[]"});
  service->syncSinceLastUpdate();
  ASSERT_TRUE(runUntil([&] { return cloud.requestCount() == 1; }));
  EXPECT_EQ(cloud.lastRequest().path, "/partner/syncinfo/get");
  EXPECT_EQ(cloud.lastRequest().queryItem("lastUpdatedAt"), "1709622489123");
}

}  // namespace
