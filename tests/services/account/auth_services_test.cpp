// The authentication service: validation, the sign-in chain with the built-in
// and an app handler, the partner token exchange, and the cases where no
// handler (or a refusing answer) stands behind an operation.
#include "dizodi/services/account/auth_services.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dizodi/core/json.h"
#include "dizodi/platform/key_value_store.h"
#include "dizodi/rest/router.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/account/kivo_authen_handler.h"
#include "dizodi/services/account/user_services.h"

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
using dizodi::test::DefaultsHandler;
using dizodi::test::ErrorOutcome;
using dizodi::test::kExchangeTokenPath;
using dizodi::test::kivoAccount;
using dizodi::test::kLoginPath;
using dizodi::test::kUserExtraInfoPath;
using dizodi::test::RefusingKeyStore;
using dizodi::test::Reply;
using dizodi::test::ScriptedHandler;

// Both the code check and the password reset post to this path; the reset's body carries the code
// and a "newpassword" field, so the order of the calls tells their requests apart.
constexpr const char* kVerify = "/api/v1/authen/verify";
constexpr const char* kSendCode = "/api/v1/authen/sendemail_reset";

// Puts a list loader in the place of the real one, so a sign-in can run to its end with scripted
// cloud answers, and the tests can see whether and when the load step was reached.
class AuthServicesTest : public dizodi::test::RestTest {
 protected:
  AuthServicesTest() {
    cache().setAppBaseInfo(KVXBaseAppInfo{});  // no app information request in the way
    // The loader answers inside the call and reads listError at that moment, so a test sets the
    // error before it starts the sign-in. An empty listError lets the load succeed.
    facade.homeLoader().setListLoader([this](dizodi::ErrorCompletion done) {
      steps.push_back("lists");
      done(listError);
    });
  }

  // The paths the cloud saw, then "lists" where the load chain ran.
  std::vector<std::string> sentPaths() const {
    std::vector<std::string> paths;
    for (const auto& r : cloud.requests()) paths.push_back(r.path);
    return paths;
  }
  // Stops at the first completion. It can't show that a second one won't follow, so tests that
  // care about "once" drain the queue afterwards and then compare calls with 1.
  bool run(const AuthOutcome& o) {
    return runUntil([&] { return o.calls > 0; });
  }
  // A failed ASSERT in here leaves just this helper, not the test that called it; the test goes on
  // with the failure recorded.
  void signOut() {
    AuthOutcome out;
    facade.auth()->signOut(out.completion());
    ASSERT_TRUE(run(out));
  }

  // Gets one "lists" entry per run of the load step. Tests that go through several rounds clear it
  // themselves.
  std::vector<std::string> steps;
  std::optional<KVXError> listError;
};

TEST_F(AuthServicesTest, ValidationComesFirstAndSendsNothing) {
  // Pairs the method a service was built with and the one a caller passes in, since validation
  // compares the two before it looks at the values.
  struct Case {
    KVXAuthMethod declared;
    KVXAuthMethod used;
    const char* expected;  // nullptr: valid
  };
  const KVXAuthMethod email = KVXAuthMethod::withEmail{"a@b.cd", "123456"};
  const std::vector<Case> cases = {
      {email, kivoAccount(), "The authentication method does not match the declared authentication method"},
      {email, KVXAuthMethod::withEmail{"", "123456"}, "The email address is badly formatted"},
      {email, KVXAuthMethod::withEmail{"a@b.c", "123456"}, "The email address is badly formatted"},
      {email, KVXAuthMethod::withEmail{"ab.cd", "123456"}, "The email address is badly formatted"},
      {email, KVXAuthMethod::withEmail{"bad", "1"}, "The email address is badly formatted"},  // e-mail first
      {email, KVXAuthMethod::withEmail{"a@b.cd", "12345"}, "The password must be 6 characters long or more"},
      {email, KVXAuthMethod::withEmail{"a@b.cd", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
       "The password must be 6 characters long or more"},  // five letters, ten bytes
      {email, KVXAuthMethod::withEmail{"a@b.cd", "123456"}, nullptr},
      {email, KVXAuthMethod::withEmail{"x@y.zz", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}, nullptr},
      {kivoAccount(), KVXAuthMethod::withKivoAuthenticate{"not an address", std::nullopt, std::nullopt, "1"}, nullptr},
      {kivoAccount(), email, "The authentication method does not match the declared authentication method"},
  };
  for (const auto& c : cases) {
    auto handler = std::make_shared<ScriptedHandler>();
    auto service = std::make_shared<KVXAuthServices>(facade.serviceContext(), handler, c.declared);
    auto [valid, error] = service->validate(c.used);
    if (!c.expected) {
      EXPECT_TRUE(valid);
      EXPECT_FALSE(error);
      continue;
    }
    EXPECT_FALSE(valid) << c.expected;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), c.expected);
    EXPECT_EQ(error->errorCode(), KVXErrorCode::unknow);
    // Callers need not call validate first: signIn and signUp run the same check and report the
    // same message through their completion.
    AuthOutcome in, up;
    service->signIn(c.used, in.completion());
    service->signUp(c.used, up.completion());
    // Draining the queue before the counts are read also catches a completion that was posted
    // instead of called directly, or one that came twice.
    queue->runReady();
    for (const auto* o : {&in, &up}) {
      EXPECT_EQ(o->calls, 1);
      EXPECT_EQ(o->response, KVXAuthResponse::failure);
      EXPECT_EQ(o->message(), c.expected);
    }
    // An invalid method must be stopped before the handler; otherwise an app's own sign-in code
    // would receive values the service has already refused.
    EXPECT_EQ(handler->signIns, 0);
  }
  // Settling first gives a request that is still on its way the chance to be counted, so the zero
  // below means none was sent.
  cloudSettled();
  EXPECT_EQ(cloud.requestCount(), 0u);
}

// Follows one sign-in through login, storing the tokens, the extra information, the lists and the
// cached user.
TEST_F(AuthServicesTest, BuiltInHandlerRunsTheWholeChainInOrder) {
  // With no handler given, a Kivo account method is served by the built-in handler, which is why
  // the login path is expected below.
  facade.setCustomAuthenticate(kivoAccount(), nullptr);
  cloud.reply("POST", kLoginPath, Reply{200, R"({"access_token":"a-1","refresh_token":"r-1","success":true})"});
  cloud.reply("GET", kUserExtraInfoPath, Reply{200, R"({"userId":"u-1","userMode":0})"});
  AuthOutcome out;
  facade.auth()->signIn(kivoAccount(), out.completion());
  ASSERT_TRUE(run(out));
  EXPECT_EQ(out.response, KVXAuthResponse::success) << out.message();
  EXPECT_EQ(sentPaths(), (std::vector<std::string>{kLoginPath, kUserExtraInfoPath}));
  EXPECT_EQ(steps, std::vector<std::string>{"lists"});
  // The last request is the one for the extra information. Its bearer token shows that the login's
  // token was already in use by then; asked for earlier, that request would have carried no valid
  // token.
  EXPECT_EQ(cloud.lastRequest().header("authorization"), "Bearer a-1");
  EXPECT_EQ(facade.accessToken(), "a-1");
  // The tokens must also reach the key-value store, not just the running session: the refresh
  // token is read back from there when an access token is refused.
  EXPECT_EQ(rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY), "a-1");
  EXPECT_EQ(rememberedToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY), "r-1");
  auto user = cache().userInfo();
  ASSERT_TRUE(user);
  // The user id comes from the extra information answer; the login answer has none.
  EXPECT_EQ(user->userId, "u-1");
}

// Breaks the chain one step later in each case and checks that nothing after the broken step runs
// and that its error reaches the caller.
TEST_F(AuthServicesTest, AFailingStepEndsTheChainWithItsError) {
  facade.setCustomAuthenticate(kivoAccount(), nullptr);
  cloud.reply("POST", kLoginPath, Reply{200, R"({"access_token":"a-1","refresh_token":"r-1"})"});
  // The sent paths and listsRun together say how far the chain got. An empty message means that
  // the text is not compared, just the code.
  struct Case {
    Reply login;
    Reply extra;
    std::optional<KVXError> listError;
    std::vector<std::string> sent;
    bool listsRun;
    std::string message;
    KVXErrorCode code;
  };
  // The first case ends at the login, so one path is sent, and error code 1202 in the body becomes
  // email_not_verified. In the second the login passes but a 500 on the extra information becomes
  // tokenExpired. In the third that request succeeds, yet userMode 1 stops the chain before the
  // lists. The fourth reaches the lists and returns their error unchanged. The login answers
  // without a "success" field count as successes.
  const std::vector<Case> cases = {
      {Reply{400, R"({"message":"Wrong password","errorCode":1202})"},
       Reply{200, "{}"},
       std::nullopt,
       {kLoginPath},
       false,
       "Wrong password",
       KVXErrorCode::email_not_verified},
      {Reply{200, R"({"access_token":"a"})"},
       Reply{500, "{}"},
       std::nullopt,
       {kLoginPath, kUserExtraInfoPath},
       false,
       "",
       KVXErrorCode::tokenExpired},
      {Reply{200, R"({"access_token":"a"})"},
       Reply{200, R"({"userId":"u","userMode":1})"},
       std::nullopt,
       {kLoginPath, kUserExtraInfoPath},
       false,
       "Your account was disabled",
       KVXErrorCode::accountDisabled},
      {Reply{200, R"({"access_token":"a"})"},
       Reply{200, R"({"userMode":0})"},
       KVXError::custom("lists failed", KVXErrorCode::unknow),
       {kLoginPath, kUserExtraInfoPath},
       true,
       "lists failed",
       KVXErrorCode::unknow},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so the requests and steps of the case before must go, or sent
    // and listsRun would be compared with leftovers.
    cloud.clearRequests();
    steps.clear();
    listError = c.listError;
    cloud.reply("POST", kLoginPath, c.login);
    cloud.reply("GET", kUserExtraInfoPath, c.extra);
    AuthOutcome out;
    facade.auth()->signIn(kivoAccount(), out.completion());
    ASSERT_TRUE(run(out));
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.response, KVXAuthResponse::failure);
    EXPECT_EQ(sentPaths(), c.sent);
    EXPECT_EQ(!steps.empty(), c.listsRun);
    ASSERT_TRUE(out.error);
    if (!c.message.empty()) {
      EXPECT_EQ(out.message(), c.message);
    }
    EXPECT_EQ(out.error->errorCode(), c.code);
  }
  // Pins the raw number as well as the name, so that renumbering the enum is noticed by code that
  // stores or compares the integer.
  EXPECT_EQ(static_cast<int>(KVXErrorCode::accountDisabled), -17);
}

// Covers what the service does with an app handler that can't supply a user, and then with one
// that supplies no token. The two are treated differently: the first is tolerated, the second ends
// the chain.
TEST_F(AuthServicesTest, AppHandlerUserAndTokenSteps) {
  auto handler = std::make_shared<ScriptedHandler>();
  facade.setCustomAuthenticate(KVXAuthMethod::withEmail{"a@b.cd", "123456"}, handler);
  cloud.reply("GET", kUserExtraInfoPath, Reply{200, R"({"userId":"u-2"})"});

  // A failing getUserInfo drops the user cached before; the chain goes on.
  KVXUser before;
  // The old user has both an id and a name, so the checks below can tell a replaced user from one
  // that was merely updated: an update would change the id to "u-2" but leave "Old" as the name.
  before.userId = "old";
  before.name = "Old";
  cache().setUserInfo(before);
  handler->userError = KVXError::custom("no profile", KVXErrorCode::unknow);
  AuthOutcome out;
  facade.auth()->signIn(KVXAuthMethod::withEmail{"a@b.cd", "123456"}, out.completion());
  ASSERT_TRUE(run(out));
  EXPECT_EQ(out.response, KVXAuthResponse::success) << out.message();
  EXPECT_EQ(facade.accessToken(), "app-token");
  auto user = cache().userInfo();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->userId, "u-2") << "a fresh user made from the extra information";
  // The extra information has no name, so a name here could come just from the user cached before.
  EXPECT_FALSE(user->name);

  // No token and no error is not a success.
  handler->token.reset();
  // Clearing the log lets the zero count below speak for this second sign-in alone.
  cloud.clearRequests();
  AuthOutcome none;
  facade.auth()->signIn(KVXAuthMethod::withEmail{"a@b.cd", "123456"}, none.completion());
  ASSERT_TRUE(run(none));
  // Response and error are both set here, so a caller that looks at the response alone would take
  // this for a signed-in user. The error has to be checked too.
  EXPECT_EQ(none.response, KVXAuthResponse::success) << "the handler's response is kept";
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->kind(), KVXError::Kind::unAuthenticated);
  cloudSettled();
  // Without a token the chain stops before the extra information, which would need one for its
  // authorization header.
  EXPECT_EQ(cloud.requestCount(), 0u);

  // A refresh goes through the same handler and meets the same missing token, so it must report an
  // error as well instead of completing with nothing.
  ErrorOutcome refresh;
  facade.auth()->refreshAccessToken(refresh.completion());
  ASSERT_TRUE(runUntilCalled(refresh));
  EXPECT_EQ(refresh.error->kind(), KVXError::Kind::unAuthenticated);
}

// The app's handler answering after a sign-out: its token or user belongs to
// the user who left, and is neither stored nor put in the place of the next
// user's.
TEST_F(AuthServicesTest, HandlerAnswersAfterSignOutStoreNothing) {
  // Keeps the completions instead of answering, so the test decides when an answer arrives.
  // Refreshes are held from the start; user requests are held once holdUser is set, because the
  // sign-in in the second part needs its user step answered.
  struct LateHandler : ScriptedHandler {
    std::vector<dizodi::Completion<std::string>> refreshes;
    std::vector<dizodi::Completion<KVXUser>> users;
    bool holdUser = false;
    void refreshAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> c) override {
      refreshes.push_back(std::move(c));
    }
    void getUserInfo(const KVXAuthMethod& m, dizodi::Completion<KVXUser> c) override {
      if (!holdUser) return ScriptedHandler::getUserInfo(m, std::move(c));
      users.push_back(std::move(c));
    }
  };
  const KVXAuthMethod email = KVXAuthMethod::withEmail{"a@b.cd", "123456"};
  auto handler = std::make_shared<LateHandler>();
  facade.setCustomAuthenticate(email, handler);
  cloud.reply("GET", kUserExtraInfoPath, Reply{200, R"({"userId":"u-b"})"});
  auto signOut = [&] {
    AuthOutcome out;
    facade.auth()->signOut(out.completion());
    ASSERT_TRUE(run(out));
  };
  // This user carries a token of its own, so a late answer that stored it would show up in the
  // access token as well as in the cached user.
  KVXUser leaving;
  leaving.userId = "u-a";
  leaving.token = "token-a";

  // 1. A refresh answered after the sign-out.
  cache().setUserInfo(leaving);
  // The refresh starts while the user is signed in, the sign-out overtakes it, and then the
  // handler answers with a valid token. The caller gets an error although the handler reported
  // none.
  ErrorOutcome first;
  facade.auth()->refreshAccessToken(first.completion());
  signOut();
  handler->refreshes.at(0)(std::string("late-a"), std::nullopt);
  ASSERT_TRUE(runUntilCalled(first));
  EXPECT_TRUE(first.error);
  EXPECT_EQ(facade.accessToken(), std::nullopt);
  EXPECT_FALSE(cache().userInfo());

  // 2. A refresh answered after the sign-out and the next user's sign-in.
  cache().setUserInfo(leaving);
  ErrorOutcome second;
  facade.auth()->refreshAccessToken(second.completion());
  signOut();
  handler->token = "token-b";
  // The next user signs in completely before the old refresh is answered, so there is a live
  // session with "token-b" that the late answer could damage.
  AuthOutcome in;
  facade.auth()->signIn(email, in.completion());
  ASSERT_TRUE(run(in));
  ASSERT_EQ(in.response, KVXAuthResponse::success) << in.message();
  // Index 1, because the first refresh is still kept at index 0. Having some session open is not
  // enough to accept the token: it must be the session that asked for it.
  handler->refreshes.at(1)(std::string("late-a"), std::nullopt);
  ASSERT_TRUE(runUntilCalled(second));
  EXPECT_TRUE(second.error);
  EXPECT_EQ(facade.accessToken(), "token-b");
  ASSERT_TRUE(cache().userInfo());
  EXPECT_EQ(cache().userInfo()->userId, "u-b");

  // 3. The user-information step (as a reload of a remembered user runs it)
  // answered after the sign-out.
  handler->holdUser = true;
  // The session of "u-b" is still open when this request starts; the sign-out that follows ends it
  // before the handler delivers the user.
  ErrorOutcome third;
  facade.auth()->getUserInfo(third.completion());
  signOut();
  // The answer holds a complete user with a token. Neither may be taken over, and the caller
  // learns that nobody is signed in.
  handler->users.at(0)(leaving, std::nullopt);
  ASSERT_TRUE(runUntilCalled(third));
  ASSERT_TRUE(third.error);
  EXPECT_EQ(third.error->kind(), KVXError::Kind::unAuthenticated);
  EXPECT_FALSE(cache().userInfo());
  EXPECT_EQ(facade.accessToken(), std::nullopt);
  queue->runReady();
  // Each of the three was waited for and so was called at least once; a sum of 3 therefore leaves
  // exactly one call for each.
  EXPECT_EQ(first.calls + second.calls + third.calls, 3);
  handler->refreshes.clear();  // they hold the service, which holds the handler
  handler->users.clear();
}

// The app's handler answering a sign-in after the sign-out (and the next
// user's sign-in) that overtook it: the sign-in ended at the sign-out with "You
// are not logged in", and the late success runs none of its later steps: no
// user information is asked for and nothing is loaded.
TEST_F(AuthServicesTest, ASignInTheHandlerAnswersAfterASignOutEndsAtTheSignOut) {
  // Holds the first sign-in it receives and passes later ones to the base handler, so the next
  // user can sign in while the first answer is still pending.
  struct HeldSignIn : ScriptedHandler {
    std::vector<dizodi::AuthCompletion> held;
    void signIn(const KVXAuthMethod& m, dizodi::AuthCompletion c) override {
      if (!held.empty()) return ScriptedHandler::signIn(m, std::move(c));
      ++signIns;
      held.push_back(std::move(c));
    }
  };
  const KVXAuthMethod email = KVXAuthMethod::withEmail{"a@b.cd", "123456"};
  cloud.reply("GET", kUserExtraInfoPath, Reply{200, R"({"userId":"u-b"})"});
  // Each round takes a new handler, since an entry left in held would make the round's first
  // sign-in be answered at once.
  for (const bool nextUser : {false, true}) {
    SCOPED_TRACE(nextUser ? "another user signed in" : "signed out");
    auto handler = std::make_shared<HeldSignIn>();
    facade.setCustomAuthenticate(email, handler);
    steps.clear();
    AuthOutcome first, next;
    facade.auth()->signIn(email, first.completion());
    // Waits until the handler has the request. A sign-out before that would test a sign-in that
    // never reached the app.
    ASSERT_TRUE(runUntil([&] { return !handler->held.empty(); }));
    signOut();
    // The handler has not answered yet, so this completion can come just from the sign-out.
    ASSERT_TRUE(run(first)) << "at the sign-out";
    EXPECT_EQ(first.response, KVXAuthResponse::failure);
    ASSERT_TRUE(first.error);
    EXPECT_EQ(first.error->kind(), KVXError::Kind::unAuthenticated);
    if (nextUser) {
      handler->token = "token-b";
      facade.auth()->signIn(email, next.completion());
      ASSERT_TRUE(run(next));
      ASSERT_EQ(next.response, KVXAuthResponse::success) << next.message();
    }
    // The next user's own sign-in may already have asked for user information, so the count is
    // compared with its value right before the late answer, not with zero.
    const int userInfoCalls = handler->userInfoCalls;
    // The late answer is a plain success, the case in which a chain that ignored the sign-out
    // would carry on.
    handler->held.at(0)(KVXAuthResponse::success, std::nullopt);
    queue->runReady();
    EXPECT_EQ(handler->userInfoCalls, userInfoCalls);
    // The one "lists" entry in the second round belongs to the next user's sign-in. A second entry
    // would mean that the late success had loaded as well.
    EXPECT_EQ(steps, nextUser ? std::vector<std::string>{"lists"} : std::vector<std::string>{});
    EXPECT_EQ(facade.accessToken(), nextUser ? std::optional<std::string>("token-b") : std::nullopt);
    // Ends the next user's session before the following round, and the counts after it show that
    // this sign-out does not complete the first sign-in again.
    signOut();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(next.calls, nextUser ? 1 : 0);
    handler->held.clear();  // it holds the service, which holds the handler
  }
}

// A sign-in whose load waits behind an earlier one when its user signs out
// ends at the sign-out with "You are not logged in", and its load never runs:
// not with nobody signed in, nor in the session of the user who signs in next.
TEST_F(AuthServicesTest, ASignInWhoseLoadWaitsPastASignOutLoadsNothing) {
  // Replaces the fixture's loader, which answers at once. With the completion held, a load stays
  // in progress until the test ends it, and later loads have to wait behind it.
  std::vector<dizodi::ErrorCompletion> loads;  // each load's end, held
  facade.homeLoader().setListLoader([this, &loads](dizodi::ErrorCompletion done) {
    steps.push_back("lists");
    loads.push_back(std::move(done));
  });
  const KVXAuthMethod email = KVXAuthMethod::withEmail{"a@b.cd", "123456"};
  facade.setCustomAuthenticate(email, std::make_shared<ScriptedHandler>());
  cloud.reply("GET", kUserExtraInfoPath, Reply{200, R"({"userId":"u-b"})"});
  auto expectNotLoggedIn = [](const AuthOutcome& o) {
    EXPECT_EQ(o.response, KVXAuthResponse::failure);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind(), KVXError::Kind::unAuthenticated);
  };
  // Its account information is in: the sign-in's load is asked for.
  auto accountInfoIn = [&] {
    // The cached user shows that the account information has arrived. This works for each sign-in
    // in turn because a sign-out empties the cache, so "u-b" can't be left over from the one
    // before.
    return runUntil([&] { return cache().userInfo() && cache().userInfo()->userId == "u-b"; });
  };
  for (const bool nextUser : {false, true}) {
    SCOPED_TRACE(nextUser ? "another user signed in" : "signed out");
    steps.clear();
    AuthOutcome first, second, third;
    facade.auth()->signIn(email, first.completion());
    // From here on a load is running. The sign-out ends the sign-in that asked for it, but the
    // load itself stays open and blocks the next.
    ASSERT_TRUE(runUntil([&] { return loads.size() == 1; }));
    signOut();
    ASSERT_TRUE(run(first)) << "at the sign-out";
    expectNotLoggedIn(first);
    facade.auth()->signIn(email, second.completion());
    ASSERT_TRUE(accountInfoIn());  // its load waits for the first one's
    signOut();
    ASSERT_TRUE(run(second)) << "at the sign-out";
    expectNotLoggedIn(second);
    if (nextUser) {
      // The third sign-in queues up behind the second one's load, whose user has already left, so
      // the loader must skip that one and still serve this one.
      facade.auth()->signIn(email, third.completion());
      ASSERT_TRUE(accountInfoIn());
    }
    loads.at(0)(std::nullopt);  // the first load ends; the waiting ones follow
    // Read without running the queue: a waiting load starts inside the call that ends the one
    // before. With nobody signed in the count stays at 1, as the second sign-in's load is dropped;
    // with the third user it is 2, the first load and the third's.
    EXPECT_EQ(steps, std::vector<std::string>(nextUser ? 2 : 1, "lists"));
    if (nextUser) {
      ASSERT_EQ(loads.size(), 2u);
      // Ending this load must complete the third sign-in, which shows that the load at index 1 was
      // its own and not the second one's.
      loads.at(1)(std::nullopt);
      ASSERT_TRUE(run(third));
      EXPECT_EQ(third.response, KVXAuthResponse::success) << third.message();
    }
    signOut();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(third.calls, nextUser ? 1 : 0);
    // The next round waits for exactly one held load, so it has to start with an empty list.
    loads.clear();
  }
}

// The handler's token is not used as the session's access token here: the service trades it for
// the cloud's own pair and keeps that.
TEST_F(AuthServicesTest, PartnerTokenIsExchangedAndLaterRefreshed) {
  auto handler = std::make_shared<ScriptedHandler>();
  handler->token = "partner-token";
  facade.setCustomAuthenticate(KVXAuthMethod::withPartnerAuthenticateMethod{}, handler);
  cloud.reply("POST", kExchangeTokenPath, Reply{200, R"({"access_token":"p-1","refresh_token":"pr-1"})"});
  cloud.reply("GET", kUserExtraInfoPath, Reply{200, R"({"userId":"u-3"})"});
  AuthOutcome out;
  facade.auth()->signIn(KVXAuthMethod::withPartnerAuthenticateMethod{}, out.completion());
  ASSERT_TRUE(run(out));
  EXPECT_EQ(out.response, KVXAuthResponse::success) << out.message();
  auto exchange = cloud.requestsTo(kExchangeTokenPath);
  ASSERT_EQ(exchange.size(), 1u);
  // The grant type tells the cloud how to read x-token: CUSTOM_TOKEN for the partner's token now,
  // REFRESH_TOKEN for the remembered one later in the test.
  EXPECT_EQ(exchange[0].header("x-token"), "partner-token");
  EXPECT_EQ(exchange[0].header("x-granttype"), "CUSTOM_TOKEN");
  EXPECT_EQ(facade.accessToken(), "p-1");
  EXPECT_EQ(rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY), "p-1");
  EXPECT_EQ(rememberedToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY), "pr-1");

  // A later 401 refreshes with the remembered refresh token.
  cloud.reply("POST", kExchangeTokenPath, Reply{200, R"({"access_token":"p-2","refresh_token":"pr-2"})"});
  // The two replies are served in turn: the first request is refused and its repetition after the
  // refresh succeeds, so the caller sees one successful answer.
  cloud.reply("GET", kUserExtraInfoPath, {Reply{401, "{}"}, Reply{200, R"({"userId":"u-3"})"}});
  dizodi::test::Outcome<KVXUserExtraInfo> again;
  facade.user()->getUserExtraInfo(again.completion());
  ASSERT_TRUE(runUntilCalled(again));
  EXPECT_TRUE(again.value) << again.message();
  exchange = cloud.requestsTo(kExchangeTokenPath);
  // The request log was not cleared, so the sign-in's exchange is still at index 0 and the refresh
  // is at index 1.
  ASSERT_EQ(exchange.size(), 2u);
  EXPECT_EQ(exchange[1].header("x-token"), "pr-1");
  EXPECT_EQ(exchange[1].header("x-granttype"), "REFRESH_TOKEN");
  EXPECT_EQ(cloud.lastRequest().header("authorization"), "Bearer p-2");
  // The refresh brings a new refresh token too, which must replace "pr-1"; a later refresh would
  // otherwise present the old one.
  EXPECT_EQ(rememberedToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY), "pr-2");
}

// A sign-in whose refresh token could not be stored: when the access token is
// refused, the refresh cannot repair the session, which ends as a sign-out
// ends it, once; the next sign-in works as usual.
TEST_F(AuthServicesTest, ASessionWithoutARefreshTokenEndsWhenItsAccessTokenIsRefused) {
  // Both ways of getting tokens are run, as the login and the partner exchange each store the pair
  // themselves or through shared code; the path and answer differ per case.
  struct Case {
    const char* name;
    KVXAuthMethod method;
    std::shared_ptr<KVXiAuth> handler;
    const char* signIn;
    const char* signInAnswer;
  };
  auto partner = std::make_shared<ScriptedHandler>();
  partner->token = "partner-token";
  const std::vector<Case> cases = {
      {"built-in handler", kivoAccount(), nullptr, kLoginPath,
       R"({"access_token":"a-1","refresh_token":"r-1","success":true})"},
      {"partner token", KVXAuthMethod::withPartnerAuthenticateMethod{}, partner, kExchangeTokenPath,
       R"({"access_token":"a-1","refresh_token":"r-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This store refuses writes of the refresh token's key, so the session starts with an access
    // token and nothing to renew it with. Store and log capture live for one round, which keeps
    // the count of log lines separate per case.
    dizodi::test::ScopedKeyValueStore failing(std::make_shared<RefusingKeyStore>(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY));
    dizodi::test::LogCapture logs;
    cloud.clearRequests();
    facade.setCustomAuthenticate(c.method, c.handler);
    // Sets the cloud's replies again on each call, because the second sign-in comes after they
    // were changed to 401.
    auto signIn = [&] {
      cloud.reply("POST", c.signIn, Reply{200, c.signInAnswer});
      cloud.reply("GET", kUserExtraInfoPath, Reply{200, R"({"userId":"u-1"})"});
      AuthOutcome in;
      facade.auth()->signIn(c.method, in.completion());
      EXPECT_TRUE(run(in));
      EXPECT_EQ(in.response, KVXAuthResponse::success) << in.message();
      EXPECT_EQ(facade.accessToken(), "a-1");
      EXPECT_TRUE(cache().userInfo());
    };
    signIn();
    // Confirms the half-stored state the rest depends on; with a refresh token present, the 401
    // below would lead to an ordinary refresh.
    ASSERT_EQ(rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY), "a-1");
    ASSERT_FALSE(rememberedToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY));

    // The cloud refuses the access token, and a refresh without a token.
    cloud.reply("GET", kUserExtraInfoPath, Reply{401, "{}"});
    cloud.reply("POST", kExchangeTokenPath, Reply{401, "{}"});
    // The first pass ends the session, the second makes the same request with no session left. It
    // must fail in the same way, without ending anything again.
    for (int i = 0; i < 2; ++i) {
      dizodi::test::Outcome<KVXUserExtraInfo> refused;
      facade.user()->getUserExtraInfo(refused.completion());
      ASSERT_TRUE(runUntilCalled(refused));
      EXPECT_EQ(refused.calls, 1);
      EXPECT_TRUE(refused.error);
      EXPECT_FALSE(rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY));
      EXPECT_FALSE(facade.accessToken());
      EXPECT_FALSE(cache().userInfo());
    }
    int ended = 0;
    // Adds 1 for each captured line that contains the text, so two passes through the loop must
    // still give a total of 1.
    for (const auto& line : logs.lines()) ended += line.find("the session ended") != std::string::npos;
    EXPECT_EQ(ended, 1);

    // A new sign-in is not undone by what came before.
    signIn();
  }
}

// However a session's tokens come (a sign-in, the partner's token exchanged),
// an access token that cannot be stored takes the earlier refresh token away:
// nothing runs later on another session's token.
TEST_F(AuthServicesTest, AnAccessTokenThatCannotBeStoredLeavesNoEarlierToken) {
  auto partner = std::make_shared<ScriptedHandler>();
  partner->token = "partner-token";
  // Both cases use the same answer and differ in the path that delivers the tokens, since each
  // path has to clear the earlier token.
  const struct {
    const char* name;
    KVXAuthMethod method;
    std::shared_ptr<KVXiAuth> handler;
    const char* signIn;
  } cases[] = {
      {"built-in handler", kivoAccount(), nullptr, kLoginPath},
      {"partner token", KVXAuthMethod::withPartnerAuthenticateMethod{}, partner, kExchangeTokenPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Here the access token's key is the refused one. The refresh token could still be written, so
    // its absence at the end is the service's doing and not the store's.
    dizodi::test::ScopedKeyValueStore failing(std::make_shared<RefusingKeyStore>(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY));
    // Stands for a token an earlier session left behind. If it survived, a later refresh could
    // continue that session under the new user.
    rememberToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY, "r-old");
    facade.setCustomAuthenticate(c.method, c.handler);
    cloud.reply("POST", c.signIn, Reply{200, R"({"access_token":"a-1","refresh_token":"r-1","success":true})"});
    cloud.reply("GET", kUserExtraInfoPath, Reply{200, R"({"userId":"u-1"})"});
    AuthOutcome in;
    facade.auth()->signIn(c.method, in.completion());
    // The sign-in has to complete, but its response is left open: what matters here is the state
    // of the store.
    EXPECT_TRUE(run(in));
    EXPECT_FALSE(rememberedToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY));
  }
}

// Every operation that has nobody to answer it, or an answer that refuses,
// completes once with failure and says why; no remembered token changes.
TEST_F(AuthServicesTest, NoHandlerAndRefusingAnswers) {
  rememberToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY, "kept-a");
  rememberToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY, "kept-r");
  const KVXAuthMethod email = KVXAuthMethod::withEmail{"a@b.cd", "123456"};
  // These services are built directly, without the facade's setCustomAuthenticate, so each has
  // exactly the handler given here: none at all, one with the default answers, and the built-in
  // one.
  auto none = std::make_shared<KVXAuthServices>(facade.serviceContext(), nullptr, email);
  auto defaults =
      std::make_shared<KVXAuthServices>(facade.serviceContext(), std::make_shared<DefaultsHandler>(), email);
  auto builtIn = std::make_shared<KVXAuthServices>(facade.serviceContext(),
                                                   std::make_shared<KVXKivoAuthenHandler>(router()), kivoAccount());
  // The refusal comes with a pair of tokens on purpose: "success":false must win, and "new" must
  // not replace the remembered values checked further down.
  cloud.reply("POST", kLoginPath, Reply{200, R"({"access_token":"new","refresh_token":"new","success":false})"});
  cloud.reply("POST", kVerify, Reply{200, R"({"success":false})"});
  cloud.reply("POST", kSendCode, Reply{200, R"({"success":false})"});

  // A set kind expects an operation nobody can answer. An empty one expects a cloud refusal
  // without a text of its own, which gives a custom error with an empty description and the code
  // unknow.
  struct Case {
    const char* name;
    std::function<void(dizodi::AuthCompletion)> call;
    std::optional<KVXError::Kind> kind;  // else custom with the empty message
  };
  const auto undefined = KVXError::Kind::undefinedAuthMethod;
  const std::vector<Case> cases = {
      {"sign-in, no handler", [&](auto c) { none->signIn(email, c); }, undefined},
      {"sign-up, no handler", [&](auto c) { none->signUp(email, c); }, undefined},
      {"reset, no handler", [&](auto c) { none->resetPassword("x", c); }, undefined},
      {"sign-in, defaults", [&](auto c) { defaults->signIn(email, c); }, undefined},
      {"sign-up, defaults", [&](auto c) { defaults->signUp(email, c); }, undefined},
      {"reset, defaults", [&](auto c) { defaults->resetPassword("x", c); }, undefined},
      {"reset, built-in", [&](auto c) { builtIn->resetPassword("x", c); }, undefined},
      {"login success false", [&](auto c) { builtIn->signIn(kivoAccount(), c); }, std::nullopt},
      {"verify success false", [&](auto c) { builtIn->verifyKivoAuthenCode("1234", c); }, std::nullopt},
      {"reset success false", [&](auto c) { builtIn->resetKivoPasswordWith("1234", "newpass", c); }, std::nullopt},
      {"code success false", [&](auto c) { builtIn->requestKivoVerifyCode("a@b.cd", c); }, std::nullopt},
  };
  for (const auto& c : cases) {
    AuthOutcome out;
    c.call(out.completion());
    ASSERT_TRUE(run(out)) << c.name;
    // Drains the queue after the first completion so that a second one would be counted.
    queue->runReady();
    EXPECT_EQ(out.calls, 1) << c.name;
    EXPECT_EQ(out.response, KVXAuthResponse::failure) << c.name;
    ASSERT_TRUE(out.error) << c.name;
    if (c.kind) {
      EXPECT_EQ(out.error->kind(), *c.kind) << c.name;
    } else {
      EXPECT_EQ(out.error->kind(), KVXError::Kind::custom) << c.name;
      EXPECT_EQ(out.error->description(), "") << c.name;
      EXPECT_EQ(out.error->errorCode(), KVXErrorCode::unknow) << c.name;
    }
  }
  EXPECT_EQ(rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY), "kept-a");
  EXPECT_EQ(rememberedToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY), "kept-r");
  // Index 1 is the password reset: the code check earlier in the table posted to the same path
  // first. Reordering those two cases would change the index.
  EXPECT_EQ(cloud.requestsTo(kVerify)[1].json(), (nlohmann::json{{"code", "1234"}, {"newpassword", "newpass"}}));

  ErrorOutcome info, refresh;
  none->getUserInfo(info.completion());
  none->refreshAccessToken(refresh.completion());
  // Both errors are read without running the queue, so without a handler these calls must complete
  // before they return; otherwise the error would still be empty here.
  EXPECT_EQ(info.error->kind(), KVXError::Kind::undefinedAuthMethod);
  EXPECT_EQ(refresh.error->kind(), KVXError::Kind::undefinedAuthMethod);

  // Answers that say yes.
  cloud.reply("POST", kVerify, Reply{200, R"({})"});
  cloud.reply("POST", kSendCode, Reply{200, R"({"success":true})"});
  // The code check is answered with an empty object and the code request with "success":true. Both
  // count as a yes, so a missing field is not a refusal.
  AuthOutcome verified, sent;
  builtIn->verifyKivoAuthenCode("1234", verified.completion());
  builtIn->requestKivoVerifyCode("a@b.cd", sent.completion());
  ASSERT_TRUE(run(verified));
  ASSERT_TRUE(run(sent));
  EXPECT_EQ(verified.response, KVXAuthResponse::success) << verified.message();
  EXPECT_EQ(sent.response, KVXAuthResponse::success) << sent.message();
}

}  // namespace
