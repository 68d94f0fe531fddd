// The scenario service's cloud operations against the loopback cloud, on the
// test's own data cache.
#include "dizodi/services/automation/scenario_services.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/json.h"
#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"

#include "support/held_answer.h"
#include "support/notification_log.h"
#include "support/record_lists.h"
#include "support/rest_fixture.h"

namespace {

using dizodi::test::bareHome;
using dizodi::test::ErrorOutcome;
using dizodi::test::Outcome;
using dizodi::test::Reply;
using Scenarios = std::vector<KVXScenario>;

// Plays the cloud's answers to the scenario service's list, detail, add, update and delete
// requests, then checks what was sent and what the data cache holds afterwards. A typical step
// scripts a reply for a path, makes the call with an Outcome's completion and waits until that has
// been called. The cache is read back as uuid/home pairs, and the notification log shows whether
// and when a change of the list was announced. Two rules run through the tests: a failed request
// leaves the cached scenarios as they were, and the completion of a write runs before the cache
// changes.
std::string json(const Scenarios& list) { return dizodi::test::jsonArray(list); }

constexpr const char* kScenarioGet = "/partner/scenario/get";
constexpr const char* kScenarioAdd = "/partner/scenario/add";
constexpr const char* kScenarioUpdate = "/partner/scenario/update";
constexpr const char* kScenarioDelete = "/partner/scenario/delete";

// The label is set even when not given, then to empty text. The uuid and home may be absent, and
// an absent uuid is left out of the JSON, as the add test's request body shows.
KVXScenario scenario(std::optional<std::string> uuid, std::optional<std::string> home, std::string label = "") {
  return KVXScenario{.label = label, .locationID = std::move(home), .uuid = std::move(uuid)};
}

class ScenarioServicesTest : public dizodi::test::RestTest {
 protected:
  // A stands at index 0 and B at index 1 of the location list; the tests use these positions to
  // count a home's scenarios.
  ScenarioServicesTest() { cache.setLocationList({bareHome("A"), bareHome("B")}); }
  ~ScenarioServicesTest() override { cache.clearUserData(); }

  std::vector<std::string> cached() const { return dizodi::test::uuidsAndHomes(cache.scenarioList()); }
  Outcome<Scenarios> fetchAt(const std::optional<std::string>& uuid, Reply reply) {
    cloud.reply("GET", kScenarioGet, std::move(reply));
    Outcome<Scenarios> out;
    service.getListScenarioAt(*bareHome(uuid), out.completion());
    // A fatal assertion would return without a value, which a function returning an Outcome cannot
    // do, so a timeout is reported here and the caller goes on.
    EXPECT_TRUE(runUntilCalled(out));
    return out;
  }

  // This member hides the base function of the same name, so the initialiser has to name RestTest.
  KVXDataManager& cache = RestTest::cache();
  KVXScenarioServices service{facade.serviceContext()};
  dizodi::test::NotificationLog notes;
};

TEST_F(ScenarioServicesTest, ListsReplaceWhatTheyFetchedAndAFailureKeepsTheCache) {
  cloud.reply("GET", kScenarioGet,
              Reply{200, json({scenario("s1", "A"), scenario("s2", "B"), scenario("s3", std::nullopt)})});
  Outcome<Scenarios> all;
  service.getAllScenarios(all.completion());
  ASSERT_TRUE(runUntilCalled(all));
  // Fetching everything sends no owner filter; "fromid" is the single query item.
  EXPECT_TRUE(cloud.lastRequest().query.size() == 1 && cloud.lastRequest().queryItem("fromid"));
  EXPECT_EQ(all.value->size(), 3u);
  EXPECT_EQ(cached(), (std::vector<std::string>{"s1/A", "s2/B", "s3/-"}));
  // Of the three scenarios s1 alone belongs to home A. The one without a location is not counted
  // there.
  EXPECT_EQ(cache.locationList()[0]->allScenarioInLocation().size(), 1u);

  // A home's fetch: the others' scenarios first, in their order, then the
  // fetched ones; twice gives one copy; a fetched scenario of another home
  // stays.
  for (int round = 0; round < 2; ++round) {
    auto out = fetchAt("A", Reply{200, json({scenario("s4", "A"), scenario("s5", "B")})});
    EXPECT_EQ(cloud.lastRequest().queryItem("ownerType"), "3");
    EXPECT_EQ(cloud.lastRequest().queryItem("ownerId"), "A");
    EXPECT_EQ(out.value->size(), 2u);
  }
  // The first round drops s1/A and adds s4/A and s5/B. The second drops s4/A, but the s5 already
  // stored belongs to B and stays, so the new answer puts a second s5/B at the end.
  EXPECT_EQ(cached(), (std::vector<std::string>{"s2/B", "s3/-", "s5/B", "s4/A", "s5/B"}));
  EXPECT_EQ(cache.locationList()[0]->allScenarioInLocation().size(), 1u);

  // A home without uuid asks with "ownerId" "" and replaces the scenarios
  // without location.
  fetchAt(std::nullopt, Reply{200, "[]"});
  EXPECT_EQ(cloud.lastRequest().queryItem("ownerId"), "");
  EXPECT_EQ(cached(), (std::vector<std::string>{"s2/B", "s5/B", "s4/A", "s5/B"}));

  // Failures keep the cached list and complete with (none, the error).
  auto failed = fetchAt("B", Reply{500, "{}"});
  EXPECT_FALSE(failed.value);
  EXPECT_TRUE(failed.error);
  // Status 200 with an object where a list is expected must count as a failure too, not as an
  // empty list that would wipe the cache.
  cloud.reply("GET", kScenarioGet, Reply{200, R"({"not":"a list"})"});
  Outcome<Scenarios> bad;
  service.getAllScenarios(bad.completion());
  ASSERT_TRUE(runUntilCalled(bad));
  EXPECT_FALSE(bad.value);
  EXPECT_TRUE(bad.error);
  EXPECT_EQ(cached(), (std::vector<std::string>{"s2/B", "s5/B", "s4/A", "s5/B"}));
  // This covers the successful fetches as well: replacing the list by a fetch does not post this
  // event.
  EXPECT_EQ(notes.count(KVXNotificationEvent::LIST_SCENARIO_UPDATED), 0u);
}

TEST_F(ScenarioServicesTest, DetailReadsOneScenarioAndLeavesTheCache) {
  cache.setScenarioList({scenario("s/1", "A", "old")});
  // The slash in the id is sent as %2F, so the id stays one path segment instead of becoming two.
  cloud.reply("GET", "/partner/scenario/get/s%2F1", Reply{200, scenario("s/1", "A", "new").toJson().dump()});
  Outcome<KVXScenario> out;
  service.getScenarioDetailWith("s/1", out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  EXPECT_EQ(out.value->label, "new");
  EXPECT_EQ(cache.scenarioList()[0].label, "old");

  // "." and ".." are refused before anything is sent; "" asks for the bare path.
  for (const std::string id : {".", ".."}) {
    // As path segments these two are resolved away when a URL is normalised, so the request would
    // go to a different path.
    Outcome<KVXScenario> refused;
    service.getScenarioDetailWith(id, refused.completion());
    ASSERT_TRUE(runUntilCalled(refused));
    EXPECT_EQ(refused.message(), "Please check your network connection.");
  }
  // The one request counted is the detail call at the top; the two refused ids added none.
  EXPECT_EQ(cloud.requestCount(), 1u);
  Outcome<KVXScenario> empty;
  service.getScenarioDetailWith("", empty.completion());
  ASSERT_TRUE(runUntilCalled(empty));
  EXPECT_EQ(cloud.lastRequest().path, "/partner/scenario/get/");
}

TEST_F(ScenarioServicesTest, WritesCompleteFirstThenTheCacheChangesAndIsAnnounced) {
  cache.setScenarioList({scenario("s1", "A", "one"), scenario(std::nullopt, "B", "loose")});
  // Throws away whatever the setup may have logged, so the exact lists compared below start from
  // nothing.
  notes.take();
  // Wraps the completion so that it logs the size of the cached list at the moment it runs. The
  // position of that note relative to LIST_SCENARIO_UPDATED then shows which came first.
  auto run = [&](auto call) {
    Outcome<KVXScenario> out;
    call(out.alive.guard([&](std::optional<KVXScenario> s, std::optional<KVXError> e) {
      notes.note("completion sees " + std::to_string(cache.scenarioList().size()));
      out.completion()(std::move(s), std::move(e));
    }));
    EXPECT_TRUE(runUntilCalled(out));
    return out;
  };

  // Add: the scenario's own JSON is the body; the answer is appended.
  auto sent = scenario(std::nullopt, "A", "new");
  cloud.reply("POST", kScenarioAdd, Reply{200, scenario("s2", "A", "new").toJson().dump()});
  auto added = run([&](auto c) { service.addScenario(sent, c); });
  EXPECT_EQ(cloud.lastRequest().json(), (nlohmann::json{{"label", "new"}, {"locationId", "A"}}));
  EXPECT_EQ(added.value->uuid, "s2");
  EXPECT_EQ(cached(), (std::vector<std::string>{"s1/A", "-/B", "s2/A"}));
  // The completion still sees 2 scenarios although the list ends up with 3, so it ran before the
  // answer was appended.
  EXPECT_EQ(notes.take(), (std::vector<std::string>{"completion sees 2", "LIST_SCENARIO_UPDATED"}));

  // Update: in place of the cached scenario with the answer's uuid.
  cloud.reply("POST", kScenarioUpdate, Reply{200, scenario("s1", "B", "moved").toJson().dump()});
  run([&](auto c) { service.updateScenario(scenario("s1", "B", "moved"), c); });
  // s1 keeps its first place although its home changed from A to B, and the entry without a uuid
  // is not mistaken for it.
  EXPECT_EQ(cached(), (std::vector<std::string>{"s1/B", "-/B", "s2/A"}));
  // Home B now holds the moved s1 and the scenario without a uuid, so the change of home also
  // reaches the per-home view.
  EXPECT_EQ(cache.locationList()[1]->allScenarioInLocation().size(), 2u);
  EXPECT_EQ(notes.take(), (std::vector<std::string>{"completion sees 3", "LIST_SCENARIO_UPDATED"}));

  // A failed write changes nothing and posts nothing.
  cloud.reply("POST", kScenarioUpdate, Reply{500, "{}"});
  auto failed = run([&](auto c) { service.updateScenario(scenario("s1", "A"), c); });
  EXPECT_TRUE(failed.error);
  EXPECT_EQ(notes.take(), std::vector<std::string>{"completion sees 3"});

  // A number JSON cannot carry refuses the request: nothing is sent.
  const auto before = cloud.requestCount();
  KVXScenarioCmdValue colour;
  colour.type = 31;
  // JSON has no form for NaN, so this scenario cannot be written out as a request body.
  colour.hsv = std::vector<double>{std::numeric_limits<double>::quiet_NaN(), 1, 1};
  KVXCmd cmd;
  cmd.value = colour;
  auto bad = scenario("s9", "A");
  bad.cmds = std::map<std::string, KVXCmd>{{"c", cmd}};
  auto refused = run([&](auto c) { service.addScenario(bad, c); });
  // The caller gets the network error text although the request never left; the count below is
  // what shows that.
  EXPECT_EQ(refused.message(), "Please check your network connection.");
  // The count is read after the cloud has settled, since a request still on its way would
  // otherwise be missed.
  cloudSettled();
  EXPECT_EQ(cloud.requestCount(), before);
  EXPECT_EQ(notes.take(), std::vector<std::string>{"completion sees 3"});
}

// A home's part asked for after an update is the cloud's later word on that
// home: the update's answer, come last, neither brings back a scenario the
// part left out nor takes back one the part holds. It speaks only for its
// home: the answer of an update in another home, come after it, is stored.
TEST_F(ScenarioServicesTest, AHomePartAskedAfterAnUpdateIsTheLaterWord) {
  struct Case {
    const char* name;
    KVXScenario updated;  // sent before the part of home A is asked for
    std::vector<KVXScenario> part;
    std::vector<std::string> after;
  };
  // In the first row the empty part removes s1, and the late answer must not append it again. In
  // the second, "theirs" from the part must outlast "mine" from the update. In the third the
  // update concerns B, so the part of A has no say over it and "mine" is stored.
  for (const auto& c : {
           Case{"left out", scenario("s1", "A", "mine"), {}, {"s2/B other"}},
           Case{"held", scenario("s1", "A", "mine"), {scenario("s1", "A", "theirs")}, {"s2/B other", "s1/A theirs"}},
           Case{"another home's", scenario("s2", "B", "mine"), {}, {"s2/B mine"}},
       }) {
    SCOPED_TRACE(c.name);
    cache.setScenarioList({scenario("s1", "A", "one"), scenario("s2", "B", "other")});
    dizodi::test::HeldAnswer held;
    cloud.handle("POST", kScenarioUpdate,
                 held.handler(c.updated.toJson().dump(), [q = queue.get()] { q->post([] {}); }));
    Outcome<KVXScenario> update;
    service.updateScenario(c.updated, update.completion());
    // The update has to reach the cloud before the part is asked for; the order of these two
    // requests decides whose word is later.
    ASSERT_TRUE(runUntil([&] { return held.asked(); }));
    fetchAt("A", Reply{200, json(c.part)});
    // Released after fetchAt has finished, so the update's answer arrives when the part is already
    // in the cache.
    held.release();
    EXPECT_TRUE(runUntilCalled(update));
    // The caller gets the answer to its own update even in the rows where the cache does not take
    // it.
    EXPECT_EQ(update.value->label, "mine");
    std::vector<std::string> after;
    for (const auto& s : cache.scenarioList()) {
      // The label is part of the text because in the "held" row uuid and home are the same for
      // both versions.
      after.push_back(s.uuid.value_or("-") + "/" + s.locationID.value_or("-") + " " + s.label.value_or(""));
    }
    EXPECT_EQ(after, c.after);
  }
}

TEST_F(ScenarioServicesTest, DeleteRemovesOnlyOnSuccess) {
  cache.setScenarioList({scenario("s1", "A"), scenario("s2", "A")});
  notes.take();
  struct Case {
    std::string id;
    Reply reply;
    std::optional<std::string> error;
    std::vector<std::string> left;
    std::vector<std::string> notes;
  };
  // The rows share one cache, so their order matters. A 200 with success false is a failure, while
  // another 200 body counts as success and its uuid is not compared. The last row deletes an id
  // that is not cached: it succeeds, but as nothing is removed no update is announced, and the
  // completion sees the 1 scenario left by the row before.
  const std::vector<Case> cases = {
      {"s1",
       Reply{200, R"({"success":false})"},
       "An error occurred, please try again later",
       {"s1/A", "s2/A"},
       {"completion sees 2"}},
      {"s1", Reply{500, "{}"}, "Bad request", {"s1/A", "s2/A"}, {"completion sees 2"}},
      {"s1",
       Reply{200, R"({"uuid":"whatever","extra":[1]})"},
       std::nullopt,
       {"s2/A"},
       {"completion sees 2", "LIST_SCENARIO_UPDATED"}},
      {"s7", Reply{200, "{}"}, std::nullopt, {"s2/A"}, {"completion sees 1"}},
  };
  for (const auto& c : cases) {
    cloud.reply("POST", kScenarioDelete, c.reply);
    ErrorOutcome out;
    service.deleteScenarioWith(c.id, out.alive.guard([&](std::optional<KVXError> e) {
      notes.note("completion sees " + std::to_string(cache.scenarioList().size()));
      out.completion()(std::move(e));
    }));
    ASSERT_TRUE(runUntilCalled(out));
    // The body carries the uuid and nothing else.
    EXPECT_EQ(cloud.lastRequest().json(), (nlohmann::json{{"uuid", c.id}}));
    // Turns the error into optional text, so that success, with no error, compares equal to a
    // row's nullopt.
    EXPECT_EQ(out.error ? std::optional<std::string>(out.error->description()) : std::nullopt, c.error) << c.id;
    EXPECT_EQ(cached(), c.left) << c.id;
    EXPECT_EQ(notes.take(), c.notes) << c.id;
  }
}

TEST_F(ScenarioServicesTest, AnAnswerThatIsNotTheScenarioAskedForIsADecodeFailure) {
  cache.setScenarioList({scenario("s1", "A", "one"), scenario("s2", "B", "two")});
  notes.take();
  // Expected after a row that must leave the cache alone; it matches the list set above.
  const std::vector<std::string> before{"s1/A", "s2/B"};
  using Call = std::function<void(dizodi::ScenarioCompletion)>;
  const Call add = [&](auto c) { service.addScenario(scenario(std::nullopt, "A", "new"), std::move(c)); };
  const Call update = [&](auto c) { service.updateScenario(scenario("s1", "B", "moved"), std::move(c)); };
  const Call detail = [&](auto c) { service.getScenarioDetailWith("s1", std::move(c)); };
  // The rows run against one cache, so those that change it come last: the update moves s1 to B,
  // and the add then appends s3 to that result. An answer holding s2 to an update of s1 is
  // rejected; storing it would overwrite a scenario nobody asked to change.
  const std::vector<AnswerCase<KVXScenario>> cases = {
      {"add {}", add, "POST", kScenarioAdd, "{}", std::nullopt, before},
      {"add refused", add, "POST", kScenarioAdd, R"({"success":false})", std::nullopt, before},
      {"update {}", update, "POST", kScenarioUpdate, "{}", std::nullopt, before},
      {"update refused", update, "POST", kScenarioUpdate, R"({"success":false})", std::nullopt, before},
      {"update answered with another scenario", update, "POST", kScenarioUpdate,
       scenario("s2", "A", "taken").toJson().dump(), std::nullopt, before},
      {"detail {}", detail, "GET", "/partner/scenario/get/s1", "{}", std::nullopt, before},
      {"detail of another scenario", detail, "GET", "/partner/scenario/get/s1",
       scenario("s2", "B", "two").toJson().dump(), std::nullopt, before},
      {"detail", detail, "GET", "/partner/scenario/get/s1", scenario("s1", "A", "one").toJson().dump(), "s1", before},
      {"update", update, "POST", kScenarioUpdate, scenario("s1", "B", "moved").toJson().dump(), "s1", {"s1/B", "s2/B"}},
      {"add", add, "POST", kScenarioAdd, scenario("s3", "A", "new").toJson().dump(), "s3", {"s1/B", "s2/B", "s3/A"}},
  };
  expectAnswers<KVXScenario>(
      cases, [](const KVXScenario& s) { return s.uuid; }, [&] { return cached(); });
  // A refused answer announced nothing.
  EXPECT_EQ(notes.count(KVXNotificationEvent::LIST_SCENARIO_UPDATED), 2u);
}

}  // namespace
