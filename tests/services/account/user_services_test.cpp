// The user service against the loopback cloud, on the shared data cache.
#include "dizodi/services/account/user_services.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/json.h"
#include "dizodi/records/account/account_settings.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/facade/internal/messaging_hooks.h"

#include "support/cloud_paths.h"
#include "support/log_capture.h"
#include "support/notification_log.h"
#include "support/rest_fixture.h"

namespace {

using dizodi::test::kUserExtraInfoPath;
using dizodi::test::Outcome;
using dizodi::test::Reply;
using Locations = std::vector<std::shared_ptr<KVXLocation>>;

constexpr const char* kList = "/partner/location/get";
constexpr const char* kAdd = "/partner/location/add";
constexpr const char* kUpdate = "/partner/location/update";
constexpr const char* kDelete = "/partner/location/delete";
constexpr const char* kCustomToken = "/partner/authen/token/custom";
constexpr const char* kGenerate = "/partner/cloudconfig/generate";
constexpr const char* kUserMode = "/partner/user/extrainfo/usermode";

// Builds the smallest location answer used here. The arguments are pasted in without escaping, so
// they must not contain quotes or backslashes.
std::string home(const std::string& uuid, const std::string& label) {
  return R"({"uuid":")" + uuid + R"(","label":")" + label + R"("})";
}

// Collects the report of a call that answers with a bool. The completion writes through this, so
// the object must stay where it is once completion() has been handed out. The count of calls tells
// a report of false from no report yet.
struct BoolOutcome {
  std::optional<bool> value;
  std::optional<KVXError> error;
  int calls = 0;
  dizodi::test::Liveness alive;
  dizodi::BoolCompletion completion() {
    return alive.guard([this](bool v, std::optional<KVXError> e) {
      value = v;
      error = std::move(e);
      ++calls;
    });
  }
};

// Runs the service on the data cache that other tests share, with the selection hook replaced by a
// recorder. The fixture therefore has to leave the cache, the hook and the account settings as
// later tests expect them.
class UserServicesTest : public dizodi::test::RestTest {
 protected:
  UserServicesTest() {
    // The selection's own effects (MQTT, local network) are not under test:
    // record what the setter hands on, and remember it as the real hook does.
    cache.setSelectedLocationHook([this](const std::shared_ptr<KVXLocation>& l) {
      // A cleared selection and a location without a uuid are recorded under different marks, so a
      // test can tell them apart.
      selections.push_back(l ? l->uuid.value_or("(no uuid)") : "(none)");
      notes.note("selected");
      // Clearing the selection leaves the remembered uuid in the store, since a null location
      // skips this write.
      if (l) store->setString(dizodi::detail::kLastSelectedLocationKey, l->uuid);
    });
    // The cache may still hold data from an earlier test. Clearing it can itself reach the hook
    // just installed, so both recorders are emptied afterwards.
    cache.clearUserData();
    selections.clear();
    notes.take();
  }
  ~UserServicesTest() override {
    cache.clearUserData();
    // The recording hook captures this fixture while the cache outlives it, so the real hooks must
    // be back before the members go.
    dizodi::detail::installMessagingHooks(cache, facade.serviceContext().hub);
    // The settings are global, and AuthorisationCodeTakesTwoRequests sets a verification id that
    // must not reach other tests.
    dizodi::setAccountSettings({});
  }

  // Loads `body` as the location list.
  void load(const std::string& body) {
    cloud.reply("GET", kList, Reply{200, body});
    Outcome<Locations> out;
    service.getUserLocations(out.completion());
    ASSERT_TRUE(runUntilCalled(out));
    // Drops what the load itself recorded, so a test sees the effects of its own calls and nothing
    // earlier.
    notes.take();
    selections.clear();
  }
  // Gives the uuids in cache order, which the tests rely on to tell replacing from appending.
  std::vector<std::string> cachedUuids() const {
    std::vector<std::string> out;
    for (const auto& l : cache.locationList()) out.push_back(l->uuid.value_or(""));
    return out;
  }

  // This member hides the base's function of the same name, hence the qualified call.
  KVXDataManager& cache = RestTest::cache();
  KVXUserServices service{facade.serviceContext()};
  dizodi::test::NotificationLog notes;
  std::vector<std::string> selections;
};

TEST_F(UserServicesTest, LoadingLocationsRestoresTheSelection) {
  // Must be stored before the load, because the selection is restored while the list is being
  // cached.
  store->setString(dizodi::detail::kLastSelectedLocationKey, "h2");
  cloud.reply("GET", kList, Reply{200, "[" + home("h1", "One") + "," + home("h2", "Two") + "]"});
  Outcome<Locations> out;
  service.getUserLocations(out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  EXPECT_EQ(out.value->size(), 2u);
  EXPECT_EQ(cachedUuids(), (std::vector<std::string>{"h1", "h2"}));
  // A single entry: h2 is selected directly, without the first home being chosen on the way.
  EXPECT_EQ(selections, std::vector<std::string>{"h2"});
  EXPECT_EQ(notes.count(KVXNotificationEvent::LOCATION_UPDATED), 0u);

  // A failed load keeps the cached list; the completion gets nothing and the error.
  cloud.reply("GET", kList, Reply{500, "{}"});
  // On failure the value is present but holds an empty list, which is why its emptiness is checked
  // next to the error.
  Outcome<Locations> failed;
  service.getUserLocations(failed.completion());
  ASSERT_TRUE(runUntilCalled(failed));
  EXPECT_TRUE(failed.value->empty());
  EXPECT_TRUE(failed.error);
  EXPECT_EQ(cachedUuids(), (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(cache.selectedLocation()->uuid, "h2");
}

TEST_F(UserServicesTest, CreateUpdateAndDeleteKeepTheCacheInStep) {
  load("[" + home("h1", "One") + "," + home("h2", "Two") + "]");
  // Caching a changed list runs the selection setter again with the remembered home. That is where
  // the "selected" at the head of the expected notes below comes from.
  store->setString(dizodi::detail::kLastSelectedLocationKey, "h1");
  // Makes one call and notes the moment its completion runs, so the expected lists can pin it
  // between the setter and LOCATION_UPDATED. It uses EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  auto run = [&](auto call) {
    Outcome<std::shared_ptr<KVXLocation>> out;
    call(out.alive.guard([&](std::optional<std::shared_ptr<KVXLocation>> l, std::optional<KVXError> e) {
      notes.note("completion");
      out.completion()(std::move(l), std::move(e));
    }));
    EXPECT_TRUE(runUntilCalled(out));
    return out;
  };

  // Create: appended, or in place of a cached location with the same uuid.
  cloud.reply("POST", kAdd, Reply{200, home("h3", "Three")});
  auto created = run([&](auto c) { service.createLocation("Three", "desc", c); });
  EXPECT_EQ(cloud.lastRequest().json(), (nlohmann::json{{"label", "Three"}, {"desc", "desc"}}));
  EXPECT_EQ(cachedUuids(), (std::vector<std::string>{"h1", "h2", "h3"}));
  // The cache is changed first, then the caller hears of it, and the notification comes last; a
  // completion can therefore already read the new list.
  EXPECT_EQ(notes.take(), (std::vector<std::string>{"selected", "completion", "LOCATION_UPDATED"}));
  // The cloud answers with h1, which is cached at index 0. The list keeps its three entries and
  // their order, and the label at that index changes.
  cloud.reply("POST", kAdd, Reply{200, home("h1", "One again")});
  run([&](auto c) { service.createLocation("One again", "", c); });
  EXPECT_EQ(cachedUuids(), (std::vector<std::string>{"h1", "h2", "h3"}));
  EXPECT_EQ(cache.locationList()[0]->label, "One again");
  notes.take();

  // Update: the home's lists stay on the new object.
  KVXScenario scenario;
  scenario.uuid = "s1";
  // Ties the scenario to h2, so that the rename below has a list to carry over.
  scenario.locationID = "h2";
  cache.setScenarioList({scenario});
  ASSERT_EQ(cache.locationList()[1]->allScenarioInLocation().size(), 1u);
  cloud.reply("POST", kUpdate, Reply{200, home("h2", "Two renamed")});
  auto updated = run([&](auto c) { service.updateLocations("h2", "Two renamed", "d", c); });
  EXPECT_EQ(cloud.lastRequest().json(), (nlohmann::json{{"uuid", "h2"}, {"label", "Two renamed"}, {"desc", "d"}}));
  ASSERT_TRUE(updated.value);
  // The cache holds the very object the completion received, not an equal copy.
  EXPECT_EQ(cache.locationList()[1].get(), updated.value->get());
  // The cloud's answer had no scenarios, so the one still found here was kept from before the
  // update.
  EXPECT_EQ(cache.locationList()[1]->allScenarioInLocation().size(), 1u);
  EXPECT_EQ(notes.take(), (std::vector<std::string>{"selected", "completion", "LOCATION_UPDATED"}));
  // An uncached location: handed back, the cache unchanged, nothing posted.
  cloud.reply("POST", kUpdate, Reply{200, home("h9", "Nine")});
  auto uncached = run([&](auto c) { service.updateLocations("h9", "Nine", "", c); });
  EXPECT_EQ((*uncached.value)->uuid, "h9");
  EXPECT_FALSE(uncached.error);
  // Neither "selected" nor LOCATION_UPDATED: the list was not set again for a home it does not
  // hold.
  EXPECT_EQ(notes.take(), std::vector<std::string>{"completion"});
  // A failure: nothing cached.
  cloud.reply("POST", kAdd, Reply{500, "{}"});
  auto failed = run([&](auto c) { service.createLocation("x", "y", c); });
  EXPECT_FALSE(failed.value);
  // A plain 500 from this endpoint reaches the caller as tokenExpired.
  EXPECT_EQ(failed.error->errorCode(), KVXErrorCode::tokenExpired);
  EXPECT_EQ(cachedUuids(), (std::vector<std::string>{"h1", "h2", "h3"}));
  notes.take();

  // Delete: the uuid the cloud reports goes, whatever was sent.
  struct Case {
    std::string answer;
    bool value;
    std::optional<std::string> message;
    std::vector<std::string> left;
    std::vector<std::string> notes;
  };
  // The rows build on each other: the first removes h3, and the later ones must leave h1 and h2
  // alone. Success with the unknown h7 is reported as true but announces nothing. An empty object
  // gives false without an error, whereas an explicit false brings the general message.
  const std::vector<Case> cases = {
      {R"({"success":true,"uuid":"h3"})", true, std::nullopt, {"h1", "h2"}, {"completion", "LOCATION_UPDATED"}},
      {R"({"success":false,"uuid":"h2"})",
       false,
       "An error occurred, please try again later",
       {"h1", "h2"},
       {"completion"}},
      {R"({"success":true,"uuid":"h7"})", true, std::nullopt, {"h1", "h2"}, {"completion"}},
      {R"({})", false, std::nullopt, {"h1", "h2"}, {"completion"}},
  };
  for (const auto& c : cases) {
    cloud.reply("POST", kDelete, Reply{200, c.answer});
    BoolOutcome out;
    // No cached home is called sent-id, so the removal of h3 can come only from the uuid in the
    // answer.
    service.deletedLocations("sent-id", out.alive.guard([&](bool v, std::optional<KVXError> e) {
      notes.note("completion");
      out.completion()(v, std::move(e));
    }));
    ASSERT_TRUE(runUntil([&] { return out.calls > 0; }));
    EXPECT_EQ(cloud.lastRequest().json(), (nlohmann::json{{"uuid", "sent-id"}}));
    EXPECT_EQ(out.value, c.value) << c.answer;
    EXPECT_EQ(out.error ? std::optional<std::string>(out.error->description()) : std::nullopt, c.message) << c.answer;
    EXPECT_EQ(cachedUuids(), c.left) << c.answer;
    auto seen = notes.take();
    // Whether the setter runs again is left open here; the completion and LOCATION_UPDATED are
    // compared in their order.
    std::erase(seen, "selected");
    EXPECT_EQ(seen, c.notes) << c.answer;
  }
}

TEST_F(UserServicesTest, AnAnswerThatIsNotTheLocationAskedForIsADecodeFailure) {
  load("[" + home("h1", "One") + "," + home("h2", "Two") + "]");
  // Each entry is uuid/label, so an answer that wrongly renames a home shows as clearly as one
  // that adds or removes it.
  const std::vector<std::string> before{"h1/One", "h2/Two"};
  using Call = std::function<void(dizodi::LocationCompletion)>;
  const Call create = [&](auto c) { service.createLocation("Three", "", std::move(c)); };
  const Call update = [&](auto c) { service.updateLocations("h1", "Renamed", "", std::move(c)); };
  const Call detail = [&](auto c) { service.getUserLocationDetailWith("h1", std::move(c)); };
  const char* detailPath = "/partner/location/get/h1";
  // The order of the rows matters, since they share one cache. The refused answers come first and
  // must leave it as loaded, even the update of h1 answered with h2, whose label "Taken" must not
  // land on h2. The accepted ones follow: the update renames h1, and the create then expects that
  // new label beside h3. These two account for the two notifications counted at the end; the
  // accepted detail announces nothing.
  const std::vector<AnswerCase<std::shared_ptr<KVXLocation>>> cases = {
      {"create {}", create, "POST", kAdd, "{}", std::nullopt, before},
      {"create refused", create, "POST", kAdd, R"({"success":false})", std::nullopt, before},
      {"update {}", update, "POST", kUpdate, "{}", std::nullopt, before},
      {"update refused", update, "POST", kUpdate, R"({"success":false})", std::nullopt, before},
      {"update answered with another location", update, "POST", kUpdate, home("h2", "Taken"), std::nullopt, before},
      {"detail {}", detail, "GET", detailPath, "{}", std::nullopt, before},
      {"detail of another location", detail, "GET", detailPath, home("h2", "Two"), std::nullopt, before},
      {"detail", detail, "GET", detailPath, home("h1", "One"), "h1", before},
      {"update", update, "POST", kUpdate, home("h1", "Renamed"), "h1", {"h1/Renamed", "h2/Two"}},
      {"create", create, "POST", kAdd, home("h3", "Three"), "h3", {"h1/Renamed", "h2/Two", "h3/Three"}},
  };
  // The first function names the location a completion received, or none for a null pointer; the
  // second takes a snapshot of the cache to compare with the row.
  expectAnswers<std::shared_ptr<KVXLocation>>(
      cases, [](const std::shared_ptr<KVXLocation>& l) { return l ? l->uuid : std::nullopt; },
      [&] {
        std::vector<std::string> out;
        for (const auto& l : cache.locationList()) out.push_back(l->uuid.value_or("-") + "/" + l->label.value_or("-"));
        return out;
      });
  // A refused answer announced nothing.
  EXPECT_EQ(notes.count(KVXNotificationEvent::LOCATION_UPDATED), 2u);
}

// Nothing is remembered in the store, so the load leaves no home selected and the first choice of
// h1 is a real change.
TEST_F(UserServicesTest, SelectingALocation) {
  load("[" + home("h1", "One") + "," + home("h2", "Two") + "]");
  dizodi::test::LogCapture log;
  // Starts without a value, so a notification that was not posted differs from one posted while
  // nothing was selected, which gives "(none)".
  std::optional<std::string> seenWhilePosting;
  auto token = dizodi::platform::NotificationCenter::defaultCenter()->addObserver(
      "kivo.base.change.selected.location", [&](const auto&) {
        // Reads the selection from inside the post, the one moment at which the order of posting
        // and storing can be seen.
        auto s = service.selectedLocation();
        seenWhilePosting = s ? s->uuid.value_or("") : "(none)";
      });
  service.setSelectedLocation("h1");
  queue->runReady();
  EXPECT_EQ(seenWhilePosting, "(none)") << "posted before the selection is stored";
  // The notification comes before the setter, so an observer that asks the service for the
  // selection still gets the previous one.
  EXPECT_EQ(notes.take(), (std::vector<std::string>{"CHANGE_SELECTED_LOCATION", "selected"}));
  EXPECT_EQ(store->string(dizodi::detail::kLastSelectedLocationKey), "h1");

  service.setSelectedLocation("h1");  // already selected: the setter runs, nothing is posted
  queue->runReady();
  EXPECT_EQ(notes.take(), std::vector<std::string>{"selected"});

  service.setSelectedLocation("nowhere");
  queue->runReady();
  // An unknown uuid does not reach the setter at all; the attempt is logged and h1 stays selected.
  EXPECT_TRUE(notes.take().empty());
  EXPECT_TRUE(log.contains("Cannot find location with uuid: nowhere"));
  EXPECT_EQ(service.selectedLocation()->uuid, "h1");
}

TEST_F(UserServicesTest, AuthorisationCodeTakesTwoRequests) {
  // Without the verification id nothing is sent.
  Outcome<KVXActiveCode> unset;
  service.getAuthenCode(unset.completion());
  ASSERT_TRUE(runUntilCalled(unset));
  EXPECT_EQ(unset.message(), "The user verification id is not configured");
  cloudSettled();
  EXPECT_EQ(cloud.requestCount(), 0u);

  dizodi::AccountSettings settings;
  settings.verifyId = "ABCDEF";
  // From here on the id is configured, so the same call that was refused above goes out to the
  // cloud.
  dizodi::setAccountSettings(settings);
  // The first request fetches a custom token and the second exchanges it for the code, so both
  // answers must be in place before the call.
  cloud.reply("POST", kCustomToken, Reply{200, R"({"token":"ct-1"})"});
  cloud.reply("POST", kGenerate, Reply{200, R"({"code":"123456","expireIn":60})"});
  Outcome<KVXActiveCode> none;  // no selected location
  service.getAuthenCode(none.completion());
  ASSERT_TRUE(runUntilCalled(none));
  EXPECT_EQ(none.value->code, "123456") << none.message();
  // The token ct-1 from the first answer appears inside config, and with no home selected
  // locationId is sent as an empty string rather than left out. The ordered JSON keeps the fields
  // as written, so their order is checked too.
  EXPECT_EQ(cloud.lastRequest().body, nlohmann::ordered_json::parse(R"({
    "config": {"locationId": "", "token": "ct-1", "kivoApiKey": "default", "partnerId": "partner-1"},
    "expireIn": 60, "verifyId": "ABCDEF"})")
                                          .dump(2));

  load("[" + home("h1", "One") + "]");
  service.setSelectedLocation("h1");
  queue->runReady();
  Outcome<KVXActiveCode> selected;
  service.getAuthenCode(selected.completion());
  ASSERT_TRUE(runUntilCalled(selected));
  EXPECT_EQ(cloud.lastRequest().json()["config"]["locationId"], "h1");

  // A first answer without a token: (none, none), no second request.
  cloud.clearRequests();
  cloud.reply("POST", kCustomToken, Reply{200, R"({})"});
  Outcome<KVXActiveCode> noToken;
  service.getAuthenCode(noToken.completion());
  ASSERT_TRUE(runUntilCalled(noToken));
  EXPECT_FALSE(noToken.value);
  EXPECT_FALSE(noToken.error);
  cloudSettled();
  // The one request is for the custom token; without a token in its answer the code is not asked
  // for, and the caller gets neither value nor error.
  EXPECT_EQ(cloud.requestCount(), 1u);
}

TEST_F(UserServicesTest, ExtraInformationAndAccountMode) {
  // A user is cached beforehand to show that the fetched information is merged into it: the name
  // stays Ann while userId and extraInfo are filled in.
  KVXUser cached;
  cached.name = "Ann";
  cache.setUserInfo(cached);
  cloud.reply("GET", kUserExtraInfoPath, Reply{200, R"({"userId":"u-1","userMode":0})"});
  Outcome<KVXUserExtraInfo> out;
  service.getUserExtraInfo(out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  auto user = service.userInfo();
  EXPECT_EQ(user->name, "Ann");
  EXPECT_EQ(user->userId, "u-1") << "taken from the extra information";
  EXPECT_EQ(user->extraInfo->userMode, 0);

  // A failed fetch leaves the cached user as it was.
  cloud.reply("GET", kUserExtraInfoPath, Reply{500, "{}"});
  Outcome<KVXUserExtraInfo> failed;
  service.getUserExtraInfo(failed.completion());
  ASSERT_TRUE(runUntilCalled(failed));
  EXPECT_TRUE(failed.error);
  // The information from the first fetch survives the failed one.
  EXPECT_TRUE(service.userInfo()->extraInfo);

  struct Case {
    std::string answer;
    bool expected;
  };
  // Both account calls post to the same path and differ in the body alone: userMode 1 disables and
  // 0 reactivates. The result follows success in the answer, and an object without that field
  // counts as false.
  for (const auto& c : std::vector<Case>{{R"({"success":true})", true}, {R"({})", false}}) {
    cloud.reply("POST", kUserMode, Reply{200, c.answer});
    BoolOutcome disabled, active;
    service.disableAccount(disabled.completion());
    ASSERT_TRUE(runUntil([&] { return disabled.calls > 0; }));
    EXPECT_EQ(cloud.lastRequest().body, "{\n  \"userMode\": 1\n}");
    service.reActiveAccount(active.completion());
    ASSERT_TRUE(runUntil([&] { return active.calls > 0; }));
    EXPECT_EQ(cloud.lastRequest().body, "{\n  \"userMode\": 0\n}");
    EXPECT_EQ(disabled.value, c.expected) << c.answer;
    EXPECT_EQ(active.value, c.expected) << c.answer;
    // Even for the empty object the disabling reports no error, so a caller has to look at the
    // value to notice the refusal.
    EXPECT_FALSE(disabled.error);
  }
}

}  // namespace
