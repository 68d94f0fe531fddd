// The answer to a request for one record (an update through any service of
// the facade) that comes after the record left the cache, or after a
// sign-out, leaves the cache as that change left it: the cloud may have
// answered before the deletion, and the user who asked is gone. Nor does it
// undo the stored answer of a later update of the same record.
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/cache/data_manager.h"
#include "dizodi/dizodi.h"

#include "support/cache_records.h"
#include "support/catalogue_fixture.h"
#include "support/held_answer.h"
#include "support/rest_fixture.h"

namespace {

using dizodi::test::HeldAnswer;

// Works for a record of a type with a toJson method. The groups and homes below come as pointers,
// so their callers dereference them first.
template <class R>
std::string body(const R& record) {
  return record.toJson().dump();
}

// Looks for a tag of the form uuid@version. The search is a prefix test: rfind with position 0 can
// match only at the start. The "@" closes the uuid, so "a1" finds "a1@2" but not "a10@2". The
// version is ignored, so a record counts as held whether it is the seeded or the answered one.
template <class List>
bool holds(const List& list, const std::string& uuid) {
  for (const auto& r : list) {
    if (dizodi::test::tagOf(r).rfind(uuid + "@", 0) == 0) return true;
  }
  return false;
}

class RecordAnswersTest : public dizodi::test::RestTest {
 protected:
  RecordAnswersTest() { dizodi::test::loadFixtureCatalogue(); }
  // Empties the cache after each test, so the records of the last run don't stay behind in it.
  ~RecordAnswersTest() override { cache().clearUserData(); }

  using Done = std::function<void()>;
  // One update: what the cache holds first, the call (its completion runs
  // `done`), its route and the cloud's answer, the change that removes the
  // record and whether the cache holds the record.
  struct Case {
    const char* name;
    std::function<void(KVXDataManager&)> seed;
    std::function<void(DIZodi&, Done)> call;
    const char* path;
    // The answers in the table below carry version "2", which the seeded records are not given, so
    // an answer that is stored differs from the seed.
    std::string answer;
    std::function<void(KVXDataManager&)> remove;
    // Must be true right after `seed`; `run` checks that first, since otherwise a record missing
    // at the end would prove nothing.
    std::function<bool(const KVXDataManager&)> held;
  };
  // What happens while the request is under way.
  enum class Meanwhile { nothing, removed, signedOut };

  // Plays one case once: seed, send the request, wait until the cloud has it, make the change,
  // note what the cache holds, then let the answer go and compare. The ASSERTs leave only this
  // function, so after a failure the caller's loop goes on with the next run.
  void run(const Case& c, Meanwhile meanwhile) {
    SCOPED_TRACE(std::string(c.name) + (meanwhile == Meanwhile::nothing   ? ", nothing meanwhile"
                                        : meanwhile == Meanwhile::removed ? ", removed meanwhile"
                                                                          : ", signed out meanwhile"));
    cache().clearUserData();
    // The seeded records are placed in home "A", so it is there before them. The home case adds
    // "L1" beside it, and removing "L1" leaves "A".
    cache().setLocationList({dizodi::test::location("A")});
    c.seed(cache());
    ASSERT_TRUE(c.held(cache()));
    // Two things share this name: `held` is the answer kept back at the cloud, while `c.held` asks
    // whether the cache has the record.
    HeldAnswer held;
    // The second argument posts an empty task to the library queue. The task does no work of its
    // own; posting it is the whole effect.
    cloud.handle("POST", c.path, held.handler(c.answer, [q = queue.get()] { q->post([] {}); }));
    int calls = 0;
    c.call(facade, [&] { ++calls; });
    // The change must come while the request is under way. Without this wait the record could be
    // gone before the request reached the cloud, and the run would test another order.
    ASSERT_TRUE(runUntil([&] { return held.asked(); }));
    if (meanwhile == Meanwhile::removed) c.remove(cache());
    if (meanwhile == Meanwhile::signedOut) cache().clearUserData();
    // Taken after the change and before the answer. Checked below, it shows that the change itself
    // took the record out, so a record found at the end can only have come back with the answer.
    const bool before = c.held(cache());
    held.release();
    ASSERT_TRUE(runUntil([&] { return calls > 0; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(before, meanwhile == Meanwhile::nothing);
    // Only the run with nothing meanwhile ends with the record. That run also guards the other
    // two: it shows that the same answer to the same call leaves a present record in place.
    EXPECT_EQ(c.held(cache()), meanwhile == Meanwhile::nothing);
    // After a sign-out the answer may not leave anything in another list either, and home "A" is
    // gone too. After a mere removal "A" is still there, so this check fits the sign-out only.
    if (meanwhile == Meanwhile::signedOut) {
      EXPECT_TRUE(cache().allDevices().empty() && cache().scenarioList().empty() && cache().smartList().empty() &&
                  cache().scheduleList().empty() && cache().automationList().empty() && cache().groupList().empty() &&
                  cache().locationList().empty());
    }
  }
};

// Runs eight updates through three situations each, 24 runs in all.
TEST_F(RecordAnswersTest, AnUpdateAnsweredAfterADeletionOrASignOutDoesNotBringTheRecordBack) {
  using namespace dizodi::test;
  const auto scenario = placed<KVXScenario>("sc1", "A", "2");
  const auto theSmart = smart("s1", "A", std::nullopt, "2");
  const auto theSchedule = schedule("sch1", "A", std::nullopt, "2");
  const auto automation = placed<KVXAutomation>("a1", "A", "2");
  // Serves both device cases: as the record sent by the full update, and as the cloud's answer to
  // the full update and to the rename.
  auto renamed = device("d1", "A", std::nullopt, std::nullopt, "2");
  renamed.label = "renamed";
  const auto theGroup = group("g1", "A", "2");
  auto home = location("L1", "2");
  auto seedDevice = [](KVXDataManager& c) { c.setAllDevices({device("d1", "A")}); };
  auto holdsDevice = [](const KVXDataManager& c) { return c.deviceWithUuid(std::string("d1")).has_value(); };
  // Turns a plain `done` into a completion that takes whatever arguments a service passes, so one
  // helper fits every signature in the table. It drops the result and the error: a call that ends
  // with an error counts as ended too, and only the cache is judged. `done` is copied because the
  // completion outlives this call.
  auto ignore = [](Done done) { return [done](auto&&...) { done(); }; };

  // The lambdas refer to the records above, which live until the test ends. The first four cases
  // remove their record as a sync event does, with no record, its uuid and a deletion event; the
  // other four call the cache's remove methods.
  const std::vector<Case> cases = {
      {"scenario update", [](KVXDataManager& c) { c.setScenarioList({placed<KVXScenario>("sc1", "A")}); },
       [&](DIZodi& f, Done d) { f.scenario()->updateScenario(scenario, ignore(d)); }, "/partner/scenario/update",
       body(scenario), [](KVXDataManager& c) { c.updateScenarioList(std::nullopt, "sc1", KVXSyncEvent::ESD); },
       [](const KVXDataManager& c) { return holds(c.scenarioList(), "sc1"); }},
      {"smart title", [](KVXDataManager& c) { c.setSmartList({smart("s1", "A")}); },
       [&](DIZodi& f, Done d) { f.smart()->updateSmartTitle("s1", "renamed", ignore(d)); }, "/partner/smart/update",
       body(theSmart), [](KVXDataManager& c) { c.updateSmartList(std::nullopt, "s1", KVXSyncEvent::ESMD); },
       [](const KVXDataManager& c) { return holds(c.smartList(), "s1"); }},
      {"schedule update", [](KVXDataManager& c) { c.setScheduleList({schedule("sch1", "A", std::nullopt)}); },
       [&](DIZodi& f, Done d) { f.schedule()->updateSchedule(theSchedule, ignore(d)); }, "/partner/schedule/update",
       body(theSchedule), [](KVXDataManager& c) { c.updateScheduleList(std::nullopt, "sch1", KVXSyncEvent::ESCD); },
       [](const KVXDataManager& c) { return holds(c.scheduleList(), "sch1"); }},
      {"automation update", [](KVXDataManager& c) { c.setAutomationList({placed<KVXAutomation>("a1", "A")}); },
       [&](DIZodi& f, Done d) { f.automation()->updateAutomation(automation, ignore(d)); },
       "/partner/automation/update", body(automation),
       [](KVXDataManager& c) { c.updateAutomationList(std::nullopt, "a1", KVXSyncEvent::EAD); },
       [](const KVXDataManager& c) { return holds(c.automationList(), "a1"); }},
      {"device update", seedDevice, [&](DIZodi& f, Done d) { f.device()->updateDevice(renamed, ignore(d)); },
       "/partner/device/update", body(renamed), [](KVXDataManager& c) { c.removeDevice("d1"); }, holdsDevice},
      {"device rename", seedDevice,
       [&](DIZodi& f, Done d) { f.device()->updateDevice("d1", std::string("renamed"), std::nullopt, ignore(d)); },
       "/partner/device/update", body(renamed), [](KVXDataManager& c) { c.removeDevice("d1"); }, holdsDevice},
      {"group update", [](KVXDataManager& c) { c.setGroupList({group("g1", "A")}); },
       [&](DIZodi& f, Done d) { f.group()->updateGroup("g1", "renamed", "", ignore(d)); }, "/partner/group/update",
       body(*theGroup), [](KVXDataManager& c) { c.removeGroup("g1"); },
       [](const KVXDataManager& c) { return c.groupWithUuid(std::string("g1")) != nullptr; }},
      {"home update", [](KVXDataManager& c) { c.addLocation(location("L1")); },
       [&](DIZodi& f, Done d) { f.user()->updateLocations("L1", "renamed", "", ignore(d)); },
       "/partner/location/update", body(*home), [](KVXDataManager& c) { c.removeLocation("L1"); },
       [](const KVXDataManager& c) { return holds(c.locationList(), "L1"); }},
  };
  for (const auto& c : cases) {
    for (auto meanwhile : {Meanwhile::nothing, Meanwhile::removed, Meanwhile::signedOut}) run(c, meanwhile);
  }
}

// Two updates of one record, the first answered last: the cloud wrote the
// second last, and the cache keeps it.
TEST_F(RecordAnswersTest, AnUpdateAnsweredAfterALaterUpdateOfItsRecordDoesNotUndoIt) {
  using namespace dizodi::test;
  struct Update {
    const char* name;
    std::function<void(KVXDataManager&)> seed;
    // Sends update number `n` (2, then 3) of the record.
    std::function<void(DIZodi&, int n, Done)> call;
    const char* path;
    // Called for both numbers before either request is sent, so the bodies don't depend on the
    // order in which the updates arrive.
    std::function<std::string(int n)> answer;
    // What the cache shows of the record; after both, that of update 3.
    std::function<std::string(const KVXDataManager&)> shown;
    std::string expected;
  };
  auto ignore = [](Done done) { return [done](auto&&...) { done(); }; };
  auto v = [](int n) { return std::to_string(n); };
  // An empty list gives an empty string, so a lost record fails the comparison instead of reading
  // past the list. It suits lists seeded with a single record.
  auto firstTag = [](const auto& list) { return list.empty() ? std::string() : tagOf(list.front()); };
  auto seedDevice = [](KVXDataManager& c) { c.setAllDevices({device("d1", "A")}); };
  // Most cases tell the updates apart by the version in the answer: update 3 leaves "sc1@3". The
  // device rename gets the same answer for both numbers, so it compares the label instead, which
  // the call sets to "renamed3".
  const std::vector<Update> cases = {
      {"scenario update", [](KVXDataManager& c) { c.setScenarioList({placed<KVXScenario>("sc1", "A")}); },
       [&](DIZodi& f, int n, Done d) {
         f.scenario()->updateScenario(placed<KVXScenario>("sc1", "A", v(n)), ignore(d));
       },
       "/partner/scenario/update", [&](int n) { return body(placed<KVXScenario>("sc1", "A", v(n))); },
       [&](const KVXDataManager& c) { return firstTag(c.scenarioList()); }, "sc1@3"},
      {"smart title", [](KVXDataManager& c) { c.setSmartList({smart("s1", "A")}); },
       [&](DIZodi& f, int n, Done d) { f.smart()->updateSmartTitle("s1", "renamed" + v(n), ignore(d)); },
       "/partner/smart/update", [&](int n) { return body(smart("s1", "A", std::nullopt, v(n))); },
       [&](const KVXDataManager& c) { return firstTag(c.smartList()); }, "s1@3"},
      {"schedule update", [](KVXDataManager& c) { c.setScheduleList({schedule("sch1", "A", std::nullopt)}); },
       [&](DIZodi& f, int n, Done d) {
         f.schedule()->updateSchedule(schedule("sch1", "A", std::nullopt, v(n)), ignore(d));
       },
       "/partner/schedule/update", [&](int n) { return body(schedule("sch1", "A", std::nullopt, v(n))); },
       [&](const KVXDataManager& c) { return firstTag(c.scheduleList()); }, "sch1@3"},
      {"automation update", [](KVXDataManager& c) { c.setAutomationList({placed<KVXAutomation>("a1", "A")}); },
       [&](DIZodi& f, int n, Done d) {
         f.automation()->updateAutomation(placed<KVXAutomation>("a1", "A", v(n)), ignore(d));
       },
       "/partner/automation/update", [&](int n) { return body(placed<KVXAutomation>("a1", "A", v(n))); },
       [&](const KVXDataManager& c) { return firstTag(c.automationList()); }, "a1@3"},
      {"device update", seedDevice,
       [&](DIZodi& f, int n, Done d) {
         f.device()->updateDevice(device("d1", "A", std::nullopt, std::nullopt, v(n)), ignore(d));
       },
       "/partner/device/update", [&](int n) { return body(device("d1", "A", std::nullopt, std::nullopt, v(n))); },
       [&](const KVXDataManager& c) { return firstTag(c.allDevices()); }, "d1@3"},
      {"device rename", seedDevice,
       [&](DIZodi& f, int n, Done d) { f.device()->updateDevice("d1", "renamed" + v(n), std::nullopt, ignore(d)); },
       "/partner/device/update", [&](int) { return body(device("d1", "A")); },
       [](const KVXDataManager& c) { return c.deviceWithUuid(std::string("d1"))->label.value_or(""); }, "renamed3"},
      {"group update", [](KVXDataManager& c) { c.setGroupList({group("g1", "A")}); },
       [&](DIZodi& f, int n, Done d) { f.group()->updateGroup("g1", "renamed" + v(n), "", ignore(d)); },
       "/partner/group/update", [&](int n) { return body(*group("g1", "A", v(n))); },
       [&](const KVXDataManager& c) { return firstTag(c.groupList()); }, "g1@3"},
      {"home update", [](KVXDataManager& c) { c.addLocation(location("L1")); },
       [&](DIZodi& f, int n, Done d) { f.user()->updateLocations("L1", "renamed" + v(n), "", ignore(d)); },
       "/partner/location/update", [&](int n) { return body(*location("L1", v(n))); },
       [&](const KVXDataManager& c) {
         // Home "A" is in this list as well, so the first entry need not be "L1" and the home is
         // looked up by uuid.
         for (const auto& l : c.locationList()) {
           if (l->uuid == "L1") return tagOf(l);
         }
         return std::string();
       },
       "L1@3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache().clearUserData();
    cache().setLocationList({location("A")});
    c.seed(cache());
    // The first update to arrive is held; the second is answered at once.
    HeldAnswer held;
    auto holdFirst = held.handler(c.answer(2), [q = queue.get()] { q->post([] {}); });
    // Shared with the handler, which stays registered after this round's locals are gone.
    auto arrived = std::make_shared<std::atomic<int>>(0);
    // Goes by order of arrival, not by content: the first request gets the held answer 2, a later
    // one gets answer 3 at once. The captured `second` is that answer's body, not the counter
    // declared below.
    cloud.handle("POST", c.path, [holdFirst, arrived, second = c.answer(3)](const RecordedRequest& r) {
      return ++*arrived == 1 ? holdFirst(r) : Reply{200, second};
    });
    int first = 0, second = 0;
    c.call(facade, 2, [&] { ++first; });
    // Update 3 may be sent only once update 2 has arrived. Otherwise it could arrive first and be
    // the one held.
    ASSERT_TRUE(runUntil([&] { return held.asked(); }));
    c.call(facade, 3, [&] { ++second; });
    ASSERT_TRUE(runUntil([&] { return second > 0; }));
    // Checked before the release to show that answer 3 was stored. The same check after the
    // release then shows that the late answer 2 did not replace it.
    EXPECT_EQ(c.shown(cache()), c.expected);
    held.release();
    ASSERT_TRUE(runUntil([&] { return first > 0; }));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(c.shown(cache()), c.expected);
  }
}

// An update repeated after a token refresh reaches the cloud after an update
// of the same record sent while the refresh was under way: its answer is the
// cloud's last word, and so it stays in the cache.
TEST_F(RecordAnswersTest, AnUpdateRepeatedAfterATokenRefreshIsTheLastWord) {
  using namespace dizodi::test;
  cache().clearUserData();
  cache().setLocationList({location("A")});
  cache().addLocation(location("L1"));
  facade.setAccessToken("token");  // signed in: the user's refresh repairs its requests
  // Keeps the refresh open: the refresher only stores its completion here, and the refresh ends
  // when the test calls it.
  dizodi::ErrorCompletion refreshed;
  router().setDefaultRefresher([&]() -> std::optional<dizodi::rest::TokenRefresher> {
    return dizodi::rest::TokenRefresher{"user", [&](dizodi::ErrorCompletion done) { refreshed = std::move(done); }};
  });
  // The first update's first attempt is refused; the second update is answered
  // next, the first's repeat last.
  auto arrived = std::make_shared<std::atomic<int>>(0);
  // Arrival 1 is the first update and gets 401, arrival 2 is the second update and gets version
  // "3", arrival 3 is the first update's repeat and gets version "2". The lower version thus comes
  // last, so a cache that kept the highest number would fail.
  cloud.handle("POST", "/partner/location/update", [arrived](const RecordedRequest&) {
    const int n = ++*arrived;
    return n == 1 ? Reply{401, "{}"} : Reply{200, body(*location("L1", n == 2 ? "3" : "2"))};
  });
  auto shown = [&] {
    for (const auto& l : cache().locationList()) {
      if (l->uuid == "L1") return tagOf(l);
    }
    return std::string();
  };
  int first = 0, second = 0;
  facade.user()->updateLocations("L1", "renamed2", "", [&](auto&&...) { ++first; });
  // The stored completion shows that the 401 has come back and the refresh has begun, so the next
  // update is sent in the middle of it.
  ASSERT_TRUE(runUntil([&] { return static_cast<bool>(refreshed); }));
  facade.user()->updateLocations("L1", "renamed3", "", [&](auto&&...) { ++second; });
  ASSERT_TRUE(runUntil([&] { return second > 0; }));
  EXPECT_EQ(shown(), "L1@3");
  // Ends the refresh without an error, which lets the refused update be sent again.
  refreshed(std::nullopt);
  ASSERT_TRUE(runUntil([&] { return first > 0; }));
  // Three requests: the refused attempt, the second update and the repeat. The second update was
  // not refused, so it was sent once.
  EXPECT_EQ(*arrived, 3);
  // The order that counts is that of the attempts the cloud answered, not that in which the app
  // made the calls. Ranked by its call, the first update would lose here and the cache would stay
  // at "L1@3".
  EXPECT_EQ(shown(), "L1@2");
  // The refresher refers to the local `refreshed`, so it is taken out before that variable ends.
  router().setDefaultRefresher(nullptr);
}

}  // namespace
