// The smart service's cloud operations against the loopback cloud, on the
// test's own data cache.
#include "dizodi/services/smart/smart_services.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/cache/data_manager.h"

#include "support/notification_log.h"
#include "support/record_lists.h"
#include "support/rest_fixture.h"

namespace {

using dizodi::test::Outcome;
using dizodi::test::Reply;

// Gives each test a service built on the facade's context, so that its requests reach the loopback
// cloud and its results land in the cache the tests inspect.
class SmartServicesTest : public dizodi::test::RestTest {
 protected:
  ~SmartServicesTest() override { cache().clearUserData(); }

  // Shows each cached smart as "uuid/label", with "-" for an unset part. The list keeps the
  // cache's order, so comparing it pins the order as well as the content.
  std::vector<std::string> cachedSmarts() const {
    std::vector<std::string> out;
    for (const auto& s : cache().smartList()) out.push_back(s.uuid.value_or("-") + "/" + s.label.value_or("-"));
    return out;
  }
  // Writes "completion" into the same log that receives the notifications, so one comparison shows
  // which came first. The caller's outcome still receives the result. The closure uses the
  // fixture's log, so it must not outlive the test.
  dizodi::SmartCompletion noted(Outcome<KVXSmart>& out) {
    return [this, c = out.completion()](auto s, auto e) {
      notes.note("completion");
      c(std::move(s), std::move(e));
    };
  }

  std::shared_ptr<KVXSmartServices> service = std::make_shared<KVXSmartServices>(facade.serviceContext());
  dizodi::test::NotificationLog notes;
};

// A successful change must reach the cache and be announced before the caller hears of it, so that
// a completion reading the cache already finds the new state. A failed one must do neither.
TEST_F(SmartServicesTest, CreateAndRenameCacheBeforeTheCompletion) {
  cloud.reply("POST", "/partner/smart/add", Reply{200, R"({"uuid":"s1","label":"A"})"});
  Outcome<KVXSmart> added;
  service->addSmart("A", "L", KVXSmartType::scenario, KVXSmartSubType::scene{KVXSmartSceneType::GROUP}, noted(added));
  ASSERT_TRUE(runUntilCalled(added));
  // A scene of kind GROUP is expected on the wire as type 0 with subType 255.
  EXPECT_EQ(cloud.lastRequest().json(),
            (nlohmann::json{{"label", "A"}, {"locId", "L"}, {"type", 0}, {"subType", 255}}));
  // Taking the notes also empties the log, so each later check sees only what followed the
  // previous one.
  EXPECT_EQ(notes.take(), (std::vector<std::string>{"LIST_SMART_UPDATED", "completion"}));

  // The same uuid again replaces the cached smart.
  cloud.reply("POST", "/partner/smart/update", Reply{200, R"({"uuid":"s1","label":"B"})"});
  Outcome<KVXSmart> renamed;
  service->updateSmartTitle("s1", "B", noted(renamed));
  ASSERT_TRUE(runUntilCalled(renamed));
  EXPECT_EQ(notes.take(), (std::vector<std::string>{"LIST_SMART_UPDATED", "completion"}));
  EXPECT_EQ(cachedSmarts(), std::vector<std::string>{"s1/B"});

  cloud.reply("POST", "/partner/smart/update", Reply{500, "{}"});
  Outcome<KVXSmart> failed;
  service->updateSmartTitle("s1", "C", noted(failed));
  ASSERT_TRUE(runUntilCalled(failed));
  EXPECT_EQ(failed.message(), "Bad request");
  // The failure is reported to the caller, but no list change is announced, and the smart keeps
  // the label "B" from the last success.
  EXPECT_EQ(notes.take(), std::vector<std::string>{"completion"});
  EXPECT_EQ(cachedSmarts(), std::vector<std::string>{"s1/B"});
}

TEST_F(SmartServicesTest, AFetchedSmartListShowsTheSchedulesCommandsAndTriggersTheCacheHolds) {
  // The commands, triggers and schedules first, then the smarts fetched: each
  // new smart shows those of its own (a command or trigger only while its
  // device is cached), so does its home's, and no list of them is announced
  // as changed.
  cache().setLocationList({dizodi::test::bareHome("L")});
  KVXDevice light;
  light.uuid = "d1";
  cache().setAllDevices({light});
  // Commands name their smart by uuid. "c2" belongs to "s1" but targets a device that is not
  // cached, so it must stay out of the view.
  cache().setSmartCmdList({KVXSmartCmd::fromJson({{"uuid", "c1"}, {"smartId", "s1"}, {"targetId", "d1"}}),
                           KVXSmartCmd::fromJson({{"uuid", "c2"}, {"smartId", "s1"}, {"targetId", "gone"}}),
                           KVXSmartCmd::fromJson({{"uuid", "c3"}, {"smartId", "s2"}, {"targetId", "d1"}})});
  cache().setSmartTriggerList({KVXSmartTrigger::fromJson({{"uuid", "t1"}, {"smartId", "s2"}, {"devId", "d1"}})});
  auto schedule = KVXSchedule::fromJson({{"uuid", "h1"}});
  // A schedule is tied to its smart by the number smid and not by uuid: 7 matches "s1" in the
  // answer below, and no schedule carries the 8 of "s2".
  schedule.smid = 7;
  cache().setScheduleList({schedule});
  // Discards what the setup above announced, so the final check covers the fetch alone.
  notes.take();
  cloud.reply("GET", "/partner/smart/get",
              Reply{200, R"([{"uuid":"s1","smid":7,"locId":"L"},{"uuid":"s2","smid":8,"locId":"L"}])"});
  Outcome<std::vector<KVXSmart>> all;
  service->getAllSmart(all.completion());
  ASSERT_TRUE(runUntilCalled(all));
  // Flattens a smart into one line, in the order commands, triggers, schedules. An unset list
  // prints nothing, just like an empty one.
  const auto views = [](const KVXSmart& s) {
    std::string out;
    for (const auto& c : s.cmds.value_or(std::vector<KVXSmartCmd>{})) out += "cmd " + c.uuid.value_or("-") + " ";
    for (const auto& t : s.triggers.value_or(std::vector<KVXSmartTrigger>{}))
      out += "trig " + t.uuid.value_or("-") + " ";
    for (const auto& h : s.lstSchedule.value_or(std::vector<KVXSchedule>{}))
      out += "sched " + h.uuid.value_or("-") + " ";
    return s.uuid.value_or("-") + ": " + out;
  };
  // The same smarts are read twice, from the cache's own list and through their home, because both
  // views have to be filled.
  std::vector<std::string> cached, inHome;
  for (const auto& s : cache().smartList()) cached.push_back(views(s));
  for (const auto& s : cache().locationList()[0]->allSmartInLocation()) inHome.push_back(views(s));
  const std::vector<std::string> want{"s1: cmd c1 sched h1 ", "s2: cmd c3 trig t1 "};
  EXPECT_EQ(cached, want);
  EXPECT_EQ(inHome, want);
  EXPECT_EQ(notes.take(), std::vector<std::string>{});
}

// A failed fetch must not be mistaken for an empty list: what the cache held before stays in
// place.
TEST_F(SmartServicesTest, FailedListFetchesKeepTheCachedLists) {
  cloud.reply("GET", "/partner/smart/get", Reply{200, R"([{"uuid":"s1","label":"A"}])"});
  Outcome<std::vector<KVXSmart>> all;
  service->getAllSmart(all.completion());
  ASSERT_TRUE(runUntilCalled(all));
  EXPECT_EQ(cachedSmarts(), std::vector<std::string>{"s1/A"});

  cloud.reply("GET", "/partner/smart/get", Reply{502, "{}"});
  Outcome<std::vector<KVXSmart>> failed;
  service->getAllSmart(failed.completion());
  ASSERT_TRUE(runUntilCalled(failed));
  EXPECT_FALSE(failed.value);
  EXPECT_EQ(failed.message(), "Bad request");
  EXPECT_EQ(cachedSmarts(), std::vector<std::string>{"s1/A"});

  // The full refresh goes through every step whatever fails, posts nothing for
  // a failed list and completes once.
  cloud.reply("GET", "/partner/smartcmd/get", Reply{200, R"([{"uuid":"c1","smartId":"s1"}])"});
  cloud.reply("GET", "/partner/smarttrigger/get", Reply{500, "{}"});
  notes.take();
  int calls = 0;
  service->refreshSmartData([&] { ++calls; });
  ASSERT_TRUE(runUntil([&] { return calls > 0; }));
  EXPECT_EQ(cachedSmarts(), std::vector<std::string>{"s1/A"});
  // The command list was fetched and stored although the trigger fetch after it failed.
  EXPECT_EQ(cache().smartCmdList().size(), 1u);
  EXPECT_EQ(notes.count(KVXNotificationEvent::LIST_SMART_TRIGGER_UPDATED), 0u);
  std::vector<std::string> paths;
  for (const auto& r : cloud.requests()) paths.push_back(r.path);
  // The recorder still holds the earlier list fetches, so only the last three paths are compared.
  // They pin the order of the refresh: smarts, commands, triggers.
  EXPECT_EQ(std::vector<std::string>(paths.end() - 3, paths.end()),
            (std::vector<std::string>{"/partner/smart/get", "/partner/smartcmd/get", "/partner/smarttrigger/get"}));
  // Runs whatever is still queued, so that a second call of the completion would show up in the
  // count.
  queue->runReady();
  EXPECT_EQ(calls, 1);
}

TEST_F(SmartServicesTest, AnAnswerThatIsNotTheSmartAskedForIsADecodeFailure) {
  // Two smarts are needed: "s1" is the one asked for, and "s2" is the one a wrong answer could
  // overwrite.
  cache().setSmartList({KVXSmart{.label = "one", .uuid = "s1"}, KVXSmart{.label = "two", .uuid = "s2"}});
  notes.take();
  const std::vector<std::string> before{"s1/one", "s2/two"};
  using Call = std::function<void(dizodi::SmartCompletion)>;
  const Call add = [&](auto c) {
    service->addSmart("new", "L", KVXSmartType::scenario, KVXSmartSubType::scene{KVXSmartSceneType::GROUP},
                      std::move(c));
  };
  const Call rename = [&](auto c) { service->updateSmartTitle("s1", "renamed", std::move(c)); };
  const Call detail = [&](auto c) { service->getSmartDetail("s1", std::move(c)); };
  // The rows share one cache and run in order, each ending with the list expected after it. The
  // failing ones come first and leave it as it was; "taken", for instance, must not replace the
  // label of "s2". The successful rename then changes "s1", and the add puts "s3" at the end, so
  // its row already includes "s1/renamed".
  const std::vector<AnswerCase<KVXSmart>> cases = {
      {"add {}", add, "POST", "/partner/smart/add", "{}", std::nullopt, before},
      {"add refused", add, "POST", "/partner/smart/add", R"({"success":false})", std::nullopt, before},
      {"rename {}", rename, "POST", "/partner/smart/update", "{}", std::nullopt, before},
      {"rename refused", rename, "POST", "/partner/smart/update", R"({"success":false})", std::nullopt, before},
      {"rename answered with another smart", rename, "POST", "/partner/smart/update",
       R"({"uuid":"s2","label":"taken"})", std::nullopt, before},
      {"detail {}", detail, "GET", "/partner/smart/get/s1", "{}", std::nullopt, before},
      {"detail of another smart", detail, "GET", "/partner/smart/get/s1", R"({"uuid":"s2","label":"two"})",
       std::nullopt, before},
      {"detail", detail, "GET", "/partner/smart/get/s1", R"({"uuid":"s1","label":"one"})", "s1", before},
      {"rename",
       rename,
       "POST",
       "/partner/smart/update",
       R"({"uuid":"s1","label":"renamed"})",
       "s1",
       {"s1/renamed", "s2/two"}},
      {"add",
       add,
       "POST",
       "/partner/smart/add",
       R"({"uuid":"s3","label":"new"})",
       "s3",
       {"s1/renamed", "s2/two", "s3/new"}},
  };
  expectAnswers<KVXSmart>(
      cases, [](const KVXSmart& s) { return s.uuid; }, [&] { return cachedSmarts(); });
  // A refused answer announced nothing.
  EXPECT_EQ(notes.count(KVXNotificationEvent::LIST_SMART_UPDATED), 2u);
}

}  // namespace
