// The platform account's handler and the authentication service's token
// steps, against the loopback cloud.
#include "dizodi/services/account/kivo_authen_handler.h"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dizodi/core/json.h"
#include "dizodi/rest/router.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/account/auth_services.h"

#include "services/account/auth_test_support.h"
#include "support/cloud_paths.h"
#include "support/log_capture.h"
#include "support/rest_fixture.h"
#include "support/scoped_settings.h"
#include "support/sign_in.h"

namespace {

using dizodi::detail::rememberedToken;
using dizodi::detail::rememberToken;
using dizodi::test::AuthOutcome;
using dizodi::test::ErrorOutcome;
using dizodi::test::kExchangeTokenPath;
using dizodi::test::kivoAccount;
using dizodi::test::kLoginPath;
using dizodi::test::Outcome;
using dizodi::test::Reply;

constexpr const char* kSignup = "/api/v1/authen/signup";

class KivoHandlerTest : public dizodi::test::RestTest {
 protected:
  KVXKivoAuthenHandler handler{router()};
};

// A token of the new session that cannot be stored takes the one before it
// away: a refresh would otherwise run on the earlier session's token (another
// user's, say). Without its access token the session keeps no token at all.
TEST_F(KivoHandlerTest, ASignInWhoseTokenIsNotStoredLeavesNoEarlierToken) {
  for (const char* refused : {KVX_KIVO_AUTH_ACCESS_TOKEN_KEY, KVX_KIVO_AUTH_REFRESH_TOKEN_KEY}) {
    SCOPED_TRACE(refused);
    dizodi::test::ScopedKeyValueStore failing(std::make_shared<dizodi::test::RefusingKeyStore>(refused));
    rememberToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY, "a-old");
    rememberToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY, "r-old");
    cloud.reply("POST", kLoginPath, Reply{200, R"({"access_token":"a-1","refresh_token":"r-1"})"});
    AuthOutcome out;
    handler.signIn(kivoAccount(), out.completion());
    ASSERT_TRUE(runUntil([&] { return out.calls > 0; }));
    const bool accessRefused = std::string_view(refused) == KVX_KIVO_AUTH_ACCESS_TOKEN_KEY;
    EXPECT_EQ(rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY),
              accessRefused ? std::nullopt : std::optional<std::string>("a-1"));
    EXPECT_FALSE(rememberedToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY));
  }
}

TEST_F(KivoHandlerTest, SignInRemembersTheTokens) {
  cloud.reply("POST", kLoginPath, Reply{200, R"({"access_token":"a-1","refresh_token":"r-1","expires_in":3600})"});
  AuthOutcome out;
  handler.signIn(kivoAccount(std::nullopt, std::nullopt, "0123"), out.completion());
  ASSERT_TRUE(runUntil([&] { return out.calls > 0; }));
  EXPECT_EQ(out.response, KVXAuthResponse::success);
  EXPECT_FALSE(out.error);
  // Only a phone: "username" empty, no "email", the phone not sent.
  EXPECT_EQ(cloud.lastRequest().body, R"({
  "username": "",
  "password": "pass-1"
})");
  EXPECT_EQ(rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY), "a-1");
  EXPECT_EQ(rememberedToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY), "r-1");
  EXPECT_TRUE(handler.isAuthenticated(KVXAuthMethod::withEmail{"x", "y"}));

  // An answer without a refresh token removes the remembered one.
  cloud.reply("POST", kLoginPath, Reply{200, R"({"access_token":"a-2"})"});
  AuthOutcome again;
  handler.signIn(kivoAccount("a@b.cd", "ann", std::nullopt), again.completion());
  ASSERT_TRUE(runUntil([&] { return again.calls > 0; }));
  EXPECT_EQ(cloud.lastRequest().body, R"({
  "username": "ann",
  "password": "pass-1",
  "email": "a@b.cd"
})");
  EXPECT_EQ(rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY), "a-2");
  EXPECT_FALSE(rememberedToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY));

  // A refused sign-in changes nothing.
  cloud.reply("POST", kLoginPath, Reply{400, R"({"message":"Wrong password","errorCode":1202})"});
  AuthOutcome refused;
  handler.signIn(kivoAccount(), refused.completion());
  ASSERT_TRUE(runUntil([&] { return refused.calls > 0; }));
  EXPECT_EQ(refused.response, KVXAuthResponse::failure);
  EXPECT_EQ(refused.error->description(), "Wrong password");
  EXPECT_EQ(refused.error->errorCode(), KVXErrorCode::email_not_verified);
  EXPECT_EQ(rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY), "a-2");
}

TEST_F(KivoHandlerTest, SignUpSendsAllFourKeys) {
  cloud.reply("POST", kSignup, Reply{200, R"({"code":200,"msg":"ok"})"});
  AuthOutcome out;
  handler.signUp(kivoAccount(std::nullopt, std::nullopt, std::nullopt), out.completion());
  ASSERT_TRUE(runUntil([&] { return out.calls > 0; }));
  EXPECT_EQ(out.response, KVXAuthResponse::success);
  EXPECT_EQ(cloud.lastRequest().json(),
            (nlohmann::json{{"username", ""}, {"password", "pass-1"}, {"email", ""}, {"phone", ""}}));
  EXPECT_FALSE(rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY)) << "sign-up remembers nothing";

  cloud.reply("POST", kSignup, Reply{400, R"({"message":"taken","errorCode":1205})"});
  AuthOutcome taken;
  handler.signUp(kivoAccount("a@b.cd", "ann", "1"), taken.completion());
  ASSERT_TRUE(runUntil([&] { return taken.calls > 0; }));
  EXPECT_EQ(taken.response, KVXAuthResponse::failure);
  EXPECT_EQ(taken.error->errorCode(), KVXErrorCode::username_is_already_existed);
}

TEST_F(KivoHandlerTest, WrongMethodSendsNothing) {
  const KVXAuthMethod email = KVXAuthMethod::withEmail{"a@b.cd", "secret"};
  AuthOutcome in, up;
  handler.signIn(email, in.completion());
  handler.signUp(email, up.completion());
  Outcome<std::string> refresh;
  handler.refreshAccessToken(email, refresh.completion());
  queue->runReady();
  for (const auto* o : {&in, &up}) {
    EXPECT_EQ(o->calls, 1);
    EXPECT_EQ(o->response, KVXAuthResponse::failure);
    EXPECT_EQ(o->error->description(), "The authentication method does not match");
  }
  EXPECT_EQ(refresh.message(), "The authentication method does not match");
  cloudSettled();
  EXPECT_EQ(cloud.requestCount(), 0u);
}

TEST_F(KivoHandlerTest, RefreshExchangesTheRememberedRefreshToken) {
  cloud.reply("POST", kExchangeTokenPath, Reply{200, R"({"access_token":"a-3","refresh_token":"r-3"})"});
  for (std::optional<std::string> remembered : {std::optional<std::string>("r-2"), std::optional<std::string>()}) {
    rememberToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY, remembered);
    Outcome<std::string> out;
    handler.refreshAccessToken(kivoAccount(std::nullopt, "ann", std::nullopt), out.completion());
    ASSERT_TRUE(runUntilCalled(out));
    EXPECT_EQ(out.value, "a-3") << out.message();
    auto r = cloud.lastRequest();
    // (an empty header value reaches the loopback server as no header)
    EXPECT_EQ(r.header("x-token").value_or(""), remembered.value_or(""));
    EXPECT_EQ(r.header("x-granttype"), "REFRESH_TOKEN");
    EXPECT_EQ(r.body, "") << "the token travels only in the headers";
    EXPECT_EQ(rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY), "a-3");
    EXPECT_EQ(rememberedToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY), "r-3");
  }
}

// The built-in handler repairs a 401 end to end: the router asks the service,
// the service the handler, the handler the cloud; the repeat carries the new token.
TEST_F(KivoHandlerTest, A401IsRepairedThroughTheBuiltInHandler) {
  facade.setCustomAuthenticate(kivoAccount(), nullptr);
  facade.setAccessToken("a-old");
  rememberToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY, "r-old");
  KVXUser user;
  user.token = "a-old";
  cache().setUserInfo(user);
  cloud.reply("POST", kExchangeTokenPath, Reply{200, R"({"access_token":"a-new","refresh_token":"r-new"})"});
  cloud.reply("GET", "/partner/group/get", {Reply{401, "{}"}, Reply{200, "[]"}});

  Outcome<std::vector<KVXActiveCode>> out;
  router().request<std::vector<KVXActiveCode>>(KVXApiRouter::getGroups(), out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  EXPECT_TRUE(out.value) << out.message();
  auto sent = cloud.requestsTo("/partner/group/get");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("authorization"), "Bearer a-new");
  EXPECT_EQ(facade.accessToken(), "a-new");
  EXPECT_EQ(cache().userInfo()->token, "a-new");
  EXPECT_EQ(rememberedToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY), "r-new");
}

// A cloud that rotates refresh tokens: each refresh token works once, and
// its exchange hands out a new pair. A request passes with the access token
// handed out last, until the test lets it expire.
struct RotatingCloud {
  std::mutex mutex;
  int pair = 1;
  bool accessExpired = false;
  int exchanges = 0;

  void install(dizodi::test::LoopbackCloud& cloud, const std::string& path) {
    cloud.handle("POST", kExchangeTokenPath, [this](const dizodi::test::RecordedRequest& r) {
      std::lock_guard lock(mutex);
      ++exchanges;
      if (r.header("x-token") != "r-" + std::to_string(pair)) return Reply{401, "{}"};
      ++pair;
      accessExpired = false;
      const auto n = std::to_string(pair);
      return Reply{200, R"({"access_token":"a-)" + n + R"(","refresh_token":"r-)" + n + R"("})"};
    });
    cloud.handle("GET", path, [this](const dizodi::test::RecordedRequest& r) {
      std::lock_guard lock(mutex);
      const bool valid = !accessExpired && r.header("authorization") == "Bearer a-" + std::to_string(pair);
      return valid ? Reply{200, "[]"} : Reply{401, "{}"};
    });
  }
  void expireAccess() {
    std::lock_guard lock(mutex);
    accessExpired = true;
  }
  int exchangesSoFar() {
    std::lock_guard lock(mutex);
    return exchanges;
  }
};

// A refresh whose new refresh token cannot be stored keeps no refresh token:
// the one it used is spent. The next refused access token then ends the
// session once (the app finds no token and no user); later calls cost no
// refused refresh.
TEST_F(KivoHandlerTest, ARefreshWhoseRefreshTokenIsNotStoredEndsTheSessionAtTheNextRefusal) {
  constexpr const char* kGroups = "/partner/group/get";
  auto store = std::make_shared<dizodi::test::RefusingKeyStore>(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY, false);
  dizodi::test::ScopedKeyValueStore refusing(store);
  dizodi::test::LogCapture logs;
  RotatingCloud rotating;
  rotating.install(cloud, kGroups);
  const auto method = kivoAccount();
  facade.setCustomAuthenticate(method, nullptr);
  facade.setAccessToken("a-1");
  rememberToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY, "a-1");
  rememberToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY, "r-1");
  KVXUser user;
  user.token = "a-1";
  cache().setUserInfo(user);
  store->refuse(true);
  auto groups = [&] {
    auto out = std::make_unique<Outcome<std::vector<KVXActiveCode>>>();
    router().request<std::vector<KVXActiveCode>>(KVXApiRouter::getGroups(), out->completion());
    EXPECT_TRUE(runUntilCalled(*out));
    return out;
  };

  // The refresh goes through; its refresh token is not stored, and the one
  // it used is not kept either.
  rotating.expireAccess();
  auto repaired = groups();
  EXPECT_TRUE(repaired->value) << repaired->message();
  EXPECT_EQ(facade.accessToken(), "a-2");
  EXPECT_EQ(rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY), "a-2");
  EXPECT_FALSE(rememberedToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY));
  EXPECT_EQ(rotating.exchangesSoFar(), 1);

  // The next refusal cannot be repaired: the session ends, once, and the
  // call that found it so hears that no one is logged in any more.
  rotating.expireAccess();
  auto refused = groups();
  EXPECT_EQ(refused->message(), "You are not logged in");
  EXPECT_FALSE(facade.accessToken());
  EXPECT_FALSE(facade.auth()->isAuthenticated());
  EXPECT_FALSE(rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY));
  EXPECT_FALSE(cache().userInfo());
  EXPECT_EQ(rotating.exchangesSoFar(), 2);
  int ended = 0;
  for (const auto& line : logs.lines()) ended += line.find("the session ended") != std::string::npos;
  EXPECT_EQ(ended, 1);

  // Nothing is left to refresh with: a later call is refused without a refresh.
  auto later = groups();
  EXPECT_EQ(later->message(), "You need to be authenticated first.");
  EXPECT_EQ(rotating.exchangesSoFar(), 2);
}

// The user-information step under the partner method exchanges the handler's
// token for a platform token.
class PartnerHandler : public KVXiAuth {
 public:
  bool isAuthenticated(const KVXAuthMethod&) override { return true; }
  void getAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> c) override {
    c("partner-token", std::nullopt);
  }
  void refreshAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> c) override { c("x", std::nullopt); }
  void getUserInfo(const KVXAuthMethod&, dizodi::Completion<KVXUser> c) override {
    KVXUser u;
    u.userId = "user-1";
    c(u, std::nullopt);
  }
};

TEST_F(KivoHandlerTest, UserInfoStepExchangesThePartnerToken) {
  auto service = std::make_shared<KVXAuthServices>(facade.serviceContext(), std::make_shared<PartnerHandler>(),
                                                   KVXAuthMethod::withPartnerAuthenticateMethod{});
  cloud.reply("POST", kExchangeTokenPath, Reply{200, R"({"access_token":"platform-1","refresh_token":"pr-1"})"});
  ErrorOutcome out;
  service->getUserInfo(out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  EXPECT_FALSE(out.error) << out.message();
  EXPECT_EQ(cache().userInfo()->userId, "user-1");
  auto r = cloud.lastRequest();
  EXPECT_EQ(r.header("x-token"), "partner-token");
  EXPECT_EQ(r.header("x-granttype"), "CUSTOM_TOKEN");
  EXPECT_EQ(facade.accessToken(), "platform-1");
  EXPECT_EQ(rememberedToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY), "pr-1");

  // The exchange is refused under any other method; without a handler the
  // steps complete with an error instead of never.
  KVXAuthServices email(facade.serviceContext(), std::make_shared<PartnerHandler>(),
                        KVXAuthMethod::withEmail{"a@b.cd", "secret"});
  ErrorOutcome mismatch;
  email.exchangeToken("t", mismatch.completion());
  EXPECT_EQ(mismatch.message(), "Authenticate Method not match for using exchange token");
  KVXAuthServices none(facade.serviceContext(), nullptr, KVXAuthMethod::withEmail{"a@b.cd", "secret"});
  ErrorOutcome info, refresh;
  none.getUserInfo(info.completion());
  none.refreshAccessToken(refresh.completion());
  EXPECT_EQ(info.error->kind(), KVXError::Kind::undefinedAuthMethod);
  EXPECT_EQ(refresh.error->kind(), KVXError::Kind::undefinedAuthMethod);
  EXPECT_FALSE(none.canRefreshAccessToken());
}

}  // namespace
