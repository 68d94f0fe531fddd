// Sending through real curl to the loopback cloud, and the repair of HTTP 401
// with one token refresh and one repeat.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/rest/router.h"
#include "dizodi/records/camera/qmx_camera.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/account/kivo_authen_handler.h"
#include "dizodi/services/camera/qmx_camera_services.h"

#include "support/cloud_paths.h"
#include "support/error_texts.h"
#include "support/held_answer.h"
#include "support/log_capture.h"
#include "support/rest_fixture.h"
#include "support/sign_in.h"

namespace {

using dizodi::test::ErrorOutcome;
using dizodi::test::kDeviceUpdatePath;
using dizodi::test::kExchangeTokenPath;
using dizodi::test::kNetworkErrorText;
using dizodi::test::kNotLoggedInText;
using dizodi::test::kUserExtraInfoPath;
using dizodi::test::Outcome;
using dizodi::test::RecordedRequest;
using dizodi::test::Reply;

constexpr const char* kAuthenticate = "You need to be authenticated first.";

// An app's handler whose token refresh the test controls.
class TestHandler : public KVXiAuth {
 public:
  bool isAuthenticated(const KVXAuthMethod&) override { return true; }
  void getAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> c) override { c(token, std::nullopt); }
  void refreshAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> c) override {
    ++refreshes;
    if (hold) {
      held = std::move(c);
      return;
    }
    finish(std::move(c));
  }
  void finish(dizodi::Completion<std::string> c) {
    if (failWith) {
      c(std::nullopt, failWith);
    } else {
      c(refreshedToken, std::nullopt);
    }
  }
  void release() { finish(std::move(held)); }

  std::string token = "old-token";
  std::string refreshedToken = "new-token";
  std::optional<KVXError> failWith;
  bool hold = false;
  dizodi::Completion<std::string> held;
  int refreshes = 0;
};

class RouterSendingTest : public dizodi::test::RestTest {
 protected:
  RouterSendingTest() {
    facade.setCustomAuthenticate(KVXAuthMethod::withEmail{"a@b.cd", "secret"}, handler);
    facade.setAccessToken("old-token");
  }

  // A sign-out as the router meets it: the answers of the session so far are
  // dropped, and `nextToken` (the next user's) is in use, or none.
  void endSession(std::optional<std::string> nextToken = std::string("other-token")) {
    router().dropEarlierAnswers();
    facade.setAccessToken(std::move(nextToken));
  }
  // Every token refresh the router asks for goes to `refresh`, which knows
  // nothing of sessions (as a refresher set on the router).
  void refreshWith(std::function<void(dizodi::ErrorCompletion)> refresh) {
    router().setDefaultRefresher([refresh = std::move(refresh)]() -> std::optional<dizodi::rest::TokenRefresher> {
      return dizodi::rest::TokenRefresher{"user", refresh};
    });
  }

  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
};

TEST_F(RouterSendingTest, A401IsRepairedByOneRefreshAndOneRepeat) {
  KVXUser user;
  user.token = "old-token";
  cache().setUserInfo(user);
  cloud.reply("POST", "/partner/location/getmeshaddr", {Reply{401, "{}"}, Reply{200, "17"}});

  Outcome<std::int64_t> out;
  router().request<std::int64_t>(KVXApiRouter::getLocationMeshAddress({{"locId", "l"}}), out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  EXPECT_EQ(out.value, 17) << out.message();
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(handler->refreshes, 1);

  auto sent = cloud.requestsTo("/partner/location/getmeshaddr");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer old-token");
  EXPECT_EQ(sent[1].header("authorization"), "Bearer new-token") << "the repeat is built anew";
  EXPECT_EQ(sent[1].json(), sent[0].json());
  EXPECT_EQ(facade.accessToken(), "new-token");
  EXPECT_EQ(cache().userInfo()->token, "new-token");
  EXPECT_EQ(router().waitingForRefresh(), 0u);
}

TEST_F(RouterSendingTest, UnrepairableAnswers) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::optional<KVXError> refreshError;
    std::size_t requests;
    int refreshes;
    const char* message;
  };
  const Case cases[] = {
      {"401 again after the repeat", {Reply{401, "{}"}}, std::nullopt, 2, 1, kAuthenticate},
      {"refresh fails", {Reply{401, "{}"}}, KVXError::custom("no", KVXErrorCode::unknow), 1, 1, kNetworkErrorText},
      {"403 is not repaired", {Reply{403, "{}"}}, std::nullopt, 1, 0, "Network request failed."},
      {"500 is not repaired", {Reply{500, "{}"}}, std::nullopt, 1, 0, "Bad request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clearRequests();
    cloud.reply("GET", kUserExtraInfoPath, c.replies);
    handler->refreshes = 0;
    handler->failWith = c.refreshError;

    Outcome<KVXUserExtraInfo> out;
    router().request<KVXUserExtraInfo>(KVXApiRouter::userExtraInfo(), out.completion());
    ASSERT_TRUE(runUntilCalled(out));
    EXPECT_FALSE(out.value);
    EXPECT_EQ(out.message(), c.message);
    EXPECT_EQ(out.calls, 1);
    cloudSettled();
    EXPECT_EQ(cloud.requestCount(), c.requests);
    EXPECT_EQ(handler->refreshes, c.refreshes);
  }
}

TEST_F(RouterSendingTest, ConcurrentUnauthorizedAnswersShareOneRefresh) {
  // Each device answers 401 to the old token and 200 to the new one.
  for (int i = 0; i < 5; ++i) {
    cloud.handle("GET", "/partner/device/get/d" + std::to_string(i), [](const RecordedRequest& r) {
      return r.header("authorization") == "Bearer new-token" ? Reply{200, R"({"code":"ok"})"} : Reply{401, "{}"};
    });
  }
  for (bool refreshFails : {false, true}) {
    SCOPED_TRACE(refreshFails ? "refresh fails" : "refresh succeeds");
    cloud.clearRequests();
    facade.setAccessToken("old-token");
    handler->refreshes = 0;
    handler->hold = true;
    handler->failWith = refreshFails ? std::optional(KVXError::custom("down", KVXErrorCode::unknow)) : std::nullopt;

    std::vector<Outcome<KVXActiveCode>> outs(5);
    for (int i = 0; i < 5; ++i) {
      router().request<KVXActiveCode>(KVXApiRouter::getDevice({{"uuid", "d" + std::to_string(i)}}),
                                      outs[i].completion());
    }
    // All five 401s wait for the one refresh.
    ASSERT_TRUE(runUntil([&] { return router().waitingForRefresh() == 5; }));
    EXPECT_EQ(handler->refreshes, 1);
    handler->release();
    ASSERT_TRUE(
        runUntil([&] { return std::all_of(outs.begin(), outs.end(), [](const auto& o) { return o.calls > 0; }); }));
    for (const auto& o : outs) {
      EXPECT_EQ(o.calls, 1);
      if (refreshFails) {
        EXPECT_EQ(o.message(), kNetworkErrorText);
      } else {
        ASSERT_TRUE(o.value) << o.message();
        EXPECT_EQ(o.value->code, "ok");
      }
    }
    EXPECT_EQ(handler->refreshes, 1);
    cloudSettled();
    EXPECT_EQ(cloud.requestCount(), refreshFails ? 5u : 10u) << "each request repeated at most once";
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(cloud.requestsTo("/partner/device/get/d" + std::to_string(i)).size(), refreshFails ? 1u : 2u);
    }
  }
}

// A request goes out only while the call it was made for is on: one whose call
// ended (its own time-out, a cancel) while its 401 waited for the refresh is
// not sent again, nor is one whose call ended before it left; one whose call
// still waits gets its one repeat.
TEST_F(RouterSendingTest, ARequestWhoseCallEndedIsNotSentAgain) {
  for (int i = 0; i < 3; ++i) {
    cloud.handle("GET", "/partner/device/get/d" + std::to_string(i), [](const RecordedRequest& r) {
      return r.header("authorization") == "Bearer new-token" ? Reply{200, R"({"code":"ok"})"} : Reply{401, "{}"};
    });
  }
  handler->hold = true;
  std::array<std::atomic<bool>, 3> ended{};
  ended[2] = true;  // d2's call ended before its request could leave
  std::array<Outcome<KVXActiveCode>, 3> outs;
  for (int i = 0; i < 3; ++i) {
    router().request<KVXActiveCode>(KVXApiRouter::getDevice({{"uuid", "d" + std::to_string(i)}}), outs[i].completion(),
                                    dizodi::detail::CallEnded([&ended, i] { return ended[i].load(); }));
  }
  // d0 and d1 wait for the refresh; d2 never left.
  ASSERT_TRUE(runUntil([&] { return router().waitingForRefresh() == 2; }));
  ended[1] = true;  // d1's call ends while its 401 waits
  handler->release();
  ASSERT_TRUE(
      runUntil([&] { return std::all_of(outs.begin(), outs.end(), [](const auto& o) { return o.calls > 0; }); }));

  ASSERT_TRUE(outs[0].value) << outs[0].message();
  EXPECT_EQ(outs[0].value->code, "ok");
  cloudSettled();
  EXPECT_EQ(cloud.requestsTo("/partner/device/get/d0").size(), 2u) << "the call still waiting gets its repeat";
  EXPECT_EQ(cloud.requestsTo("/partner/device/get/d1").size(), 1u) << "never sent again";
  EXPECT_EQ(cloud.requestsTo("/partner/device/get/d2").size(), 0u) << "never sent";
  for (int i = 1; i < 3; ++i) {
    EXPECT_FALSE(outs[i].value);
    EXPECT_EQ(outs[i].message(), kNetworkErrorText);
  }
  for (const auto& o : outs) EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(handler->refreshes, 1);
  EXPECT_EQ(router().waitingForRefresh(), 0u);
}

// An HTTP client that keeps what it is sent and answers only when told.
class KeepingClient : public dizodi::platform::HttpClient {
 public:
  void send(dizodi::platform::HttpRequest request, Completion completion) override {
    requests.push_back(std::move(request));
    completions.push_back(std::move(completion));
  }
  std::vector<dizodi::platform::HttpRequest> requests;
  std::vector<Completion> completions;
};

// A request the client keeps waiting for a connection can tell the client
// when nothing waits for its answer any more: its call or its session ended.
TEST_F(RouterSendingTest, ARequestTellsTheClientOnceItsAnswerIsNoLongerAwaited) {
  auto keeping = std::make_shared<KeepingClient>();
  dizodi::platform::setHttpClient(keeping);
  std::atomic<bool> ended{false};
  Outcome<KVXActiveCode> ofEndedCall, ofSession;
  router().request<KVXActiveCode>(KVXApiRouter::getDevice({{"uuid", "d0"}}), ofEndedCall.completion(),
                                  dizodi::detail::CallEnded([&ended] { return ended.load(); }));
  router().request<KVXActiveCode>(KVXApiRouter::getDevice({{"uuid", "d1"}}), ofSession.completion());
  ASSERT_TRUE(runUntil([&] { return keeping->requests.size() == 2; }));
  const auto abandoned = [&](std::size_t i) {
    const auto& ask = keeping->requests[i].abandoned;
    return ask && ask();
  };
  ASSERT_TRUE(keeping->requests[0].abandoned && keeping->requests[1].abandoned);
  EXPECT_FALSE(abandoned(0));
  EXPECT_FALSE(abandoned(1));
  ended = true;
  EXPECT_TRUE(abandoned(0));
  EXPECT_FALSE(abandoned(1));
  router().dropEarlierAnswers();
  EXPECT_TRUE(abandoned(1));

  for (auto& completion : keeping->completions) completion(dizodi::platform::HttpError{"The request was cancelled."});
  queue->runReady();
  EXPECT_EQ(ofEndedCall.calls, 1);
  EXPECT_EQ(ofSession.calls, 1);
}

// A refresh that fails, is refused or never reports ends every request waiting
// for it once with the network error; the next 401 starts a new refresh.
class RefreshFailureTest : public RouterSendingTest {
 protected:
  // Three requests whose devices answer 401 to any token but "access-2".
  std::vector<std::unique_ptr<Outcome<KVXActiveCode>>> sendThree() {
    std::vector<std::unique_ptr<Outcome<KVXActiveCode>>> outs;
    for (int i = 0; i < 3; ++i) {
      const std::string path = "/partner/device/get/d" + std::to_string(i);
      cloud.handle("GET", path, [](const RecordedRequest& r) {
        return r.header("authorization") == "Bearer access-2" ? Reply{200, R"({"code":"ok"})"} : Reply{401, "{}"};
      });
      outs.push_back(std::make_unique<Outcome<KVXActiveCode>>());
      router().request<KVXActiveCode>(KVXApiRouter::getDevice({{"uuid", "d" + std::to_string(i)}}),
                                      outs.back()->completion());
    }
    return outs;
  }
  void expectAllFailedOnce(const std::vector<std::unique_ptr<Outcome<KVXActiveCode>>>& outs) {
    queue->runReady();
    for (const auto& o : outs) {
      EXPECT_EQ(o->calls, 1);
      EXPECT_EQ(o->message(), kNetworkErrorText);
    }
    EXPECT_EQ(router().waitingForRefresh(), 0u);
  }
  // A later 401 refreshes again; this time the exchange answers a new token.
  void expectTheNextUnauthorizedAnswerRefreshesAgain(std::size_t exchangesBefore) {
    cloud.reply("POST", kExchangeTokenPath, Reply{200, R"({"access_token":"access-2","refresh_token":"refresh-2"})"});
    Outcome<KVXActiveCode> later;
    router().request<KVXActiveCode>(KVXApiRouter::getDevice({{"uuid", "d0"}}), later.completion());
    ASSERT_TRUE(runUntilCalled(later));
    ASSERT_TRUE(later.value) << later.message();
    EXPECT_EQ(later.value->code, "ok");
    EXPECT_EQ(cloud.requestsTo(kExchangeTokenPath).size(), exchangesBefore + 1);
  }
};

TEST_F(RefreshFailureTest, TheTokenExchangeAnswered401EndsTheWaitInsteadOfJoiningIt) {
  struct Case {
    const char* name;
    bool partnerMethod;  // else the built-in handler of the platform account
  };
  for (const Case& c : {Case{"partner method", true}, Case{"built-in handler", false}}) {
    SCOPED_TRACE(c.name);
    cloud.clearRequests();
    if (c.partnerMethod) {
      facade.setCustomAuthenticate(KVXAuthMethod::withPartnerAuthenticateMethod{}, nullptr);
    } else {
      facade.setCustomAuthenticate(dizodi::test::kivoAccount(), std::make_shared<KVXKivoAuthenHandler>(router()));
    }
    facade.setAccessToken("old-token");
    dizodi::detail::rememberToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY, "refresh-1");
    cloud.reply("POST", kExchangeTokenPath, Reply{401, "{}"});

    auto outs = sendThree();
    ASSERT_TRUE(runUntil([&] { return std::all_of(outs.begin(), outs.end(), [](auto& o) { return o->calls > 0; }); }));
    expectAllFailedOnce(outs);
    // Requests that meet their 401 after a refresh failed start the next one;
    // the exchange's own 401 never starts one.
    const auto exchanges = cloud.requestsTo(kExchangeTokenPath).size();
    EXPECT_GE(exchanges, 1u);
    EXPECT_LE(exchanges, outs.size());
    expectTheNextUnauthorizedAnswerRefreshesAgain(exchanges);
  }
}

TEST_F(RefreshFailureTest, AHandlerThatNeverCallsBackIsGivenUpAfterThirtySeconds) {
  KVXUser user;
  user.token = "old-token";
  cache().setUserInfo(user);
  handler->hold = true;
  auto outs = sendThree();
  ASSERT_TRUE(runUntil([&] { return router().waitingForRefresh() == 3; }));
  queue->advance(std::chrono::seconds(29));
  for (const auto& o : outs) EXPECT_EQ(o->calls, 0);
  queue->advance(std::chrono::seconds(1));
  expectAllFailedOnce(outs);
  EXPECT_EQ(handler->refreshes, 1);

  // The handler's late answer changes nothing for the requests given up.
  handler->refreshedToken = "access-2";
  handler->release();
  queue->runReady();
  for (const auto& o : outs) EXPECT_EQ(o->calls, 1);

  // Its token is kept all the same, the user's newest: in the cached user and
  // for the requests that follow, which need no refresh.
  EXPECT_EQ(facade.accessToken(), "access-2");
  EXPECT_EQ(cache().userInfo()->token, "access-2");
  Outcome<KVXActiveCode> next;
  router().request<KVXActiveCode>(KVXApiRouter::getDevice({{"uuid", "d2"}}), next.completion());
  ASSERT_TRUE(runUntilCalled(next));
  ASSERT_TRUE(next.value) << next.message();
  EXPECT_EQ(handler->refreshes, 1);

  // The next 401 asks the handler again.
  handler->hold = false;
  facade.setAccessToken("old-token");
  Outcome<KVXActiveCode> later;
  router().request<KVXActiveCode>(KVXApiRouter::getDevice({{"uuid", "d1"}}), later.completion());
  ASSERT_TRUE(runUntilCalled(later));
  ASSERT_TRUE(later.value) << later.message();
  EXPECT_EQ(handler->refreshes, 2);
}

// The owner of a router (here a facade of the test's own) goes while a token
// refresh waits and another request is in flight. Nothing of the router runs
// after it: the refresh's deadline, the late answer and the handler's late
// report each find it gone, and each caller is answered once, with the
// transport error.
TEST_F(RouterSendingTest, AnOwnerGoneWhileARefreshWaitsAndARequestIsInFlightAnswersEachCallerOnce) {
  std::promise<void> answerSlow;
  std::shared_future<void> slowMayAnswer = answerSlow.get_future().share();
  bool slowAnswered = false;
  auto letSlowAnswer = [&] {
    if (!std::exchange(slowAnswered, true)) answerSlow.set_value();
  };
  // The loopback server stops only once its handler has returned.
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } atExit{letSlowAnswer};
  std::atomic<bool> slowArrived = false;
  cloud.handle("GET", "/partner/device/get/slow", [slowMayAnswer, &slowArrived](const RecordedRequest&) {
    slowArrived = true;
    slowMayAnswer.wait();
    return Reply{200, R"({"code":"late"})"};
  });
  cloud.reply("GET", "/partner/device/get/d0", Reply{401, "{}"});

  auto holding = std::make_shared<TestHandler>();
  holding->hold = true;
  Outcome<KVXActiveCode> waiting;
  Outcome<KVXActiveCode> inFlight;
  {
    auto owner = std::make_unique<dizodi::test::TestFacade>();
    owner->apiClient().setHostSettings(*client().hostSettings());
    owner->cache().setPartnerInfo(cache().partnerInfo());
    owner->setCustomAuthenticate(KVXAuthMethod::withEmail{"a@b.cd", "secret"}, holding);
    owner->setAccessToken("old-token");
    owner->router().request<KVXActiveCode>(KVXApiRouter::getDevice({{"uuid", "d0"}}), waiting.completion());
    owner->router().request<KVXActiveCode>(KVXApiRouter::getDevice({{"uuid", "slow"}}), inFlight.completion());
    ASSERT_TRUE(runUntil([&] { return owner->router().waitingForRefresh() == 1 && slowArrived; }));
    ASSERT_EQ(holding->refreshes, 1);
  }

  // Past the refresh's deadline: the request that waited for it is answered.
  queue->advance(KVXRouter::refreshDeadline + std::chrono::seconds(1));
  EXPECT_EQ(waiting.calls, 1);
  EXPECT_EQ(waiting.message(), kNetworkErrorText);
  EXPECT_EQ(inFlight.calls, 0);

  // The answer in flight arrives after its router went.
  letSlowAnswer();
  ASSERT_TRUE(runUntilCalled(inFlight));
  EXPECT_FALSE(inFlight.value);
  EXPECT_EQ(inFlight.message(), kNetworkErrorText);

  // The handler's late report finds nothing to end.
  holding->release();
  queue->advance(std::chrono::minutes(1));
  EXPECT_EQ(waiting.calls, 1);
  EXPECT_EQ(inFlight.calls, 1);
}

TEST_F(RouterSendingTest, BuildFailuresReportOnceAndSendNothing) {
  dizodi::test::LogCapture log;
  cache().setPartnerInfo(std::nullopt);

  Outcome<KVXActiveCode> out;
  router().request<KVXActiveCode>(KVXApiRouter::generateCloudConfig({{"a", 1}}), out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  EXPECT_EQ(out.message(), kNetworkErrorText);

  // The firmware check reports the build error itself.
  client().setHostSettings(dizodi::HostSettings{cloud.baseURL(), "", "", "", "", ""});
  Outcome<KVXActiveCode> firmware;
  router().request<KVXActiveCode>(KVXApiRouter::getFirmwareLatestVersion(), firmware.completion(),
                                  dizodi::detail::ErrorBodyKind::platform,
                                  dizodi::detail::BuildFailureReport::buildError);
  ASSERT_TRUE(runUntilCalled(firmware));
  EXPECT_EQ(firmware.message(), "URL is nil.");

  queue->runReady();
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(firmware.calls, 1);
  cloudSettled();
  cloudSettled(staging);
  EXPECT_EQ(cloud.requestCount(), 0u);
  EXPECT_EQ(staging.requestCount(), 0u);
  EXPECT_TRUE(log.contains("DIZodi: baseURL could not be configured."));
}

// A missing host setting and an outage complete alike; the log tells them
// apart, with one line naming the cause of each failed request.
TEST_F(RouterSendingTest, EachFailureLogsItsCauseOnce) {
  std::string closedBase;
  {
    dizodi::test::LoopbackCloud gone;
    closedBase = gone.baseURL();
  }
  const dizodi::HostSettings reachable = *client().hostSettings();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* message;
    const char* logged;  // once; nothing else of a failure is logged
  };
  const Case cases[] = {
      {"no host set", [&] { client().setHostSettings(dizodi::HostSettings{}); }, kNetworkErrorText,
       "DIZodi: the host setting openAPIProduction is not set"},
      {"nothing listens", [&] { client().setHostSettings(dizodi::HostSettings{.openAPIProduction = closedBase}); },
       kNetworkErrorText, "DIZodi: the getBaseInfo request got no answer: "},
      {"the cloud fails",
       [&] {
         cloud.reply("GET", "/api/v1/appsdk/get/baseinfo", Reply{503, "{}"});
       },
       "Bad request", "DIZodi: the getBaseInfo request was answered with HTTP 503."},
      {"a 401 repaired by a refresh",
       [&] {
         cloud.reply("GET", "/api/v1/appsdk/get/baseinfo", {Reply{401, "{}"}, Reply{200, R"({"partnerId":"p"})"}});
       },
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client().setHostSettings(reachable);
    c.arrange();
    dizodi::test::LogCapture log;
    Outcome<KVXPartnerBaseInfo> out;
    router().request<KVXPartnerBaseInfo>(KVXApiRouter::getBaseInfo(), out.completion());
    ASSERT_TRUE(runUntilCalled(out));
    EXPECT_EQ(out.message(), c.message ? c.message : "(no error)");
    std::vector<std::string> causes;
    for (const auto& line : log.lines()) {
      if (line.find("host setting") != std::string::npos || line.find("request got no answer") != std::string::npos ||
          line.find("request was answered with HTTP") != std::string::npos) {
        causes.push_back(line);
      }
    }
    if (!c.logged) {
      EXPECT_TRUE(causes.empty()) << causes.front();
      continue;
    }
    ASSERT_EQ(causes.size(), 1u) << ::testing::PrintToString(causes);
    EXPECT_EQ(causes[0].rfind(c.logged, 0), 0u) << causes[0];
    // A line that ends in ": " goes on with the transport's own words.
    if (std::string_view(c.logged).ends_with(": ")) {
      EXPECT_GT(causes[0].size(), std::strlen(c.logged));
    }
  }
}

// A log handler that throws on every line changes nothing of a call: a
// failure that logs its cause still completes once, with its own error.
TEST_F(RouterSendingTest, AThrowingLogHandlerLeavesTheCompletion) {
  struct ThrowingLog {
    ThrowingLog() {
      dizodi::setLogHandler([](std::string_view) { throw std::runtime_error("disk full"); });
    }
    ~ThrowingLog() { dizodi::resetLogHandler(); }
  } throwing;
  const auto dropped = dizodi::droppedLogLines();
  client().setHostSettings(dizodi::HostSettings{});
  Outcome<KVXPartnerBaseInfo> out;
  router().request<KVXPartnerBaseInfo>(KVXApiRouter::getBaseInfo(), out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  queue->runReady();
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.message(), kNetworkErrorText);
  EXPECT_GT(dizodi::droppedLogLines(), dropped);
}

TEST_F(RouterSendingTest, A401WithNothingToRefreshWithIsHandedOn) {
  cloud.reply("GET", "/partner/location/get", Reply{401, "{}"});
  for (bool noService : {true, false}) {
    SCOPED_TRACE(noService ? "no authentication service" : "a method without a handler");
    cloud.clearRequests();
    if (noService) {
      facade.setAuth(nullptr);
    } else {
      facade.setCustomAuthenticate(KVXAuthMethod::withEmail{"a@b.cd", "secret"}, nullptr);
    }
    Outcome<std::vector<KVXActiveCode>> out;
    router().request<std::vector<KVXActiveCode>>(KVXApiRouter::getLocations(), out.completion());
    ASSERT_TRUE(runUntilCalled(out));
    EXPECT_EQ(out.message(), kAuthenticate);
    cloudSettled();
    EXPECT_EQ(cloud.requestCount(), 1u);
  }
}

// A request is repeated under the session it was sent in, never under a
// later one: one sent while no one was signed in is not repaired, and one
// whose user signed out while it waited for the refresh is not sent again.
TEST_F(RouterSendingTest, A401IsRepairedOnlyInTheSessionItWasSentIn) {
  for (const bool signedOutWhileWaiting : {false, true}) {
    SCOPED_TRACE(signedOutWhileWaiting ? "signed out while the refresh waited" : "sent with no one signed in");
    cloud.clearRequests();
    cloud.reply("GET", kUserExtraInfoPath, {Reply{401, "{}"}, Reply{200, "{}"}});
    handler->refreshes = 0;
    handler->hold = signedOutWhileWaiting;
    facade.setAccessToken(signedOutWhileWaiting ? std::optional<std::string>("old-token") : std::nullopt);

    Outcome<KVXUserExtraInfo> out;
    router().request<KVXUserExtraInfo>(KVXApiRouter::userExtraInfo(), out.completion());
    if (signedOutWhileWaiting) {
      ASSERT_TRUE(runUntil([&] { return router().waitingForRefresh() == 1; }));
      // The user leaves; a refresh that still succeeds brings another's token.
      router().dropEarlierAnswers();
      handler->release();
    }
    ASSERT_TRUE(runUntilCalled(out));
    EXPECT_FALSE(out.value);
    EXPECT_EQ(out.message(), signedOutWhileWaiting ? kNotLoggedInText : kAuthenticate);
    EXPECT_EQ(out.calls, 1);
    cloudSettled();
    EXPECT_EQ(cloud.requestCount(), 1u) << "never sent again";
    EXPECT_EQ(handler->refreshes, signedOutWhileWaiting ? 1 : 0);
    EXPECT_EQ(router().waitingForRefresh(), 0u);
  }
}

// The router's own session rule, with nothing else in the way: a request
// made without a session mark (as the user's information, a token exchange
// or a list are) whose answer comes after the sign-out hands its caller no
// value, while another user is signed in by then; in the same session the
// answer goes through.
TEST_F(RouterSendingTest, AnAnswerAfterTheSignOutReachesNoCallerWithoutASessionMark) {
  const std::string path = "/partner/device/get/d1";
  auto getD1 = [] { return KVXApiRouter::getDevice({{"uuid", "d1"}}); };
  // What a caller heard: whether it got a value, and how often it was called.
  struct Heard {
    bool value = false;
    int calls = 0;
  };
  struct Case {
    const char* name;
    std::function<void(Heard&)> send;
  };
  const std::vector<Case> cases = {
      {"a decoded answer",
       [&](Heard& heard) {
         router().request<KVXActiveCode>(getD1(), [&heard](std::optional<KVXActiveCode> value, auto) {
           heard.value = value.has_value();
           ++heard.calls;
         });
       }},
      {"a record",
       [&](Heard& heard) {
         router().requestRecord<KVXDevice>(getD1(), dizodi::detail::ExpectedRecord::named("d1"),
                                           [&heard](std::optional<KVXDevice> value, auto) {
                                             heard.value = value.has_value();
                                             ++heard.calls;
                                           });
       }},
      {"an undecoded answer",
       [&](Heard& heard) {
         router().send(
             getD1(),
             [&heard](dizodi::platform::HttpResult result) {
               heard.value = result.ok();
               ++heard.calls;
             },
             nullptr);
       }},
  };
  std::vector<std::unique_ptr<Heard>> heards;
  for (const auto& c : cases) {
    for (const bool signedOut : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (signedOut ? ", answered after the sign-out" : ", in the same session"));
      facade.setAccessToken("old-token");
      dizodi::test::HeldAnswer held;
      cloud.handle("GET", path, held.handler(R"({"uuid":"d1","code":"ok"})", [q = queue.get()] { q->post([] {}); }));
      auto& heard = *heards.emplace_back(std::make_unique<Heard>());
      c.send(heard);
      ASSERT_TRUE(runUntil([&] { return held.asked(); }));
      if (signedOut) endSession();
      held.release();
      ASSERT_TRUE(runUntil([&] { return heard.calls > 0; }));
      EXPECT_EQ(heard.value, !signedOut);
      cloudSettled();
      EXPECT_EQ(heard.calls, 1);
    }
  }
  for (const auto& heard : heards) EXPECT_EQ(heard->calls, 1);
}

// The router's rule for a 401 that waited for a refresh, with a refresher
// set on the router that simply succeeds (it knows nothing of sessions, as
// the user's refresher does): a request whose user signed out while it
// waited is not sent again, under the next user's token or any other; in the
// same session it gets its repeat.
TEST_F(RouterSendingTest, ARefresherThatSucceedsAfterTheSignOutRepeatsNothing) {
  int asked = 0;
  dizodi::ErrorCompletion refreshed;
  refreshWith([&](dizodi::ErrorCompletion done) {
    ++asked;
    refreshed = std::move(done);
  });
  for (const bool signedOut : {false, true}) {
    SCOPED_TRACE(signedOut ? "signed out while the refresh waited" : "the same session");
    cloud.clearRequests();
    cloud.reply("GET", kUserExtraInfoPath, {Reply{401, "{}"}, Reply{200, "{}"}});
    facade.setAccessToken("old-token");
    asked = 0;
    Outcome<KVXUserExtraInfo> out;
    router().request<KVXUserExtraInfo>(KVXApiRouter::userExtraInfo(), out.completion());
    ASSERT_TRUE(runUntil([&] { return router().waitingForRefresh() == 1; }));
    if (signedOut) endSession();
    std::exchange(refreshed, nullptr)(std::nullopt);
    ASSERT_TRUE(runUntilCalled(out));
    EXPECT_EQ(out.value.has_value(), !signedOut) << out.message();
    cloudSettled();
    EXPECT_EQ(cloud.requestCount(), signedOut ? 1u : 2u);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(router().waitingForRefresh(), 0u);
  }
}

// A 401 that comes after its request's session or call ended asks no
// refresher at all (which a later check would otherwise have to undo): it
// ends its call once, with nothing sent again.
TEST_F(RouterSendingTest, A401AfterItsSessionOrCallEndedAsksNoRefresher) {
  const std::string path = "/partner/device/get/d1";
  int asked = 0;
  refreshWith([&](dizodi::ErrorCompletion done) {
    ++asked;
    done(std::nullopt);
  });
  for (const bool sessionEnded : {true, false}) {
    SCOPED_TRACE(sessionEnded ? "the session ended" : "the call ended");
    cloud.clearRequests();
    facade.setAccessToken("old-token");
    dizodi::test::HeldAnswer held;
    cloud.handle("GET", path, held.holding(Reply{401, "{}"}, [q = queue.get()] { q->post([] {}); }));
    std::atomic<bool> callEnded{false};
    Outcome<KVXActiveCode> out;
    router().request<KVXActiveCode>(KVXApiRouter::getDevice({{"uuid", "d1"}}), out.completion(),
                                    dizodi::detail::CallEnded([&callEnded] { return callEnded.load(); }));
    ASSERT_TRUE(runUntil([&] { return held.asked(); }));
    if (sessionEnded) {
      endSession();
    } else {
      callEnded = true;
    }
    held.release();
    ASSERT_TRUE(runUntilCalled(out));
    EXPECT_FALSE(out.value);
    EXPECT_EQ(asked, 0);
    cloudSettled();
    EXPECT_EQ(cloud.requestCount(), 1u);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(router().waitingForRefresh(), 0u);
  }
}

// A request made for a call carries the session the call began in: once that
// session has ended (a sign-out, also one another user's sign-in follows) it
// is not sent under any token, and its call ends once with KVXError's
// unAuthenticated; an answer that comes after the session ended ends it the
// same way; while the session is on it goes out as any other.
TEST_F(RouterSendingTest, ARequestOfACallWhoseSessionEndedIsNotSent) {
  const auto path = std::string("/partner/device/get/d1");
  cloud.reply("GET", path, Reply{200, R"({"code":"ok"})"});
  auto getD1 = [] { return KVXApiRouter::getDevice({{"uuid", "d1"}}); };

  Outcome<KVXActiveCode> on;
  router().request<KVXActiveCode>(getD1(), on.completion(), router().sessionMark());
  ASSERT_TRUE(runUntilCalled(on));
  EXPECT_TRUE(on.value) << on.message();

  // Ended before the requests left; another user is signed in by then.
  cloud.clearRequests();
  const auto before = router().sessionMark();
  endSession();
  Outcome<KVXActiveCode> plain;
  Outcome<KVXDevice> record;
  router().request<KVXActiveCode>(getD1(), plain.completion(), before);
  router().requestRecord<KVXDevice>(KVXApiRouter::updateDevice({{"uuid", "d1"}}),
                                    dizodi::detail::ExpectedRecord::named("d1"), record.completion(), before);
  ASSERT_TRUE(runUntilCalled(plain));
  ASSERT_TRUE(runUntilCalled(record));
  for (const auto& error : {plain.error, record.error}) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KVXError::Kind::unAuthenticated);
  }
  EXPECT_FALSE(plain.value || record.value);

  // Ended while the answer was under way.
  dizodi::test::HeldAnswer held;
  cloud.handle("GET", path, held.handler(R"({"code":"ok"})"));
  Outcome<KVXActiveCode> late;
  router().request<KVXActiveCode>(getD1(), late.completion(), router().sessionMark());
  ASSERT_TRUE(held.waitUntilAsked());
  router().dropEarlierAnswers();
  held.release();
  ASSERT_TRUE(runUntilCalled(late));
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->kind(), KVXError::Kind::unAuthenticated);
  EXPECT_FALSE(late.value);

  cloudSettled();
  EXPECT_EQ(cloud.requestCount(), 1u) << "only the one answered late went out";
  for (const int calls : {on.calls, plain.calls, record.calls, late.calls}) EXPECT_EQ(calls, 1);
}

// An answer that comes after the session its request was sent in ended (a
// sign-out, also one another user's sign-in follows) is no answer: a request
// sent without a mark of its call ends once with "You are not logged in",
// decoded by the router or handed on undecoded, as a marked one does.
TEST_F(RouterSendingTest, AnAnswerAfterItsSessionEndedSaysNoOneIsLoggedIn) {
  const auto path = std::string("/partner/device/get/d1");
  auto getD1 = [] { return KVXApiRouter::getDevice({{"uuid", "d1"}}); };
  struct Case {
    const char* name;
    std::optional<std::string> nextUser;  // signed in before the answer comes
    bool undecoded;                       // through send(), the caller decoding
  };
  const Case cases[] = {
      {"signed out", std::nullopt, false},
      {"another user signed in", "other-token", false},
      {"signed out, handed on undecoded", std::nullopt, true},
      {"another user signed in, handed on undecoded", "other-token", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    facade.setAccessToken("old-token");
    dizodi::test::HeldAnswer held;
    cloud.handle("GET", path, held.handler(R"({"code":"ok"})", [q = queue.get()] { q->post([] {}); }));
    Outcome<KVXActiveCode> out;
    if (c.undecoded) {
      router().send(
          getD1(),
          [done = out.completion()](dizodi::platform::HttpResult result) {
            EXPECT_TRUE(!result.ok() && result.error().sessionEnded);
            auto checked = dizodi::detail::checkAnswer(result, dizodi::detail::ErrorBodyKind::platform);
            done(std::nullopt, checked.ok() ? std::nullopt : std::optional<KVXError>(checked.error()));
          },
          nullptr);
    } else {
      router().request<KVXActiveCode>(getD1(), out.completion());
    }
    ASSERT_TRUE(runUntil([&] { return held.asked(); }));
    endSession(c.nextUser);
    held.release();
    ASSERT_TRUE(runUntilCalled(out));
    EXPECT_FALSE(out.value);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind(), KVXError::Kind::unAuthenticated);
    EXPECT_EQ(out.message(), kNotLoggedInText);
    EXPECT_EQ(out.error->errorCode(), KVXErrorCode::unknow);
    EXPECT_EQ(out.calls, 1);
  }
}

// The process's HTTP client, counting the answers it has handed the router
// (on the library queue), so a test can wait for an answer that must change
// nothing.
class CountingHttpClient : public dizodi::platform::HttpClient {
 public:
  explicit CountingHttpClient(std::shared_ptr<dizodi::platform::HttpClient> inner) : inner_(std::move(inner)) {}
  void send(dizodi::platform::HttpRequest request, Completion completion) override {
    inner_->send(std::move(request),
                 [delivered = delivered_, completion = std::move(completion)](dizodi::platform::HttpResult result) {
                   completion(std::move(result));
                   ++*delivered;
                 });
  }
  int delivered() const { return *delivered_; }

 private:
  std::shared_ptr<dizodi::platform::HttpClient> inner_;
  std::shared_ptr<int> delivered_ = std::make_shared<int>(0);
};

// A sign-out ends every request of its session at once, however it was sent
// and wherever it waits (for the cloud, or for a token refresh): its caller
// hears "You are not logged in" once, from a task posted right after the
// sign-out (not inside it), long before the cloud answers; the answer that
// comes later reaches no one and is neither repaired nor repeated, and a
// refresh that succeeds afterwards sends nothing again.
TEST_F(RouterSendingTest, ASignOutEndsEveryRequestOfItsSessionAtOnce) {
  const auto client = std::make_shared<CountingHttpClient>(dizodi::platform::httpClient());
  dizodi::platform::setHttpClient(client);
  const std::string path = "/partner/device/get/d1";
  auto getD1 = [] { return KVXApiRouter::getDevice({{"uuid", "d1"}}); };
  dizodi::ErrorCompletion refreshed;
  refreshWith([&](dizodi::ErrorCompletion done) { refreshed = std::move(done); });
  // What a caller heard.
  struct Heard {
    bool value = false;
    std::optional<KVXError> error;
    bool sessionEnded = false;  // an undecoded answer's mark
    int calls = 0;
  };
  auto decoded = [](Heard& heard) {
    return [&heard](auto value, std::optional<KVXError> error) {
      heard.value = value.has_value();
      heard.error = std::move(error);
      ++heard.calls;
    };
  };
  struct Case {
    const char* name;
    Reply reply;  // held until the test lets it go
    std::function<void(Heard&)> send;
  };
  const std::vector<Case> cases = {
      {"a decoded answer", Reply{200, R"({"code":"ok"})"},
       [&](Heard& heard) { router().request<KVXActiveCode>(getD1(), decoded(heard)); }},
      {"a record", Reply{200, R"({"uuid":"d1"})"},
       [&](Heard& heard) {
         router().requestRecord<KVXDevice>(getD1(), dizodi::detail::ExpectedRecord::named("d1"), decoded(heard));
       }},
      {"a call's request, with its session", Reply{200, R"({"code":"ok"})"},
       [&](Heard& heard) { router().request<KVXActiveCode>(getD1(), decoded(heard), router().sessionMark()); }},
      {"an undecoded answer", Reply{200, R"({"code":"ok"})"},
       [&](Heard& heard) {
         router().send(
             getD1(),
             [&heard](dizodi::platform::HttpResult result) {
               heard.value = result.ok();
               heard.sessionEnded = !result.ok() && result.error().sessionEnded;
               if (heard.sessionEnded) heard.error = KVXError::unAuthenticated();
               ++heard.calls;
             },
             nullptr);
       }},
      {"a 401 waiting for its token refresh", Reply{401, "{}"},
       [&](Heard& heard) { router().request<KVXActiveCode>(getD1(), decoded(heard)); }},
  };
  std::vector<std::unique_ptr<Heard>> heards;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clearRequests();
    facade.setAccessToken("old-token");
    const bool refreshing = c.reply.status == 401;
    dizodi::test::HeldAnswer held;
    cloud.handle("GET", path, held.holding(c.reply, [q = queue.get()] { q->post([] {}); }));
    if (refreshing) held.release();  // the 401 comes at once; the refresh waits
    auto& heard = *heards.emplace_back(std::make_unique<Heard>());
    const int delivered = client->delivered();
    c.send(heard);
    ASSERT_TRUE(runUntil([&] { return refreshing ? router().waitingForRefresh() == 1 : held.asked(); }));

    endSession();
    EXPECT_EQ(heard.calls, 0) << "never inside the sign-out";
    bool marker = false;
    queue->post([&] {
      marker = true;
      EXPECT_EQ(heard.calls, 1) << "ended before a task posted right after the sign-out";
    });
    ASSERT_TRUE(runUntil([&] { return marker; }));
    EXPECT_EQ(heard.calls, 1);
    EXPECT_FALSE(heard.value);
    ASSERT_TRUE(heard.error);
    EXPECT_EQ(heard.error->kind(), KVXError::Kind::unAuthenticated);
    EXPECT_EQ(heard.error->description(), kNotLoggedInText);
    if (std::string_view(c.name) == "an undecoded answer") {
      EXPECT_TRUE(heard.sessionEnded);
    }
    EXPECT_EQ(router().waitingForRefresh(), 0u);

    // The cloud answers (the refresh succeeds) afterwards: nothing of it goes on.
    if (refreshing) {
      ASSERT_TRUE(refreshed);
      std::exchange(refreshed, nullptr)(std::nullopt);
    } else {
      held.release();
      ASSERT_TRUE(runUntil([&] { return client->delivered() == delivered + 1; }));
    }
    queue->runReady();
    cloudSettled();
    EXPECT_EQ(cloud.requestCount(), 1u) << "neither repaired nor repeated";
    EXPECT_EQ(heard.calls, 1);
  }
  for (const auto& heard : heards) EXPECT_EQ(heard->calls, 1);
}

TEST_F(RouterSendingTest, PartnerMethodRefreshesWithTheRememberedToken) {
  facade.setCustomAuthenticate(KVXAuthMethod::withPartnerAuthenticateMethod{}, nullptr);
  dizodi::detail::rememberToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY, "refresh-1");
  cloud.reply("POST", kExchangeTokenPath, Reply{200, R"({"access_token":"access-2","refresh_token":"refresh-2"})"});
  cloud.handle("GET", "/partner/scenario/get", [](const RecordedRequest& r) {
    return r.header("authorization") == "Bearer access-2" ? Reply{200, "[]"} : Reply{401, "{}"};
  });

  Outcome<std::vector<KVXActiveCode>> out;
  router().request<std::vector<KVXActiveCode>>(KVXApiRouter::getAllScenario(), out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  EXPECT_TRUE(out.value) << out.message();

  auto exchange = cloud.requestsTo(kExchangeTokenPath);
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0].header("x-token"), "refresh-1");
  EXPECT_EQ(exchange[0].header("x-granttype"), "REFRESH_TOKEN");
  EXPECT_EQ(facade.accessToken(), "access-2");
  EXPECT_EQ(dizodi::detail::rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY), "access-2");
  EXPECT_EQ(dizodi::detail::rememberedToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY), "refresh-2");
}

TEST_F(RouterSendingTest, TransportErrorsNeverRefresh) {
  std::string closedBase;
  {
    dizodi::test::LoopbackCloud gone;
    closedBase = gone.baseURL();
  }
  cache().setPartnerInfo(KVXPartnerBaseInfo{std::vector<KVXAPIEndpoint>{{closedBase + "/"}}, "p"});
  Outcome<KVXActiveCode> out;
  router().request<KVXActiveCode>(KVXApiRouter::getCustomToken(), out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  EXPECT_EQ(out.message(), kNetworkErrorText);
  EXPECT_EQ(handler->refreshes, 0);
}

TEST_F(RouterSendingTest, WithoutACompletionTheRequestStillGoesAndIsRepaired) {
  cloud.reply("POST", kDeviceUpdatePath, {Reply{401, "{}"}, Reply{200, "{}"}});
  const auto before = router().task();
  router().request<KVXActiveCode>(KVXApiRouter::updateDevice({{"uuid", "d"}}), nullptr);
  router().request<KVXActiveCode>(KVXApiRouter::updateDevice({{"uuid", "d"}}), nullptr);
  ASSERT_TRUE(runUntil([&] { return cloud.requestCount() == 3; }));
  EXPECT_EQ(handler->refreshes, 1);
  EXPECT_EQ(router().task(), before + 3) << "two starts and one repeat";
}

TEST_F(RouterSendingTest, AnswersPastTheSizeLimitEndOnceWithTheirOwnError) {
  constexpr const char* kTooLarge = "The response is larger than the size limit.";
  EXPECT_EQ(dizodi::HostSettings{}.maxResponseBytes, 16777216u);
  dizodi::test::LogCapture log;

  // Sends the mesh-address request once; the answer is 17 padded with spaces.
  auto ask = [&](Reply reply) {
    cloud.reply("POST", "/partner/location/getmeshaddr", std::move(reply));
    auto out = std::make_unique<Outcome<std::int64_t>>();
    router().request<std::int64_t>(KVXApiRouter::getLocationMeshAddress({{"locId", "l"}}), out->completion());
    EXPECT_TRUE(runUntilCalled(*out));
    return out;
  };
  auto padded = [](std::size_t size) { return "17" + std::string(size - 2, ' '); };

  // The default limit: one byte over 16 MiB, announced with its length.
  {
    auto out = ask(Reply{200, padded(16777217)});
    EXPECT_FALSE(out->value);
    EXPECT_EQ(out->message(), kTooLarge);
    EXPECT_TRUE(log.contains("DIZodi: an answer was larger than maxResponseBytes (16777216 bytes) and was dropped."));
  }

  // The limit is the host settings' own.
  auto hosts = *client().hostSettings();
  hosts.maxResponseBytes = 1024;
  client().setHostSettings(hosts);
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::int64_t> value;
    const char* message;
  };
  const Case cases[] = {
      {"at the limit", Reply{200, padded(1024)}, 17, "(no error)"},
      {"one byte over", Reply{200, padded(1025)}, std::nullopt, kTooLarge},
      {"endless chunks", Reply{200, std::string(100, ' '), "application/json", {}, true}, std::nullopt, kTooLarge},
      {"an error body past the limit", Reply{400, padded(1025)}, std::nullopt, kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto out = ask(c.reply);
    EXPECT_EQ(out->value, c.value);
    EXPECT_EQ(out->message(), c.message);
    EXPECT_EQ(log.contains("maxResponseBytes (1024 bytes)"), c.value == std::nullopt);
    // The next request goes through, and the first completion ran only once.
    auto next = ask(Reply{200, "18"});
    EXPECT_EQ(next->value, 18);
    EXPECT_EQ(out->calls, 1);
  }
  EXPECT_EQ(handler->refreshes, 0);
}

// The partner camera service with a linking-token refresh the test controls.
class CameraService : public KVXQmxCameraServices {
 public:
  using KVXQmxCameraServices::KVXQmxCameraServices;
  void refreshTokenWith(const std::string& linkingUuid,
                        dizodi::Completion<KVXLinkingAuthenticateData> completion) override {
    refreshed.push_back(linkingUuid);
    if (failWith) return completion(std::nullopt, failWith);
    KVXLinkingAuthenticateData data;
    data.accessToken = "fresh";
    completion(data, std::nullopt);
  }
  std::vector<std::string> refreshed;
  std::optional<KVXError> failWith;
};

// An app's own camera service: the router cannot refresh through it.
class OtherCameraService : public KVXiQmxCameraServices {
 public:
  std::optional<std::string> clientID() const override { return std::nullopt; }
  void config(const std::string&) override {}
  void authenticateWith(const std::string&, dizodi::Completion<KVXLinkingInfo>) override {}
  void refreshTokenWith(const std::string&, dizodi::Completion<KVXLinkingAuthenticateData>) override {}
  void getListCamera(dizodi::Completion<std::vector<KVXQmxCameraDetail>>) override {}
  void addCameraWith(const KVXQmxCameraDetail&, dizodi::ErrorCompletion) override {}
  void unlinkCurrentQMXCameraAccount(dizodi::Completion<bool>) override {}
};

KVXLinkingInfo linking(std::optional<std::int64_t> service, std::optional<std::string> uuid) {
  KVXLinkingInfo l;
  l.service = service;
  l.uuid = std::move(uuid);
  return l;
}

TEST_F(RouterSendingTest, TheCameraListIsRepairedThroughTheCameraLinking) {
  auto camera = std::make_shared<CameraService>(facade.serviceContext());
  facade.setQmxCamera(camera);
  const std::string other = "http://localhost:" + std::to_string(cloud.port());
  struct Case {
    const char* name;
    std::vector<KVXLinkingInfo> linkings;
    bool cameraService;
    std::optional<KVXError> cameraFailure;
    const char* refreshedUuid;  // nullptr: the user's token is refreshed instead
    const char* message;        // nullptr: the repeat succeeds
  };
  const Case cases[] = {
      {"first camera linking",
       {linking(std::nullopt, "x"), linking(1, "ga"), linking(64, "cam-1"), linking(64, "cam-2")},
       true,
       std::nullopt,
       "cam-1",
       nullptr},
      {"camera refresh fails",
       {linking(64, "cam-1")},
       true,
       KVXError::custom("x", KVXErrorCode::unknow),
       "cam-1",
       "Please check your network connection."},
      {"first camera linking without uuid",
       {linking(64, std::nullopt), linking(64, "cam-2")},
       true,
       std::nullopt,
       nullptr,
       nullptr},
      {"no camera linking", {linking(1, "ga")}, true, std::nullopt, nullptr, nullptr},
      {"not the library's camera service", {linking(64, "cam-1")}, false, std::nullopt, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    camera->refreshed.clear();
    camera->failWith = c.cameraFailure;
    handler->refreshes = 0;
    if (c.cameraService) {
      facade.setQmxCamera(camera);
    } else {
      facade.setQmxCamera(std::make_shared<OtherCameraService>());
    }
    cache().setUserLinkings(c.linkings);
    cloud.reply("POST", "/api/v2/provider/camera/list/", {Reply{401, "{}"}, Reply{200, "{}"}});

    Outcome<KVXQmxListCameraResponse> out;
    router().request<KVXQmxListCameraResponse>(KVXApiRouter::getListQMXCamera({{"token", "stale"}}, other),
                                               out.completion());
    ASSERT_TRUE(runUntilCalled(out));
    EXPECT_EQ(out.calls, 1);
    if (c.refreshedUuid) {
      EXPECT_EQ(camera->refreshed, std::vector<std::string>{c.refreshedUuid});
      EXPECT_EQ(handler->refreshes, 0);
      if (!c.message) {
        // The repeat carries the refreshed token.
        EXPECT_EQ(cloud.lastRequest().json()["token"], "fresh");
        EXPECT_EQ(cloud.lastRequest().header("authorization"), "Token fresh");
      }
    } else {
      EXPECT_TRUE(camera->refreshed.empty());
      EXPECT_EQ(handler->refreshes, 1);
    }
    if (c.message) {
      EXPECT_EQ(out.message(), c.message);
    } else {
      EXPECT_TRUE(out.value) << out.message();
    }
  }

  // Any other route is repaired with the user's token while a camera linking exists.
  cache().setUserLinkings({linking(64, "cam-1")});
  cloud.reply("GET", "/partner/linking/get", {Reply{401, "{}"}, Reply{200, "[]"}});
  handler->refreshes = 0;
  camera->refreshed.clear();
  Outcome<std::vector<KVXLinkingInfo>> links;
  router().request<std::vector<KVXLinkingInfo>>(KVXApiRouter::getAllLinking(), links.completion());
  ASSERT_TRUE(runUntilCalled(links));
  EXPECT_TRUE(links.value) << links.message();
  EXPECT_EQ(handler->refreshes, 1);
  EXPECT_TRUE(camera->refreshed.empty());
}

}  // namespace
