// The schedule service against the loopback cloud, on the test's own data
// cache.
#include "dizodi/services/automation/schedule_services.h"

#include <chrono>
#include <date/tz.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/clock.h"
#include "dizodi/core/json.h"
#include "dizodi/records/home/location.h"
#include "dizodi/records/smart/smart.h"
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
using Schedules = std::vector<KVXSchedule>;

// Renders the body of a list answer. The last test in this file declares a local json for a single
// schedule, which hides this function there.
std::string json(const Schedules& list) { return dizodi::test::jsonArray(list); }

constexpr const char* kScheduleAll = "/partner/schedule/getAll";
constexpr const char* kScheduleAdd = "/partner/schedule/add";
constexpr const char* kScheduleUpdate = "/partner/schedule/update";
constexpr const char* kScheduleDelete = "/partner/schedule/delete";

// A missing uuid stands for a schedule that has not been created yet, a missing home for one that
// belongs to no home. The label is set even by default, to an empty string, so it is never absent
// on a schedule built here.
KVXSchedule schedule(std::optional<std::string> uuid, std::optional<std::string> home, std::string label = "") {
  KVXSchedule s;
  s.uuid = std::move(uuid);
  s.locationID = std::move(home);
  s.label = std::move(label);
  return s;
}

// Gives the tests two homes, A and B in that order, and a service whose effects show in the
// fixture's cache: a test seeds the cache, lets the loopback cloud answer a call and reads the
// cache back. The order of the homes matters, because tests reach home B as locationList()[1].
class ScheduleServicesTest : public dizodi::test::RestTest {
 protected:
  ScheduleServicesTest() {
    cache.setLocationList({bareHome("A"), bareHome("B")});
    dizodi::setUserTimeZone(date::locate_zone("Asia/Bangkok"));  // UTC+7
    // Midnight UTC on 1 March 2024. With both clock and zone fixed, the local-to-UTC results do
    // not depend on the day or the machine the tests run on.
    dizodi::setWallClock([] { return dizodi::SystemTime(date::sys_days{date::year{2024} / 3 / 1}); });
  }
  // The clock and the zone are set through free functions, not on the fixture, so they would
  // outlive it. Resetting them here keeps them from reaching the tests that run next.
  ~ScheduleServicesTest() override {
    cache.clearUserData();
    dizodi::setWallClock({});
    dizodi::setUserTimeZone(nullptr);
  }

  // Gives the cache as "uuid/home" strings in stored order, with "-" for a missing home, so one
  // comparison checks content, position and duplicates. Labels are left out; tests that depend on
  // them read them separately.
  std::vector<std::string> cached() const { return dizodi::test::uuidsAndHomes(cache.scheduleList()); }
  // Runs one home's list fetch to its end. The wait uses EXPECT because a failing ASSERT returns
  // without a value, which does not compile in a function that has to return one. The same holds
  // for write() below.
  Outcome<Schedules> fetchAt(const std::optional<std::string>& uuid, Reply reply) {
    cloud.reply("GET", "/partner/schedule/getByOwner/" + uuid.value_or(""), std::move(reply));
    Outcome<Schedules> out;
    service.getListSchedulesAt(*bareHome(uuid), out.completion());
    EXPECT_TRUE(runUntilCalled(out));
    return out;
  }
  // Runs a write whose completion notes how many schedules it saw cached.
  template <class Call>
  Outcome<KVXSchedule> write(Call call) {
    Outcome<KVXSchedule> out;
    call(out.alive.guard([&](std::optional<KVXSchedule> s, std::optional<KVXError> e) {
      // The cache size goes into the same log as the notifications, so their order can be
      // compared. A size that does not count a new schedule yet shows that the completion ran
      // before the cache was changed.
      notes.note("completion sees " + std::to_string(cache.scheduleList().size()));
      out.completion()(std::move(s), std::move(e));
    }));
    // The completion above refers to the local out, so the wait has to come before the return.
    EXPECT_TRUE(runUntilCalled(out));
    return out;
  }

  // The member hides the base class's cache() function inside this fixture, hence the qualified
  // call.
  KVXDataManager& cache = RestTest::cache();
  KVXScheduleServices service{facade.serviceContext()};
  dizodi::test::NotificationLog notes;
};

TEST_F(ScheduleServicesTest, ListsReplaceWhatTheyFetchedAndAFailureKeepsTheCache) {
  cloud.reply("GET", kScheduleAll,
              Reply{200, json({schedule("s1", "A"), schedule("s2", "B"), schedule("s3", std::nullopt)})});
  Outcome<Schedules> all;
  service.getAllSchedules(all.completion());
  ASSERT_TRUE(runUntilCalled(all));
  EXPECT_EQ(cached(), (std::vector<std::string>{"s1/A", "s2/B", "s3/-"}));
  EXPECT_EQ(cache.locationList()[1]->allScheduleInLocation().size(), 1u);

  // The same answer is fetched twice to show that replacing goes by home, not by uuid. Round one
  // drops s1/A and appends s4/A and s5/B. Round two drops s4/A and appends both again; s5 is in
  // home B, so its first copy stays and it is listed twice.
  for (int round = 0; round < 2; ++round) {
    auto out = fetchAt("A", Reply{200, json({schedule("s4", "A"), schedule("s5", "B")})});
    EXPECT_EQ(cloud.lastRequest().queryItem("ownerType"), "3");
    EXPECT_EQ(out.value->size(), 2u);
  }
  EXPECT_EQ(cached(), (std::vector<std::string>{"s2/B", "s3/-", "s5/B", "s4/A", "s5/B"}));
  // These are s2 and the two copies of s5.
  EXPECT_EQ(cache.locationList()[1]->allScheduleInLocation().size(), 3u);

  // A home without uuid: "schedule/getByOwner/" and the schedules without a home go.
  fetchAt(std::nullopt, Reply{200, "[]"});
  EXPECT_EQ(cloud.lastRequest().path, "/partner/schedule/getByOwner/");
  EXPECT_EQ(cached(), (std::vector<std::string>{"s2/B", "s5/B", "s4/A", "s5/B"}));

  // The cache is compared only after both failures, with the four entries held before them. Had
  // either fetch cleared its part ahead of the answer, that comparison would show it.
  auto failed = fetchAt("B", Reply{503, "{}"});
  EXPECT_FALSE(failed.value);
  EXPECT_EQ(failed.message(), "Bad request");
  cloud.reply("GET", kScheduleAll, Reply{500, "{}"});
  Outcome<Schedules> allFailed;
  service.getAllSchedules(allFailed.completion());
  ASSERT_TRUE(runUntilCalled(allFailed));
  EXPECT_FALSE(allFailed.value);
  EXPECT_EQ(cached(), (std::vector<std::string>{"s2/B", "s5/B", "s4/A", "s5/B"}));
  // So far only fetches have run, and none of them announced the list. The writes in the tests
  // below do.
  EXPECT_EQ(notes.count(KVXNotificationEvent::LIST_SCHEDULES_UPDATED), 0u);

  // The detail leaves the cache alone.
  cloud.reply("GET", "/partner/schedule/get/s2", Reply{200, schedule("s2", "A", "moved").toJson().dump()});
  Outcome<KVXSchedule> detail;
  service.getScheduleDetailWith("s2", detail.completion());
  ASSERT_TRUE(runUntilCalled(detail));
  EXPECT_EQ(detail.value->label, "moved");
  EXPECT_EQ(cached()[0], "s2/B");
}

// A home's part of the schedules asked for after an update was sent is the
// cloud's later word on that home, as with the scenarios: the update's answer,
// come last, neither brings back a schedule the part left out nor takes back
// one the part holds; the answer of an update in another home is stored.
TEST_F(ScheduleServicesTest, AHomePartAskedAfterAnUpdateIsTheLaterWord) {
  struct Case {
    const char* name;
    KVXSchedule updated;  // sent before the part of home A is asked for
    std::vector<KVXSchedule> part;
    std::vector<std::string> after;
  };
  // In the "held" case the part drops the cached s1 and appends its own, so s1 ends up behind s2.
  // In the last case the empty part removes s1, while the late answer for s2 still replaces that
  // entry in place.
  for (const auto& c : {
           Case{"left out", schedule("s1", "A", "mine"), {}, {"s2/B other"}},
           Case{"held", schedule("s1", "A", "mine"), {schedule("s1", "A", "theirs")}, {"s2/B other", "s1/A theirs"}},
           Case{"another home's", schedule("s2", "B", "mine"), {}, {"s2/B mine"}},
       }) {
    SCOPED_TRACE(c.name);
    cache.setScheduleList({schedule("s1", "A", "one"), schedule("s2", "B", "other")});
    dizodi::test::HeldAnswer held;
    cloud.handle("POST", kScheduleUpdate,
                 held.handler(c.updated.toJson().dump(), [q = queue.get()] { q->post([] {}); }));
    Outcome<KVXSchedule> update;
    service.updateSchedule(c.updated, update.completion());
    // The order is the point of the test: the update must have reached the cloud before the part
    // is asked for, and its answer is released only once the part has been fetched.
    ASSERT_TRUE(runUntil([&] { return held.asked(); }));
    fetchAt("A", Reply{200, json(c.part)});
    held.release();
    EXPECT_TRUE(runUntilCalled(update));
    // The caller still gets the update's own answer, even in the cases where the cache does not
    // take it.
    EXPECT_EQ(update.value->label, "mine");
    std::vector<std::string> after;
    for (const auto& s : cache.scheduleList()) {
      // The label has to be compared here, since "s1/A" alone could not tell the update's "mine"
      // from the part's "theirs".
      after.push_back(s.uuid.value_or("-") + "/" + s.locationID.value_or("-") + " " + s.label.value_or(""));
    }
    EXPECT_EQ(after, c.after);
  }
}

TEST_F(ScheduleServicesTest, WritesCompleteFirstThenUpsertInPlace) {
  cache.setScheduleList({schedule("s1", "A", "one"), schedule("s2", "B", "two")});
  // Empties the log, so that anything logged while seeding does not count towards the first write.
  notes.take();

  // Created: appended (stored with the update code).
  cloud.reply("POST", kScheduleAdd, Reply{200, schedule("s3", "A", "new").toJson().dump()});
  // The completion sees the two seeded schedules although three are cached in the end: the caller
  // hears of the new schedule before it is stored and before the notifications go out.
  auto added = write([&](auto c) { service.addSchedule(schedule(std::nullopt, "A", "new"), c); });
  // The comparison is exact, so it also proves that unset fields, such as the uuid here, are left
  // out of the body rather than sent as null.
  EXPECT_EQ(cloud.lastRequest().json(), (nlohmann::json{{"label", "new"}, {"locationId", "A"}}));
  EXPECT_EQ(added.value->uuid, "s3");
  EXPECT_EQ(cached(), (std::vector<std::string>{"s1/A", "s2/B", "s3/A"}));
  EXPECT_EQ(notes.take(),
            (std::vector<std::string>{"completion sees 2", "SCHEDULE_SMART_UPDATED", "LIST_SCHEDULES_UPDATED"}));

  // A created schedule whose uuid is cached, and an update: in place.
  cloud.reply("POST", kScheduleAdd, Reply{200, schedule("s1", "B", "again").toJson().dump()});
  // The answer moves s1 to home B, yet it keeps the first position. An entry is found by its uuid
  // alone, so a changed home does not make it a new one.
  write([&](auto c) { service.addSchedule(schedule("s1", "B", "again"), c); });
  cloud.reply("POST", kScheduleUpdate, Reply{200, schedule("s2", "A", "edited").toJson().dump()});
  write([&](auto c) { service.updateSchedule(schedule("s2", "A", "edited"), c); });
  EXPECT_EQ(cached(), (std::vector<std::string>{"s1/B", "s2/A", "s3/A"}));
  EXPECT_EQ(cache.scheduleList()[1].label, "edited");
  notes.take();

  // A failed write changes nothing.
  cloud.reply("POST", kScheduleUpdate, Reply{500, "{}"});
  // The request asks for home B, but s2 stays in A: the cache follows the cloud's answer, not what
  // was sent.
  write([&](auto c) { service.updateSchedule(schedule("s2", "B"), c); });
  EXPECT_EQ(cached(), (std::vector<std::string>{"s1/B", "s2/A", "s3/A"}));
  EXPECT_EQ(notes.take(), std::vector<std::string>{"completion sees 3"});

  // Deletes: refused, uncached (silent success), removed.
  struct Case {
    std::string id;
    std::string answer;
    std::optional<std::string> error;
    std::vector<std::string> notes;
  };
  // The order of the cases matters. The first two must leave s1 cached for the third, which
  // removes it. A status of 200 is not enough for success, as the first case shows:
  // "success":false in the body gives an error. The size is 3 each time because the removal, too,
  // comes after the completion.
  const std::vector<Case> cases = {
      {"s1", R"({"success":false})", "An error occurred, please try again later", {"completion sees 3"}},
      {"s9", R"({"success":true})", std::nullopt, {"completion sees 3"}},
      {"s1",
       R"({"success":true})",
       std::nullopt,
       {"completion sees 3", "SCHEDULE_SMART_UPDATED", "LIST_SCHEDULES_UPDATED"}},
  };
  for (const auto& c : cases) {
    cloud.reply("POST", kScheduleDelete, Reply{200, c.answer});
    ErrorOutcome out;
    service.deleteScheduleWith(c.id, out.alive.guard([&](std::optional<KVXError> e) {
      notes.note("completion sees " + std::to_string(cache.scheduleList().size()));
      out.completion()(std::move(e));
    }));
    ASSERT_TRUE(runUntilCalled(out));
    EXPECT_EQ(cloud.lastRequest().json(), (nlohmann::json{{"uuid", c.id}}));
    // Turns the error into an optional text, so that "no error" can be compared with the nullopt
    // in the table.
    EXPECT_EQ(out.error ? std::optional<std::string>(out.error->description()) : std::nullopt, c.error) << c.id;
    EXPECT_EQ(notes.take(), c.notes) << c.id;
  }
  EXPECT_EQ(cached(), (std::vector<std::string>{"s2/A", "s3/A"}));
}

TEST_F(ScheduleServicesTest, ASmartsScheduleAtALocalTime) {
  KVXSmart smart;
  smart.uuid = "smart-1";
  // The smart has a uuid but no smid yet, so the call fails before anything is sent.
  auto missing = write([&](auto c) { service.addSchedule(smart, 480, {1}, c); });
  EXPECT_EQ(missing.message(), "smid cannot be nil");
  // Lets the cloud come to rest before counting; a request still on its way would otherwise be
  // missed.
  cloudSettled();
  EXPECT_EQ(cloud.requestCount(), 0u);

  // Local 08:00 on day 1 at UTC+7 is 01:00 UTC on day 1; no smart home and
  // no selection: no "locationId".
  smart.smid = 7;
  cloud.reply("POST", kScheduleAdd, Reply{200, R"({"uuid":"s1","cmd":{"smid":7}})"});
  write([&](auto c) { service.addSchedule(smart, 480, {1}, c); });
  auto body = cloud.lastRequest().json();
  // The time is in minutes after midnight UTC: 480 local minus 420 for UTC+7 gives 60.
  EXPECT_EQ(body["time"], 60);
  EXPECT_EQ(body["weekdays"], nlohmann::json::array({1}));
  EXPECT_EQ(body["mode"], 0);
  EXPECT_EQ(body["ownerType"], 11);
  EXPECT_EQ(body["ownerId"], "smart-1");
  EXPECT_EQ(body["cmd"], (nlohmann::json{{"smid", 7}}));
  EXPECT_EQ(body["partner"], "partner-1");
  EXPECT_FALSE(body.contains("locationId"));
  // The answer carries the smid inside "cmd"; it is read back into the schedule's own field.
  EXPECT_EQ(cache.scheduleList()[0].smid, 7);

  // The selected home, unless the smart has one of its own.
  cache.setSelectedLocation(cache.locationList()[1]);
  write([&](auto c) { service.addSchedule(smart, 0, {0}, c); });
  EXPECT_EQ(cloud.lastRequest().json()["locationId"], "B");
  // Local midnight falls on the day before in UTC: 0 minus 420 is -420, which wraps to 1020, or
  // 17:00. The weekday goes back with it, from 0 round to 6.
  EXPECT_EQ(cloud.lastRequest().json()["time"], 1020);
  EXPECT_EQ(cloud.lastRequest().json()["weekdays"], nlohmann::json::array({6}));
  // Home B is still selected, so the "A" below can only come from the smart itself.
  smart.locID = "A";
  write([&](auto c) { service.addSchedule(smart, 0, {0}, c); });
  EXPECT_EQ(cloud.lastRequest().json()["locationId"], "A");
}

TEST_F(ScheduleServicesTest, AnAnswerThatIsNotTheScheduleAskedForIsADecodeFailure) {
  cache.setScheduleList({schedule("s1", "A", "one"), schedule("s2", "B", "two")});
  notes.take();
  // The seeded state. The rows that expect it run before the two that change the cache.
  const std::vector<std::string> before{"s1/A", "s2/B"};
  KVXSmart smart;
  smart.uuid = "smart-1";
  smart.smid = 7;
  using Call = std::function<void(dizodi::ScheduleCompletion)>;
  const Call add = [&](auto c) { service.addSchedule(schedule(std::nullopt, "A", "new"), std::move(c)); };
  const Call addToSmart = [&](auto c) { service.addSchedule(smart, 480, {1}, std::move(c)); };
  const Call update = [&](auto c) { service.updateSchedule(schedule("s1", "B", "moved"), std::move(c)); };
  const Call detail = [&](auto c) { service.getScheduleDetailWith("s1", std::move(c)); };
  // Hides the file's json() for lists, as these endpoints answer with a single object.
  const auto json = [](const KVXSchedule& s) { return s.toJson().dump(); };
  const char* detailPath = "/partner/schedule/get/s1";
  // Each row gives a name, the call, its method and path, the answer, the uuid expected or nullopt
  // for a failure, and the cache afterwards. The rows share one cache, so their order counts: the
  // update moves s1 to home B, and the add after it expects s1 there.
  const std::vector<AnswerCase<KVXSchedule>> cases = {
      {"add {}", add, "POST", kScheduleAdd, "{}", std::nullopt, before},
      {"add refused", add, "POST", kScheduleAdd, R"({"success":false})", std::nullopt, before},
      {"add to a smart {}", addToSmart, "POST", kScheduleAdd, "{}", std::nullopt, before},
      {"update {}", update, "POST", kScheduleUpdate, "{}", std::nullopt, before},
      {"update refused", update, "POST", kScheduleUpdate, R"({"success":false})", std::nullopt, before},
      {"update answered with another schedule", update, "POST", kScheduleUpdate, json(schedule("s2", "A", "taken")),
       std::nullopt, before},
      {"detail {}", detail, "GET", detailPath, "{}", std::nullopt, before},
      {"detail of another schedule", detail, "GET", detailPath, json(schedule("s2", "B", "two")), std::nullopt, before},
      {"detail", detail, "GET", detailPath, json(schedule("s1", "A", "one")), "s1", before},
      {"update", update, "POST", kScheduleUpdate, json(schedule("s1", "B", "moved")), "s1", {"s1/B", "s2/B"}},
      {"add", add, "POST", kScheduleAdd, json(schedule("s3", "A", "new")), "s3", {"s1/B", "s2/B", "s3/A"}},
  };
  // The first function reads from a result what is compared with the expected uuid, the second
  // reads the cache after a call.
  expectAnswers<KVXSchedule>(
      cases, [](const KVXSchedule& s) { return s.uuid; }, [&] { return cached(); });
  // A refused answer announced nothing.
  EXPECT_EQ(notes.count(KVXNotificationEvent::LIST_SCHEDULES_UPDATED), 2u);
}

}  // namespace
