// The load after sign-in against the loopback cloud: the list routes in their
// fixed order, which failures stop it, the sync service it ends with, and
// loads that overlap.
#include "dizodi/facade/internal/home_loader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/enum_table.h"
#include "dizodi/platform/http/http_client.h"
#include "dizodi/platform/mqtt/mqtt_client.h"
#include "dizodi/platform/notification_center.h"
#include "dizodi/records/account/user.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/mqtt_helper.h"
#include "dizodi/services/account/auth_services.h"
#include "dizodi/services/sync/sync_services.h"
#include "dizodi/facade/dizodi.h"

#include "support/rest_fixture.h"

namespace {

using dizodi::test::ErrorOutcome;
using dizodi::test::Reply;

// The list routes in load order (partner endpoint paths).
const std::vector<std::string> kListPaths = {
    "projectproduct/list", "device/get",      "location/get", "group/get",         "smart/get",       "smartcmd/get",
    "smarttrigger/get",    "schedule/getAll", "scenario/get", "automation/getAll", "groupmember/get", "linking/get",
};

class HomeLoaderTest : public dizodi::test::RestTest {
 protected:
  HomeLoaderTest() {
    for (const auto& path : kListPaths) cloud.reply("GET", "/partner/" + path, Reply{200, "[]"});
    cloud.reply("GET", "/partner/syncinfo/get", Reply{200, "[]"});
    cloud.reply("GET", "/api/v1/appsdk/get/appinfo", Reply{500, "{}"});
  }

  // The partner paths asked for, in order, without the sync request.
  std::vector<std::string> listRequests() const {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests()) {
      const std::string prefix = "/partner/";
      if (r.path.rfind(prefix, 0) != 0 || r.path == "/partner/syncinfo/get") continue;
      out.push_back(r.path.substr(prefix.size()));
    }
    return out;
  }

  void load(ErrorOutcome& out) {
    facade.homeLoader().loadUserData(out.completion());
    ASSERT_TRUE(runUntilCalled(out));
  }
};

TEST_F(HomeLoaderTest, LoadsEveryListInOrderThenStartsTheSync) {
  ErrorOutcome out;
  load(out);
  EXPECT_FALSE(out.error) << out.message();
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(listRequests(), kListPaths);
  EXPECT_EQ(cloud.requestsTo("/api/v1/appsdk/get/appinfo").size(), 1u);
  ASSERT_NE(facade.syncHelper(), nullptr);
  ASSERT_TRUE(runUntil([&] { return cloud.requestsTo("/partner/syncinfo/get").size() == 1; }));
  EXPECT_TRUE(cloud.requestsTo("/partner/syncinfo/get")[0].queryItem("lastUpdatedAt"));

  // The sync follows the app back to the foreground.
  dizodi::platform::NotificationCenter::defaultCenter()->post(
      std::string(dizodi::detail::kWillEnterForegroundNotification));
  ASSERT_TRUE(runUntil([&] { return cloud.requestsTo("/partner/syncinfo/get").size() == 2; }));
}

TEST_F(HomeLoaderTest, SignOutEmptiesTheGoogleTokenOfASyncServiceAnAppKept) {
  ErrorOutcome out;
  load(out);
  auto sync = std::dynamic_pointer_cast<KVXSyncServices>(facade.syncHelper());
  ASSERT_NE(sync, nullptr);
  KVXGoogleHomeGraphToken token;
  token.accessToken = "ya29.secret-5c1d";
  token.expiresIn = 3599;
  sync->setGaAccessToken(token);

  facade.setCustomAuthenticate(KVXAuthMethod::withKivoAuthenticate{}, nullptr);
  bool signedOut = false;
  facade.auth()->signOut([&](KVXAuthResponse, std::optional<KVXError>) { signedOut = true; });
  ASSERT_TRUE(runUntil([&] { return signedOut; }));
  EXPECT_EQ(facade.syncHelper(), nullptr);
  EXPECT_FALSE(sync->gaAccessToken()) << "the service the app kept holds nothing of the user";
}

// Holds every request until the test answers it.
class HoldingHttp final : public dizodi::platform::HttpClient {
 public:
  struct Held {
    std::string url;
    Completion completion;
  };
  void send(dizodi::platform::HttpRequest request, Completion completion) override {
    held.push_back({std::move(request.url), std::move(completion)});
  }
  // Answers the held requests (but those whose URL contains `except`) with
  // `body`; false when there were none.
  bool answer(const std::string& body, const std::string& except = {}) {
    std::vector<Completion> due;
    for (auto& h : held) {
      if (!h.completion || (!except.empty() && h.url.find(except) != std::string::npos)) continue;
      due.push_back(std::exchange(h.completion, nullptr));
    }
    for (auto& completion : due) completion(dizodi::platform::HttpResponse{200, body});
    return !due.empty();
  }
  std::vector<Held> held;
};

// The app may keep the sync service past the facade that made it: every
// entry point then does nothing, and answers that arrive later touch nothing
// of the facade.
TEST_F(HomeLoaderTest, ASyncServiceKeptPastItsFacadeTouchesNothingOfIt) {
  auto http = std::make_shared<HoldingHttp>();
  dizodi::platform::setHttpClient(http);
  KVXGoogleHomeGraphToken token;
  token.accessToken = "ya29.secret-5c1d";
  const std::string change = R"({"event":"EDU","id":"dev-1","fromid":"other"})";
  const dizodi::platform::MqttMessage message{"topic", std::vector<std::uint8_t>(change.begin(), change.end()), 0,
                                              false};
  KVXSyncEntityRecord added;
  added.entity = dizodi::rawValue(KVXEntityType::DEVICE);
  added.entityId = "dev-2";
  added.uuid = "dev-2";
  int runsDone = 0;

  std::shared_ptr<KVXSyncServices> kept;
  std::shared_ptr<KVXMqttHelper> mqtt;
  {
    dizodi::test::TestFacade owner;
    owner.apiClient().setHostSettings(*client().hostSettings());
    owner.cache().setPartnerInfo(cache().partnerInfo());
    ErrorOutcome out;
    owner.homeLoader().loadUserData(out.completion());
    // Every list answers empty; the sync's own request stays unanswered.
    while (out.calls == 0) {
      queue->runReady();
      if (!http->answer("[]", "syncinfo/get") && out.calls == 0) FAIL() << "the load stalled";
    }
    ASSERT_FALSE(out.error) << out.message();
    kept = std::dynamic_pointer_cast<KVXSyncServices>(owner.syncHelper());
    ASSERT_NE(kept, nullptr);
    mqtt = owner.serviceContext().hub.mqtt;
    kept->setGaAccessToken(token);
    kept->syncSinceLastUpdate();  // asked for again while the first run waits
    // A run whose detail fetch waits too (a baseline to compare with first).
    owner.cache().setSyncInfo({std::nullopt, {added}});
    added.uuid = added.entityId = "dev-3";
    kept->applySyncRecords({added}, std::nullopt, [&] { ++runsDone; });
    queue->runReady();
  }
  const auto asked = http->held.size();
  auto heldFor = [&](const std::string& text) {
    return std::count_if(http->held.begin(), http->held.end(), [&](const HoldingHttp::Held& h) {
      return h.completion && h.url.find(text) != std::string::npos;
    });
  };
  ASSERT_EQ(heldFor("syncinfo/get"), 1);
  ASSERT_EQ(heldFor("dev-3"), 1);

  // Every entry point, the registrations on the event stream and on the
  // return to the foreground, then the held answers.
  kept->syncSinceLastUpdate();
  kept->handleSyncWhenEnterForeground();
  kept->handleSyncEvent(message);
  kept->applySyncRecords({added}, std::nullopt, [&] { ++runsDone; });
  kept->startSyncListener();
  kept->registerForForeground(dizodi::platform::NotificationCenter::defaultCenter());
  mqtt->evtTopicDidReceiveMessage.setValue(message);
  dizodi::platform::NotificationCenter::defaultCenter()->post(
      std::string(dizodi::detail::kWillEnterForegroundNotification));
  queue->runReady();
  ASSERT_TRUE(http->answer(R"({"uuid":"dev-3"})"));
  EXPECT_EQ(heldFor(""), 0);
  queue->runReady();
  // Past every timer of the hub link the service still holds.
  queue->advance(std::chrono::minutes(5));

  EXPECT_EQ(http->held.size(), asked) << "nothing was asked for";
  EXPECT_EQ(runsDone, 0);
  const auto& frozen = *kept;
  EXPECT_FALSE(frozen.gaAccessToken());
  EXPECT_FALSE(kept->gaAccessToken()) << "the service holds no token of the user";
  kept->setGaAccessToken(token);
  EXPECT_FALSE(kept->gaAccessToken());
}

TEST_F(HomeLoaderTest, AFailedProductListGoesOnAndAnyOtherFailedStepStops) {
  cloud.reply("GET", "/partner/projectproduct/list", Reply{500, "{}"});
  for (std::size_t failing = 1; failing < kListPaths.size(); ++failing) {
    SCOPED_TRACE(kListPaths[failing]);
    for (std::size_t i = 1; i < kListPaths.size(); ++i) {
      cloud.reply("GET", "/partner/" + kListPaths[i], Reply{i == failing ? 500 : 200, i == failing ? "{}" : "[]"});
    }
    cloud.clearRequests();
    ErrorOutcome out;
    load(out);
    EXPECT_TRUE(out.error);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(listRequests(), std::vector<std::string>(kListPaths.begin(), kListPaths.begin() + failing + 1))
        << "the routes after the failing one are never asked";
    EXPECT_EQ(facade.syncHelper(), nullptr);
  }
}

TEST_F(HomeLoaderTest, AListAnsweredAfterASignOutIsNotStored) {
  // The device list is answered only once the user has signed out.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto asked = std::make_shared<std::atomic<bool>>(false);
  cloud.handle("GET", "/partner/device/get", [released, asked](const dizodi::test::RecordedRequest&) {
    *asked = true;
    released.wait_for(std::chrono::seconds(30));
    return Reply{200, R"([{"uuid":"d1","label":"Lamp"}])"};
  });
  ErrorOutcome out;
  facade.homeLoader().loadUserData(out.completion());
  // The cloud's thread posts nothing to the queue when it is asked: look often.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!asked->load() && std::chrono::steady_clock::now() < deadline) {
    queue->runUntil([&] { return asked->load(); }, std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(asked->load());

  facade.setCustomAuthenticate(KVXAuthMethod::withKivoAuthenticate{}, nullptr);
  bool signedOut = false;
  facade.auth()->signOut([&](KVXAuthResponse, std::optional<KVXError>) { signedOut = true; });
  ASSERT_TRUE(runUntil([&] { return signedOut; }));
  // The load ends at the sign-out, before the cloud answers; the answer that
  // comes afterwards stores nothing.
  ASSERT_TRUE(runUntilCalled(out));
  EXPECT_TRUE(out.error);
  release.set_value();
  cloudSettled();
  queue->runReady();
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(cache().allDevices().size(), 0u);
  EXPECT_EQ(listRequests(), (std::vector<std::string>{"projectproduct/list", "device/get"}));
  EXPECT_EQ(facade.syncHelper(), nullptr);
}

TEST_F(HomeLoaderTest, AFacadeGoneMidLoadCompletesEachLoadOnce) {
  const std::string gone = "The library instance of this service is gone";
  struct Case {
    const char* name;
    const char* heldPath;  // answered only once the facade is gone
    bool fromAccount;      // the chain from the account's extra information, else two list loads
  };
  for (const Case& c :
       {Case{"extra information", "/partner/user/extrainfo", true}, Case{"lists", "/partner/device/get", false}}) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The loopback server stops only once its handler has returned.
    struct AtExit {
      std::promise<void>& release;
      bool done = false;
      void operator()() {
        if (!std::exchange(done, true)) release.set_value();
      }
      ~AtExit() { (*this)(); }
    } letAnswer{release};
    auto asked = std::make_shared<std::atomic<bool>>(false);
    cloud.handle("GET", c.heldPath, [released, asked](const dizodi::test::RecordedRequest&) {
      *asked = true;
      released.wait_for(std::chrono::seconds(30));
      return Reply{200, "[]"};
    });
    ErrorOutcome first, waiting;
    {
      auto owner = std::make_unique<dizodi::test::TestFacade>();
      owner->apiClient().setHostSettings(*client().hostSettings());
      owner->cache().setPartnerInfo(cache().partnerInfo());
      if (c.fromAccount) {
        owner->homeLoader().loadAccountData(first.completion());
      } else {
        owner->homeLoader().loadUserData(first.completion());
        owner->homeLoader().loadUserData(waiting.completion());
      }
      // The cloud's thread posts nothing to the queue when it is asked: look often.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!asked->load() && std::chrono::steady_clock::now() < deadline) {
        queue->runUntil([&] { return asked->load(); }, std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(asked->load());
    }
    letAnswer();
    ASSERT_TRUE(runUntil([&] { return first.calls > 0 && (c.fromAccount || waiting.calls > 0); }));
    queue->advance(std::chrono::minutes(1));
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(first.message(), gone);
    if (!c.fromAccount) {
      EXPECT_EQ(waiting.calls, 1);
      EXPECT_EQ(waiting.message(), gone);
    }
  }
}

TEST_F(HomeLoaderTest, NoLinkingServiceSkipsItsStep) {
  facade.setLinking(nullptr);
  ErrorOutcome out;
  load(out);
  EXPECT_FALSE(out.error) << out.message();
  auto paths = listRequests();
  EXPECT_EQ(paths, std::vector<std::string>(kListPaths.begin(), kListPaths.end() - 1));
  EXPECT_NE(facade.syncHelper(), nullptr);
}

TEST_F(HomeLoaderTest, NoAppInfoRequestWhenItIsCached) {
  cache().setAppBaseInfo(KVXBaseAppInfo{});
  ErrorOutcome out;
  load(out);
  cloudSettled();
  EXPECT_TRUE(cloud.requestsTo("/api/v1/appsdk/get/appinfo").empty());
}

TEST_F(HomeLoaderTest, TwoLoadsRunOneAfterTheOtherAndTheSecondReplacesTheSync) {
  ErrorOutcome first, second;
  facade.homeLoader().loadUserData(first.completion());
  facade.homeLoader().loadUserData(second.completion());
  ASSERT_TRUE(runUntil([&] { return first.calls > 0 && second.calls > 0; }));
  auto paths = listRequests();
  std::vector<std::string> twice = kListPaths;
  twice.insert(twice.end(), kListPaths.begin(), kListPaths.end());
  EXPECT_EQ(paths, twice) << "the second load starts after the first completed";
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
}

TEST_F(HomeLoaderTest, ADisabledAccountLoadsNothing) {
  KVXUserExtraInfo info;
  info.userMode = 1;
  ErrorOutcome out;
  facade.homeLoader().handleUserExtraInfo(info, std::nullopt, out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->description(), "Your account was disabled");
  EXPECT_EQ(out.error->errorCode(), KVXErrorCode::accountDisabled);
  cloudSettled();
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
