// The facade's configuration and the reload of a remembered user's data,
// against the loopback cloud.
#include <gtest/gtest.h>

#include "dizodi/cache/data_manager.h"
#include "dizodi/services/account/user_services.h"
#include "dizodi/facade/dizodi.h"

#include "support/rest_fixture.h"

namespace {

using dizodi::test::ErrorOutcome;
using dizodi::test::Reply;

constexpr const char* kBaseInfoPath = "/api/v1/appsdk/get/baseinfo";

// Records what a config completion reports. The completion captures this object's address, so the
// object must stay where it is; once it is destroyed the token expires and a late call returns
// without writing to it. An empty ok means the completion has not been called, which differs from
// a reported false.
struct ConfigOutcome {
  std::optional<bool> ok;
  std::optional<KVXError> error;
  int calls = 0;
  dizodi::test::Liveness alive;
  DIZodi::ConfigCompletion completion() {
    return [this, token = alive.token()](bool b, std::optional<KVXError> e) {
      if (token.expired()) return;
      ok = b;
      error = std::move(e);
      ++calls;
    };
  }
};

// An app handler with a remembered token; the user-information step uses the
// protocol's default (no user).
class TokenHandler : public KVXiAuth {
 public:
  bool isAuthenticated(const KVXAuthMethod&) override { return true; }
  void getAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> c) override {
    ++tokenRequests;
    // A test sets the error to make the token step fail and resets it to let the reload get
    // further.
    if (error) {
      c(std::nullopt, error);
    } else {
      c("handler-token", std::nullopt);
    }
  }
  void refreshAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> c) override { c("t", std::nullopt); }
  std::optional<KVXError> error;
  int tokenRequests = 0;
};

// The user service's extra information, as the test wants it.
class ExtraInfoService : public KVXUserServices {
 public:
  using KVXUserServices::KVXUserServices;
  // Answers at once from the fields below, with no request to the cloud. The call count shows
  // whether a reload got as far as this step.
  void getUserExtraInfo(dizodi::Completion<KVXUserExtraInfo> completion) override {
    ++calls;
    completion(info, error);
  }
  // Engaged by default, since a default record counts as an enabled account and lets the reload
  // continue. To simulate a failed request, a test resets this and sets the error.
  std::optional<KVXUserExtraInfo> info = KVXUserExtraInfo{};
  std::optional<KVXError> error;
  int calls = 0;
};

// Replaces two steps of the reload, the extra information with a fake and the list loading with a
// counter, so these tests need no replies for either. The base class provides the facade before
// the members here are initialised, which the extra service relies on for its context.
class FacadeConfigTest : public dizodi::test::RestTest {
 protected:
  FacadeConfigTest() {
    facade.setUser(extra);
    facade.homeLoader().setListLoader([this](dizodi::ErrorCompletion done) {
      ++listLoads;
      done(std::nullopt);
    });
  }

  // Takes the server as a parameter because the development test expects the request at staging
  // instead of the usual cloud.
  void reply(dizodi::test::LoopbackCloud& server, Reply r) { server.reply("GET", kBaseInfoPath, std::move(r)); }

  std::shared_ptr<TokenHandler> handler = std::make_shared<TokenHandler>();
  std::shared_ptr<ExtraInfoService> extra = std::make_shared<ExtraInfoService>(facade.serviceContext());
  int listLoads = 0;
};

// Has both an endpoint URL and a partner id, which is what a reload needs to call the record
// complete. The id "p-2" tells a fetched record from the ones the tests put in the cache.
const char* kBaseInfo = R"({"apiEndpoints":[{"url":"https://partner.example.com/v1/"}],"partnerId":"p-2"})";

TEST_F(FacadeConfigTest, ConfigCachesThePartnerInformation) {
  reply(cloud, Reply{200, kBaseInfo});
  ConfigOutcome out;
  facade.config("key-1", "secret-1", out.completion());
  ASSERT_TRUE(runUntil([&] { return out.calls > 0; }));
  EXPECT_EQ(out.ok, true);
  EXPECT_FALSE(out.error);
  auto info = cache().partnerInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->partnerID, "p-2");
  EXPECT_EQ(info->firstEndpointURL(), "https://partner.example.com/v1/");

  auto r = cloud.lastRequest();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, kBaseInfoPath);
  // The request already carries the new credentials, so config has to store them before it sends.
  EXPECT_EQ(r.header("x-appkey"), "key-1");
  EXPECT_EQ(r.header("x-appsecret"), "secret-1");

  // A second call replaces both the credentials and the cached information.
  reply(cloud, Reply{200, R"({"partnerId":"p-3"})"});
  // A fresh outcome starts its count at zero, so the wait cannot be satisfied by the first call.
  // The second answer has no endpoint list and still succeeds: config itself accepts any answer
  // that decodes.
  ConfigOutcome again;
  facade.config("key-2", "secret-2", again.completion());
  ASSERT_TRUE(runUntil([&] { return again.calls > 0; }));
  EXPECT_EQ(again.ok, true);
  EXPECT_EQ(cache().partnerInfo()->partnerID, "p-3");
  EXPECT_EQ(facade.appKey(), "key-2");
}

TEST_F(FacadeConfigTest, ConfigFailureKeepsCredentialsAndCachedInformation) {
  // The fixture starts with partner information in the cache. This snapshot is what each failed
  // call must leave in place.
  const auto before = cache().partnerInfo();
  struct Case {
    const char* name;
    Reply reply;
    const char* message;
  };
  // One failure comes from the HTTP status, the other from a 200 answer whose body does not
  // decode. In both, the new key and secret stay while the cached record remains whole.
  const Case cases[] = {
      {"server error", Reply{500, "{}"}, "Bad request"},
      {"partnerId is a number", Reply{200, R"({"partnerId":5})"}, "We could not decode the response."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply(cloud, c.reply);
    ConfigOutcome out;
    facade.config("key-9", "secret-9", out.completion());
    ASSERT_TRUE(runUntil([&] { return out.calls > 0; }));
    EXPECT_EQ(out.ok, false);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->description(), c.message);
    EXPECT_EQ(facade.appKey(), "key-9");
    EXPECT_EQ(facade.appSecret(), "secret-9");
    EXPECT_EQ(cache().partnerInfo()->partnerID, before->partnerID);
    EXPECT_EQ(cache().partnerInfo()->firstEndpointURL(), before->firstEndpointURL());
  }

  // The network is down.
  std::string closed;
  {
    // This server exists only to obtain an address. Once the block ends nothing listens there, so
    // the next request fails to connect.
    dizodi::test::LoopbackCloud gone;
    closed = gone.baseURL();
  }
  client().setHostSettings(dizodi::HostSettings{closed, closed, "", "", "", ""});
  ConfigOutcome down;
  facade.config("key-10", "secret-10", down.completion());
  ASSERT_TRUE(runUntil([&] { return down.calls > 0; }));
  EXPECT_EQ(down.ok, false);
  EXPECT_EQ(down.error->description(), "Please check your network connection.");
  // The credentials are kept even though the request never reached a server.
  EXPECT_EQ(facade.appKey(), "key-10");
}

TEST_F(FacadeConfigTest, DevelopmentSendsTheBootstrapToStaging) {
  reply(staging, Reply{200, kBaseInfo});
  // The environment has to be chosen before config, because it decides which host receives the
  // request.
  facade.setTargetEnviroment(KVXNetworkEnvironment::development);
  ConfigOutcome out;
  facade.config("k", "s", out.completion());
  ASSERT_TRUE(runUntil([&] { return out.calls > 0; }));
  EXPECT_EQ(out.ok, true);
  EXPECT_EQ(staging.requestsTo(kBaseInfoPath).size(), 1u);
  // Waiting first gives a stray request to the production host time to be counted before the check
  // for zero.
  cloudSettled();
  EXPECT_EQ(cloud.requestCount(), 0u);
}

// The cached record is reused only if its first endpoint has a URL and it has a partner id. Of the
// five cases, the first four lack one of these and cause one request; the complete one causes
// none.
TEST_F(FacadeConfigTest, RefreshUserDataFetchesIncompletePartnerInformationFirst) {
  facade.setCustomAuthenticate(KVXAuthMethod::withEmail{"a@b.cd", "secret"}, handler);
  reply(cloud, Reply{200, kBaseInfo});
  struct Case {
    const char* name;
    std::optional<KVXPartnerBaseInfo> cached;
    bool fetches;
  };
  const Case cases[] = {
      {"nothing cached", std::nullopt, true},
      {"empty endpoint list", KVXPartnerBaseInfo{std::vector<KVXAPIEndpoint>{}, "p"}, true},
      {"endpoint without url", KVXPartnerBaseInfo{std::vector<KVXAPIEndpoint>{KVXAPIEndpoint{}}, "p"}, true},
      {"no partner id", KVXPartnerBaseInfo{std::vector<KVXAPIEndpoint>{{"https://x.example.com/"}}, std::nullopt},
       true},
      {"complete", KVXPartnerBaseInfo{std::vector<KVXAPIEndpoint>{{"https://x.example.com/"}}, "p"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and token are reset for every case, so the request count and the token seen
    // afterwards belong to this round alone.
    cloud.clearRequests();
    cache().setPartnerInfo(c.cached);
    facade.setAccessToken(std::nullopt);
    const int loadsBefore = listLoads;

    ErrorOutcome out;
    facade.refreshUserData(out.completion());
    ASSERT_TRUE(runUntilCalled(out));
    EXPECT_FALSE(out.error) << out.message();
    EXPECT_EQ(out.calls, 1);
    cloudSettled();
    EXPECT_EQ(cloud.requestsTo(kBaseInfoPath).size(), c.fetches ? 1u : 0u);
    if (c.fetches) {
      EXPECT_EQ(cache().partnerInfo()->partnerID, "p-2");
    }
    EXPECT_EQ(facade.accessToken(), "handler-token") << "the user-information step sets it";
    EXPECT_EQ(listLoads, loadsBefore + 1);
  }
}

// Walks through the reload in order: service, handler, token, extra information, lists. Each block
// repairs the previous failure so that the next call gets one step further, and the counters show
// that nothing after the failing step ran.
TEST_F(FacadeConfigTest, RefreshUserDataReportsTheFirstFailingStep) {
  // No authentication service: nothing to reload with.
  ErrorOutcome none;
  facade.refreshUserData(none.completion());
  ASSERT_TRUE(runUntilCalled(none));
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->kind(), KVXError::Kind::undefinedAuthMethod);

  // A method without a handler.
  facade.setCustomAuthenticate(KVXAuthMethod::withPartnerAuthenticateMethod{}, nullptr);
  ErrorOutcome noHandler;
  facade.refreshUserData(noHandler.completion());
  ASSERT_TRUE(runUntilCalled(noHandler));
  EXPECT_EQ(noHandler.error->kind(), KVXError::Kind::undefinedAuthMethod);

  facade.setCustomAuthenticate(KVXAuthMethod::withEmail{"a@b.cd", "secret"}, handler);

  // The handler's token request fails: passed on unchanged.
  handler->error = KVXError::custom("handler says no", KVXErrorCode::unknow);
  ErrorOutcome token;
  facade.refreshUserData(token.completion());
  ASSERT_TRUE(runUntilCalled(token));
  EXPECT_EQ(token.message(), "handler says no");
  EXPECT_EQ(extra->calls, 0);
  handler->error.reset();

  // A disabled account: no list is loaded.
  KVXUserExtraInfo disabled;
  // A user mode of 1 marks the account as disabled. The request itself succeeds, so the reload has
  // to look at the record and produce the error on its own.
  disabled.userMode = 1;
  extra->info = disabled;
  ErrorOutcome off;
  facade.refreshUserData(off.completion());
  ASSERT_TRUE(runUntilCalled(off));
  EXPECT_EQ(off.message(), "Your account was disabled");
  EXPECT_EQ(off.error->errorCode(), KVXErrorCode::accountDisabled);
  EXPECT_EQ(listLoads, 0);

  // The extra-information request fails.
  extra->info.reset();
  extra->error = KVXError::custom("Bad request", KVXErrorCode::tokenExpired);
  ErrorOutcome failed;
  facade.refreshUserData(failed.completion());
  ASSERT_TRUE(runUntilCalled(failed));
  EXPECT_EQ(failed.message(), "Bad request");
  EXPECT_EQ(listLoads, 0);
  EXPECT_EQ(failed.calls, 1);
}

// Without a list loader the load must still complete once with an error; otherwise the caller
// would wait forever.
TEST_F(FacadeConfigTest, ListLoadingNotBuiltYetSaysSo) {
  facade.homeLoader().setListLoader(nullptr);
  ErrorOutcome load;
  facade.homeLoader().loadUserData(load.completion());
  ASSERT_TRUE(runUntilCalled(load));
  EXPECT_EQ(load.message(), "Loading the user's data is not available in this build");
  EXPECT_EQ(load.calls, 1);
}

// The first answer lacks required fields and is not cached, so round two asks again and stores the
// full answer, and round three finds it and asks nothing. The request totals are therefore 1, 2
// and 2. The bad answer does not fail the load, which reports no error in any round.
TEST_F(FacadeConfigTest, LoadUserDataFetchesTheAppInformationOnlyWhenMissing) {
  const char* appInfo = R"({"userId":"u","authApiKey":"k","partnerId":"p","productVersion":"1","httpsCert":"c",
                            "mqttHosts":[]})";
  cloud.reply("GET", "/api/v1/appsdk/get/appinfo", {Reply{200, R"({"userId":"u"})"}, Reply{200, appInfo}});

  for (int round = 0; round < 3; ++round) {
    ErrorOutcome out;
    facade.homeLoader().loadUserData(out.completion());
    ASSERT_TRUE(runUntilCalled(out));
    EXPECT_FALSE(out.error);
    const std::size_t expected = round == 0 ? 1u : 2u;
    ASSERT_TRUE(runUntil([&] { return cloud.requestsTo("/api/v1/appsdk/get/appinfo").size() == expected; }));
    // The cloud sees the request before the queue has stored its answer, so the cache needs a wait
    // of its own. Round 0 has nothing to wait for.
    queue->runUntil([&] { return round == 0 || cache().appBaseInfo().has_value(); });
    if (round == 0) {
      EXPECT_FALSE(cache().appBaseInfo()) << "an undecodable answer is dropped";
    } else {
      ASSERT_TRUE(cache().appBaseInfo());
      EXPECT_TRUE(cache().appBaseInfo()->kvxMqttHosts.empty());
    }
  }
  EXPECT_EQ(listLoads, 3);
}

}  // namespace
