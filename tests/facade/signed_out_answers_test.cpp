// Answers that come after a sign-out, or after the sign-out that comes before
// another user's sign-in, against the loopback cloud: the call they answer
// ends once with "You are not logged in" and leaves nothing of the user who
// left, whether it asked for a list, for the user's information or signed in.
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/cache/data_manager.h"
#include "dizodi/services/account/kivo_authen_handler.h"
#include "dizodi/dizodi.h"

#include "support/cloud_paths.h"
#include "support/error_texts.h"
#include "support/held_answer.h"
#include "support/rest_fixture.h"
#include "support/sign_in.h"

namespace {

using dizodi::test::AuthOutcome;
using dizodi::test::ErrorOutcome;
using dizodi::test::HeldAnswer;
using dizodi::test::kivoAccount;
using dizodi::test::kLoginPath;
using dizodi::test::kNotLoggedInText;
using dizodi::test::kUserExtraInfoPath;
using dizodi::test::RecordedRequest;
using dizodi::test::Reply;

constexpr const char* kDevicesPath = "/partner/device/get";
constexpr const char* kHomesPath = "/partner/location/get";
constexpr const char* kProductsPath = "/partner/projectproduct/list";

// The list routes of the load after sign-in that hold nothing in this test.
const std::vector<std::string> kEmptyLists = {
    "/partner/group/get",
    "/partner/smart/get",
    "/partner/smartcmd/get",
    "/partner/smarttrigger/get",
    "/partner/schedule/getAll",
    "/partner/scenario/get",
    "/partner/automation/getAll",
    "/partner/groupmember/get",
    "/partner/linking/get",
    "/partner/syncinfo/get",
    "/api/v1/projectproduct/list/development",
};

// What the cloud holds for the first user (token "a-1") and the second ("a-2").
Reply byUser(const RecordedRequest& r, const char* first, const char* second) {
  return Reply{200, r.header("authorization") == "Bearer a-1" ? first : second};
}

class SignedOutAnswersTest : public dizodi::test::RestTest {
 protected:
  SignedOutAnswersTest() {
    for (const auto& path : kEmptyLists) cloud.reply("GET", path, Reply{200, "[]"});
    cloud.reply("GET", "/api/v1/appsdk/get/appinfo", Reply{500, "{}"});
    answers_ = {
        {"POST", kLoginPath,
         [](const RecordedRequest& r) {
           return Reply{200, r.json().value("email", "") == "a@b.cd"
                                 ? R"({"access_token":"a-1","refresh_token":"r-1"})"
                                 : R"({"access_token":"a-2","refresh_token":"r-2"})"};
         }},
        {"GET", kUserExtraInfoPath,
         [](const RecordedRequest& r) {
           return byUser(r, R"({"userId":"u-1","userMode":0})", R"({"userId":"u-2","userMode":0})");
         }},
        {"GET", kDevicesPath,
         [](const RecordedRequest& r) { return byUser(r, R"([{"uuid":"d1"}])", R"([{"uuid":"d2"}])"); }},
        {"GET", kHomesPath,
         [](const RecordedRequest& r) { return byUser(r, R"([{"uuid":"L1"}])", R"([{"uuid":"L2"}])"); }},
        {"GET", kProductsPath,
         [](const RecordedRequest&) {
           return Reply{200, "[]"};
         }},
    };
    for (const auto& a : answers_) cloud.handle(a.method, a.path, a.answer);
    facade.setCustomAuthenticate(kivoAccount(), nullptr);
  }
  ~SignedOutAnswersTest() override { cache().clearUserData(); }

  // The next request to `path` waits for `held`; the others are answered at once.
  void holdNext(const std::string& path, const HeldAnswer& held) {
    for (const auto& a : answers_) {
      if (a.path != path) continue;
      auto first = held.answering(a.answer, [q = queue.get()] { q->post([] {}); });
      auto arrived = std::make_shared<std::atomic<int>>(0);
      cloud.handle(a.method, a.path, [first, answer = a.answer, arrived](const RecordedRequest& r) {
        return ++*arrived == 1 ? first(r) : answer(r);
      });
      return;
    }
    FAIL() << "no answer for " << path;
  }
  // Starts a sign-in, reported in `out`.
  void signIn(const std::string& email, AuthOutcome& out) {
    facade.auth()->signIn(kivoAccount(email), out.completion());
  }
  void signOut() {
    AuthOutcome out;
    facade.auth()->signOut(out.completion());
    ASSERT_TRUE(runUntil([&] { return out.calls > 0; }));
  }
  // What the cache shows of the user: the user id, the devices and the homes.
  std::string shown() const {
    auto user = cache().userInfo();
    std::string out = user && user->userId ? *user->userId : "-";
    for (const auto& d : cache().allDevices()) out += " " + d.uuid.value_or("?");
    for (const auto& l : cache().locationList()) out += " " + l->uuid.value_or("?");
    return out;
  }

 private:
  struct Answer {
    const char* method;
    std::string path;
    dizodi::test::LoopbackCloud::Handler answer;
  };
  std::vector<Answer> answers_;
};

void expectNotLoggedIn(const std::optional<KVXError>& error) {
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), KVXError::Kind::unAuthenticated);
  EXPECT_EQ(error->description(), kNotLoggedInText);
  EXPECT_EQ(error->errorCode(), KVXErrorCode::unknow);
}

// The device list, the home list and the user's information, each answered
// after the user signed out (and the next signed in): the call ends with
// "You are not logged in" and the cache keeps what the sign-out (and the next
// sign-in) left.
TEST_F(SignedOutAnswersTest, ACallAnsweredAfterItsUserLeftSaysNoOneIsLoggedIn) {
  struct Case {
    const char* name;
    const char* path;
    std::function<void(dizodi::ErrorCompletion)> call;
  };
  const Case cases[] = {
      {"device list", kDevicesPath,
       [&](auto done) {
         facade.device()->getAllDevices([done](auto&&, std::optional<KVXError> e) { done(std::move(e)); });
       }},
      {"home list", kHomesPath,
       [&](auto done) {
         facade.user()->getUserLocations([done](auto&&, std::optional<KVXError> e) { done(std::move(e)); });
       }},
      {"user's information", kUserExtraInfoPath,
       [&](auto done) {
         facade.user()->getUserExtraInfo([done](auto&&, std::optional<KVXError> e) { done(std::move(e)); });
       }},
  };
  for (const auto& c : cases) {
    for (const bool nextUser : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (nextUser ? ", another user signed in" : ", signed out"));
      AuthOutcome first;
      signIn("a@b.cd", first);
      ASSERT_TRUE(runUntil([&] { return first.calls > 0; }));
      ASSERT_FALSE(first.error) << first.error->description();
      ASSERT_EQ(shown(), "u-1 d1 L1");

      HeldAnswer held;
      holdNext(c.path, held);
      ErrorOutcome out;
      c.call(out.completion());
      ASSERT_TRUE(runUntil([&] { return held.asked(); }));
      signOut();
      AuthOutcome next;
      if (nextUser) {
        signIn("b@b.cd", next);
        ASSERT_TRUE(runUntil([&] { return next.calls > 0; }));
        ASSERT_FALSE(next.error) << next.error->description();
      }
      const std::string before = shown();
      held.release();
      ASSERT_TRUE(runUntilCalled(out));
      expectNotLoggedIn(out.error);
      EXPECT_EQ(shown(), before);
      EXPECT_EQ(shown(), nextUser ? "u-2 d2 L2" : "-");
      signOut();
      EXPECT_EQ(out.calls, 1) << "by the sign-out after it";
    }
  }
}

// A sign-in whose step is answered after a sign-out (the next user's sign-in
// started before the answer comes) ends once, at the sign-out, with "You are
// not logged in",
// whichever step it was: the login, the user's information, the product list
// (whose failure does not stop the load) or the device list. The user who
// left keeps no token, and the next user's sign-in goes through.
TEST_F(SignedOutAnswersTest, ASignInRacedByASignOutSaysNoOneIsLoggedIn) {
  for (const char* path : {kLoginPath, kUserExtraInfoPath, kProductsPath, kDevicesPath}) {
    for (const bool nextUser : {false, true}) {
      SCOPED_TRACE(std::string(path) + (nextUser ? ", another user signed in" : ", signed out"));
      HeldAnswer held;
      holdNext(path, held);
      AuthOutcome first, next;
      signIn("a@b.cd", first);
      ASSERT_TRUE(runUntil([&] { return held.asked(); }));
      signOut();
      // At the sign-out, not when the step's answer comes.
      ASSERT_TRUE(runUntil([&] { return first.calls > 0; }));
      expectNotLoggedIn(first.error);
      // The next sign-in's load may wait for the first load to end.
      if (nextUser) signIn("b@b.cd", next);
      held.release();
      ASSERT_TRUE(runUntil([&] { return !nextUser || next.calls > 0; }));
      if (nextUser) {
        EXPECT_FALSE(next.error) << next.error->description();
      }
      EXPECT_EQ(dizodi::detail::rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY),
                nextUser ? std::optional<std::string>("a-2") : std::nullopt);
      EXPECT_EQ(shown(), nextUser ? "u-2 d2 L2" : "-");
      signOut();
      // By the sign-out after them.
      EXPECT_EQ(first.calls, 1);
      EXPECT_EQ(next.calls, nextUser ? 1 : 0);
    }
  }
}

}  // namespace
