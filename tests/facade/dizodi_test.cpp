/*
 * Checks what a fresh facade holds, how a sign-in method and an app's handler become its
 * authentication service, and how the process-wide accessors relate to the shared instance. The
 * longest tests are about lifetime: services, their context and the hub link are copied out of a
 * facade in an inner scope, the scope ends, and calls on the copies must finish once with an
 * error. Completions arrive through a manual queue, so those tests create it before the facade and
 * run or advance it before reading results. The version test replaces the process-wide clock and
 * time zone and has to clear both.
 */
#include "dizodi/facade/dizodi.h"

#include <algorithm>
#include <date/tz.h>
#include <gtest/gtest.h>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dizodi/core/clock.h"
#include "dizodi/hub/device_control_helper.h"
#include "dizodi/hub/hub_exchange.h"
#include "dizodi/services/account/kivo_authen_handler.h"

#include "support/manual_scheduler.h"
#include "support/sign_in.h"
#include "support/test_facade.h"

namespace {

// Answers inside the call itself, with fixed tokens and no error. Sign-in and user information
// stay with the base class's defaults unless a derived handler overrides them.
class AppHandler : public KVXiAuth {
 public:
  bool isAuthenticated(const KVXAuthMethod&) override { return true; }
  void getAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> c) override { c("t", std::nullopt); }
  void refreshAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> c) override { c("t2", std::nullopt); }
};

// The plain services exist from construction. The authentication service appears only with
// setCustomAuthenticate, and the sync helper only once a load has completed.
TEST(DIZodi, FreshFacadeFields) {
  dizodi::test::TestFacade f;
  EXPECT_FALSE(f.auth());
  EXPECT_FALSE(f.syncHelper());
  EXPECT_FALSE(f.accessToken());
  EXPECT_FALSE(f.appKey());
  EXPECT_FALSE(f.appSecret());
  EXPECT_EQ(f.systemTarget(), KVXSystemTarget::CLIENT);
  EXPECT_TRUE(f.user() && f.product() && f.device() && f.scenario() && f.schedule() && f.automation() && f.smart() &&
              f.group() && f.linking());
  // The cast checks the concrete class behind the accessor, and the assertion stops the test
  // before a null camera is dereferenced.
  auto camera = std::dynamic_pointer_cast<KVXQmxCameraServices>(f.qmxCamera());
  ASSERT_TRUE(camera);
  EXPECT_FALSE(camera->clientID());
}

// Covers the three ways a method and a handler combine: the Kivo method ignores the app's handler,
// the email method uses it, and a method without a handler still gets a service.
TEST(DIZodi, SetCustomAuthenticate) {
  dizodi::test::TestFacade f;
  auto app = std::make_shared<AppHandler>();

  f.setCustomAuthenticate(dizodi::test::kivoAccount(), app);
  // Held to the end of the test, so the first service's address cannot be reused and the
  // comparison with the second one is meaningful.
  auto first = f.auth();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::dynamic_pointer_cast<KVXKivoAuthenHandler>(first->customAuth())) << "built-in handler wins";
  EXPECT_TRUE(first->authMethod().is<KVXAuthMethod::withKivoAuthenticate>());
  EXPECT_EQ(first->authMethod().as<KVXAuthMethod::withKivoAuthenticate>()->email, "a@b.cd");

  f.setCustomAuthenticate(KVXAuthMethod::withEmail{"a@b.cd", "secret"}, app);
  EXPECT_NE(f.auth(), first) << "each call makes a new service";
  EXPECT_EQ(f.auth()->customAuth(), app);

  // With no handler to ask, the service must report that nobody is signed in instead of following
  // a null pointer.
  f.setCustomAuthenticate(KVXAuthMethod::withPartnerAuthenticateMethod{}, nullptr);
  ASSERT_TRUE(f.auth());
  EXPECT_FALSE(f.auth()->customAuth());
  EXPECT_FALSE(f.auth()->isAuthenticated());
}

// The app may keep a service past the facade that made it: the service then
// completes every call with an error and touches nothing of the facade.
TEST(DIZodi, AnAuthKeptPastItsFacadeTouchesNothingOfIt) {
  // Parks the sign-in completion so that the test can answer it after the facade is destroyed. The
  // counter shows whether that late success went on to ask for user information.
  struct SlowHandler : AppHandler {
    void signIn(const KVXAuthMethod&, dizodi::AuthCompletion c) override { pending = std::move(c); }
    void getUserInfo(const KVXAuthMethod&, dizodi::Completion<KVXUser> c) override {
      ++userInfoCalls;
      c(std::nullopt, std::nullopt);
    }
    dizodi::AuthCompletion pending;
    int userInfoCalls = 0;
  };
  dizodi::test::ScopedManualQueue queue;
  auto handler = std::make_shared<SlowHandler>();
  const KVXAuthMethod method = KVXAuthMethod::withEmail{"a@b.cd", "secret"};
  std::vector<std::string> seen;
  auto authCompletion = [&seen](KVXAuthResponse response, std::optional<KVXError> error) {
    seen.push_back(std::string(response == KVXAuthResponse::success ? "success" : "failure") + ": " +
                   (error ? error->description() : "-"));
  };
  auto errorCompletion = [&seen](std::optional<KVXError> error) {
    seen.push_back("error: " + (error ? error->description() : "-"));
  };
  std::shared_ptr<KVXAuthServices> kept;
  {
    dizodi::test::TestFacade f;
    f.setCustomAuthenticate(method, handler);
    kept = f.auth();
    kept->signIn(method, authCompletion);
    // The sign-in has to reach the handler while the facade still exists; otherwise there would be
    // no parked completion to answer later.
    queue->runReady();
    ASSERT_TRUE(handler->pending);
  }
  // The handler answers after the facade went.
  std::exchange(handler->pending, nullptr)(KVXAuthResponse::success, std::nullopt);
  // With the parked sign-in, these four calls make five completions: sign-in, sign-out and the
  // code request take the two-argument form and log "failure", the other two log "error". The
  // sign-in counts as a failure although its handler reported success.
  kept->signOut(authCompletion);
  kept->requestKivoVerifyCode("a@b.cd", authCompletion);
  kept->getUserInfo(errorCompletion);
  kept->refreshAccessToken(errorCompletion);
  queue->runReady();
  const std::string gone = "The library instance of this service is gone";
  // Sorting makes the comparison independent of completion order while still exposing a missing or
  // repeated entry.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"error: " + gone, "error: " + gone, "failure: " + gone, "failure: " + gone,
                                            "failure: " + gone}))
      << "each completion once, with the error";
  EXPECT_EQ(handler->userInfoCalls, 0);
}

// Every other service an app keeps past its facade holds the facade's cache
// and REST client through its context: closed and emptied, they answer each
// call once with an error and keep nothing of the user.
TEST(DIZodi, ServicesKeptPastTheirFacadeEndEachCallOnceWithAnError) {
  dizodi::test::ScopedManualQueue queue;
  std::vector<std::string> seen;
  // Makes a completion for any signature by treating the last argument as the error. With a list
  // and an error the pack size is 2, so index 1 is read; with an error alone it is index 0. The
  // tuple holds references, so no answer is copied.
  auto record = [&seen](std::string what) {
    return [&seen, what](auto&&... answer) {
      const auto& error = std::get<sizeof...(answer) - 1>(std::forward_as_tuple(answer...));
      seen.push_back(what + (error ? ": error" : ": no error"));
    };
  };
  // Filled inside the block, because a context comes from a live facade, and read after the facade
  // has gone.
  std::optional<dizodi::ServiceContext> context;
  std::shared_ptr<KVXiGroupServices> group;
  std::shared_ptr<KVXiDeviceServices> device;
  std::shared_ptr<KVXiScenarioServices> scenario;
  std::shared_ptr<KVXiAutomationServices> automation;
  std::shared_ptr<KVXiSmartServices> smart;
  std::shared_ptr<KVXiUserServices> user;
  std::shared_ptr<KVXiLinkingServices> linking;
  {
    dizodi::test::TestFacade f;
    // Credentials, token, user and home are all set first, so that finding them empty at the end
    // proves they were cleared rather than never present.
    f.setAppCredentials("key", "secret");
    f.setAccessToken("token");
    f.cache().setUserInfo(KVXUser{});
    f.cache().setLocationList({std::make_shared<KVXLocation>(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                             std::nullopt, std::nullopt, "home-1")});
    context.emplace(f.serviceContext());
    group = f.group();
    device = f.device();
    scenario = f.scenario();
    automation = f.automation();
    smart = f.smart();
    user = f.user();
    linking = f.linking();
    // One request under way as the facade goes.
    group->getUserGroups(record("groups under way"));
  }
  queue->runReady();
  group->getUserGroups(record("groups"));
  device->getAllDevices(record("devices"));
  scenario->getAllScenarios(record("scenarios"));
  automation->getAllAutomation(record("automations"));
  smart->getAllSmart(record("smarts"));
  user->getUserLocations(record("locations"));
  linking->getAllUserLinking(record("linkings"));
  queue->runReady();
  // A minute of queue time lets pending timers fire, so a second completion from a timeout would
  // show up as an extra entry.
  queue->advance(std::chrono::minutes(1));

  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"automations: error", "devices: error", "groups under way: error",
                                            "groups: error", "linkings: error", "locations: error", "scenarios: error",
                                            "smarts: error"}))
      << "each completion once, with an error";
  // The copied context is the only way left to reach the cache and the router here.
  EXPECT_FALSE(context->cache.userInfo());
  EXPECT_TRUE(context->cache.locationList().empty());
  EXPECT_FALSE(context->router.context().accessToken());
  EXPECT_FALSE(context->router.context().appKey());
}

// The hub link a kept service holds outlives the facade too: its helpers run
// no timer, read nothing of the facade, and answer every call once.
TEST(DIZodi, TheHubLinkOfAServiceKeptPastItsFacadeDoesNothing) {
  // No expectation depends on these bytes, since every use of the frame below is meant to go
  // nowhere.
  class Frame : public KVXMsgBytes {
   public:
    Frame() { payloadData = {0x09, 0x0F, 0x40, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x03, 0x04}; }
  };
  dizodi::test::ScopedManualQueue queue;
  std::shared_ptr<KVXAuthServices> kept;
  std::optional<dizodi::ServiceContext> context;
  // Copied out of the context so that the test can call the helpers directly once their facade is
  // gone.
  dizodi::HubLink hub;
  {
    dizodi::test::TestFacade f;
    f.setCustomAuthenticate(KVXAuthMethod::withEmail{"a@b.cd", "secret"}, std::make_shared<AppHandler>());
    kept = f.auth();
    context.emplace(f.serviceContext());
    hub = context->hub;
  }
  // Well past the announcement, the publish gate's and the local deadline.
  queue->advance(std::chrono::minutes(10));

  std::vector<std::string> seen;
  auto errorCompletion = [&seen](std::optional<KVXError> error) {
    seen.push_back("error: " + (error ? error->description() : "-"));
  };
  // Set only if the action waiting for a connection runs. It must be dropped, not kept for later,
  // which is why the count of queued actions is checked as well.
  bool gatedRan = false;
  hub.mqtt->connect(errorCompletion);
  hub.mqtt->connectIfNeeded([&] { gatedRan = true; });
  hub.mqtt->subscribeEventTopics();
  hub.mqtt->subscribeUserReportTopic();
  hub.mqtt->sendPing();
  // The verdict would end the exchange at the first reply. As none arrives, the completion can
  // only come from the refusal to start without a session.
  dizodi::hub::HubRequest request = dizodi::hub::HubRequest::forCommand(
      Frame(), {"dev", "hub-1", "cmd"}, [](const auto&, const auto&) { return dizodi::hub::ReplyVerdict::finish(); });
  dizodi::hub::HubExchange::start(*context, std::move(request), [&](dizodi::detail::Result<void> result) {
    errorCompletion(dizodi::detail::errorOf(std::move(result)));
  });
  hub.localNetwork->startServer();
  hub.localNetwork->send(Frame().payloadData, {"hub-1"}, "home-1",
                         [&seen](bool ok) { seen.push_back(ok ? "local: sent" : "local: not sent"); });
  // None of these three calls passes a completion, so they add nothing to the recorded list.
  hub.control->sendDeviceCommand("dev-1", Frame());
  hub.control->sendControlCommand("1", "home-1", Frame());
  hub.control->sendLocationCommand("home-1", std::nullopt, nullptr, Frame().payloadData, true);
  EXPECT_FALSE(hub.control->signedIn());
  kept->getUserInfo(errorCompletion);
  queue->runReady();
  queue->advance(std::chrono::minutes(10));

  // The hub exchange's session ended with the facade.
  std::sort(seen.begin(), seen.end());
  // In sorted order these come from the MQTT connect, the kept service's user information, the hub
  // exchange and the local send. The gated action and the subscriptions have no entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"error: MQTT is not available: the library instance is gone",
                                            "error: The library instance of this service is gone",
                                            "error: You are not logged in", "local: not sent"}))
      << "each completion once, with the error";
  EXPECT_FALSE(gatedRan);
  EXPECT_EQ(hub.mqtt->queuedActions(), 0u);
  EXPECT_FALSE(hub.mqtt->mqtt());
  EXPECT_FALSE(hub.mqtt->appEvtTopic());
  EXPECT_FALSE(hub.localNetwork->server()->listeningPort()) << "no listener for hubs is left open";
  EXPECT_EQ(hub.localNetwork->pendingExchanges(), 0u);
}

// A client starts in production. Its environment byte is 0 for development and 1 for production,
// and switching back must restore it.
TEST(DIZodi, SetTargetEnviroment) {
  dizodi::test::TestFacade f;
  EXPECT_EQ(f.apiClient().environment(), KVXNetworkEnvironment::production);
  f.setTargetEnviroment(KVXNetworkEnvironment::development);
  EXPECT_EQ(f.apiClient().environmentByte(), 0);
  f.setTargetEnviroment(KVXNetworkEnvironment::production);
  EXPECT_EQ(f.apiClient().environmentByte(), 1);
}

// The process-wide accessors hand out the process facade's own objects.
TEST(DIZodi, ProcessObjectsAreTheSharedFacades) {
  auto& f = DIZodi::shared();
  EXPECT_EQ(&KVXDataManager::shared(), &KVXDataManager::shared());
  EXPECT_EQ(&KVXApiClient::shared(), &KVXApiClient::shared());
  ASSERT_TRUE(KVXMqttHelper::shared());
  // Pointer identity matters: a control helper with its own link would send commands over a
  // different connection from the one the accessors expose.
  EXPECT_EQ(KVXDeviceControlHelper::shared()->mqtt, KVXMqttHelper::shared());
  EXPECT_EQ(KVXDeviceControlHelper::shared()->localNetwork, KVXLocalNetworkHelper::shared());
  EXPECT_TRUE(std::dynamic_pointer_cast<KVXQmxCameraServices>(f.qmxCamera()));
}

// Month and day are written without leading zeros, so 7 March 2025 gives 2025.3.7. Berlin is one
// hour ahead of UTC in winter, so 23:30 on 31 December becomes 00:30 on 1 January 2026 and even
// the year changes.
TEST(DIZodi, VersionUsesTheDateInTheUsersZone) {
  using namespace std::chrono;
  struct Case {
    sys_seconds at;
    const char* zone;
    const char* text;
  };
  const Case cases[] = {
      {date::sys_days{date::year{2025} / 3 / 7} + hours(12), "UTC", "1.0.2 (2025.3.7)"},
      {date::sys_days{date::year{2026} / 1 / 1} + hours(0), "UTC", "1.0.2 (2026.1.1)"},
      {date::sys_days{date::year{2025} / 12 / 31} + hours(23), "UTC", "1.0.2 (2025.12.31)"},
      // 23:30 UTC on 31 December is already New Year in Berlin.
      {date::sys_days{date::year{2025} / 12 / 31} + hours(23) + minutes(30), "Europe/Berlin", "1.0.2 (2026.1.1)"},
  };
  for (const auto& c : cases) {
    dizodi::setWallClock([at = c.at] { return dizodi::SystemTime(at); });
    dizodi::setUserTimeZone(date::locate_zone(c.zone));
    EXPECT_EQ(DIZodi::shared().version(), c.text);
  }
  // Both settings outlive the test. Left alone, later tests in this process would run at the last
  // case's fixed instant in Berlin time.
  dizodi::setWallClock({});
  dizodi::setUserTimeZone(nullptr);
}

// The raw value of CLIENT is "default", not its own name. Matching is case-sensitive, so "Admin"
// yields no value.
TEST(KVXSystemTarget, RawValues) {
  EXPECT_EQ(dizodi::fromRawValue<KVXSystemTarget>(std::string_view("default")), KVXSystemTarget::CLIENT);
  EXPECT_EQ(dizodi::fromRawValue<KVXSystemTarget>(std::string_view("admin")), KVXSystemTarget::ADMIN);
  EXPECT_FALSE(dizodi::fromRawValue<KVXSystemTarget>(std::string_view("Admin")));
}

}  // namespace
