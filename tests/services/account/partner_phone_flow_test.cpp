// The partner account's phone-number flow: secure code, verification (which
// signs in with the login token) and password, against a loopback server of
// its own standing in for the partner account API.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dizodi/core/json.h"
#include "dizodi/platform/http/http_client.h"
#include "dizodi/records/account/partner_update_info.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/account/auth_services.h"

#include "services/account/auth_test_support.h"
#include "support/cloud_paths.h"
#include "support/rest_fixture.h"
#include "support/sign_in.h"

namespace {

using dizodi::test::AuthOutcome;
using dizodi::test::kUserExtraInfoPath;
using dizodi::test::Reply;
using dizodi::test::ScriptedHandler;

constexpr const char* kGetOtp = "/api/v1/qmx/get-otp";
constexpr const char* kVerifyOtp = "/api/v1/qmx/verify-otp";
constexpr const char* kUpdatePwd = "/api/v1/qmx/update-pwd";

// Two loopback servers take part: the inherited cloud for the platform and partnerApi for the
// partner account. Keeping them apart lets a test tell from the request counts which host a call
// went to.
class PartnerPhoneFlowTest : public dizodi::test::RestTest {
 protected:
  PartnerPhoneFlowTest() {
    // The settings are copied, changed in one field and set back, so the other hosts keep the
    // values the base fixture gave them.
    auto hosts = *client().hostSettings();
    hosts.partnerAccountAPI = partnerApi.baseURL();
    client().setHostSettings(hosts);
    // The credentials and the platform token are set so that SecureCodeRequests can show they do
    // not travel to the partner host; without them its header checks would prove nothing.
    facade.setAppCredentials("app-key", "app-secret");
    facade.setAccessToken("platform-token");
    cache().setAppBaseInfo(KVXBaseAppInfo{});
    // Completes at once without an error, so a sign-in does not wait for lists from the cloud.
    facade.homeLoader().setListLoader([](dizodi::ErrorCompletion done) { done(std::nullopt); });
    // The partner calls are refused unless the declared method is the partner token one, as
    // OtherMethodsSendNothing shows. The handler already exists here, because member initialisers
    // run before the constructor body.
    facade.setCustomAuthenticate(KVXAuthMethod::withParnerToken{""}, handler);
  }
  ~PartnerPhoneFlowTest() override {
    // Close the client's connections before the partner server stops.
    queue->runUntil([] { return false; }, std::chrono::milliseconds(0));
    // partnerApi is a member, so it is destroyed after this body; dropping the client here keeps
    // the order that the comment above asks for.
    dizodi::platform::setHttpClient(nullptr);
    queue->runReady();
  }
  std::shared_ptr<KVXAuthServices> auth() { return facade.auth(); }
  // Returns at the first report. A test that must rule out a second one has to run the queue again
  // and compare calls itself.
  bool run(const AuthOutcome& o) {
    return runUntil([&] { return o.calls > 0; });
  }

  dizodi::test::LoopbackCloud partnerApi;
  std::shared_ptr<ScriptedHandler> handler = std::make_shared<ScriptedHandler>();
};

// The services are built directly rather than taken from the facade, so that other declared
// methods can be tried with the same handler.
TEST_F(PartnerPhoneFlowTest, OtherMethodsSendNothing) {
  for (KVXAuthMethod declared : {KVXAuthMethod(KVXAuthMethod::withEmail{"a@b.cd", "123456"}),
                                 KVXAuthMethod(KVXAuthMethod::withPartnerAuthenticateMethod{})}) {
    auto service = std::make_shared<KVXAuthServices>(facade.serviceContext(), handler, declared);
    AuthOutcome code, verify, pwd;
    service->requestPartnerSecureCode("0912345678", code.completion());
    service->verifyPartnerSecureCode("0912345678", "1234", verify.completion());
    service->updatePartnerPassword("secret", pwd.completion());
    // There is no wait for a server: the refusals must already be reported once the ready work has
    // run.
    queue->runReady();
    for (const auto* o : {&code, &verify, &pwd}) {
      EXPECT_EQ(o->calls, 1);
      EXPECT_EQ(o->response, KVXAuthResponse::failure);
      EXPECT_EQ(o->message(), "The authentication method does not match");
    }
  }
  cloudSettled(partnerApi);
  cloudSettled();
  // The counts are added up, so a zero sum means that neither server was asked.
  EXPECT_EQ(partnerApi.requestCount() + cloud.requestCount(), 0u);
}

// Covers how the phone is rewritten and how the answer is judged. A leading 0 becomes +84, so
// 0912345678 is sent as +84912345678 and 00 as +840; a number without a leading 0 goes out
// unchanged.
TEST_F(PartnerPhoneFlowTest, SecureCodeRequests) {
  struct Case {
    std::string phone;
    std::string sent;
    Reply reply;
    KVXAuthResponse response;
    std::string message;
  };
  // The numbers 202 and 200 succeed, but 202 as text fails, and so does a numeric 202 that comes
  // with an error object. The failure text is taken from msg, error.message or e, with a general
  // sentence when none is there.
  const std::vector<Case> cases = {
      {"0912345678", "+84912345678", Reply{200, R"({"code":202})"}, KVXAuthResponse::success, ""},
      {"+84912345678", "+84912345678", Reply{200, R"({"code":"202","msg":"as text"})"}, KVXAuthResponse::failure,
       "as text"},
      {"912345678", "912345678", Reply{200, R"({"code":200,"loginToken":"t"})"}, KVXAuthResponse::success, ""},
      {"", "", Reply{200, R"({"code":202,"error":{"message":"blocked"}})"}, KVXAuthResponse::failure, "blocked"},
      {"00", "+840", Reply{200, R"({"code":500,"e":"only e"})"}, KVXAuthResponse::failure, "only e"},
      {"1", "1", Reply{200, R"({"code":500})"}, KVXAuthResponse::failure, "An error occurred, please try again later"},
  };
  for (const auto& c : cases) {
    partnerApi.reply("POST", kGetOtp, c.reply);
    AuthOutcome out;
    auth()->requestPartnerSecureCode(c.phone, out.completion());
    ASSERT_TRUE(run(out)) << c.phone;
    EXPECT_EQ(out.response, c.response) << c.reply.body;
    // An empty message marks a row whose text is not compared, here the successes.
    if (!c.message.empty()) {
      EXPECT_EQ(out.message(), c.message);
    }
    auto r = partnerApi.lastRequest();
    EXPECT_EQ(r.path, kGetOtp);
    // Compared as text, so the two-space indent and the single field are checked as well as the
    // phone.
    EXPECT_EQ(r.body, "{\n  \"phone\": \"" + c.sent + "\"\n}");
    EXPECT_EQ(r.queryItem("key"), "default");
    EXPECT_FALSE(r.header("authorization")) << "the platform's token stays with the platform";
    EXPECT_FALSE(r.header("x-appsecret"));
  }
  cloudSettled();
  EXPECT_EQ(cloud.requestCount(), 0u);
}

TEST_F(PartnerPhoneFlowTest, VerificationSignsInWithTheLoginToken) {
  partnerApi.reply("POST", kVerifyOtp, Reply{200, R"({"code":202,"loginToken":""})"});
  AuthOutcome empty;
  auth()->verifyPartnerSecureCode("0912345678", "4321", empty.completion());
  ASSERT_TRUE(run(empty));
  EXPECT_EQ(empty.response, KVXAuthResponse::failure);
  EXPECT_EQ(empty.message(), "An error occurred, please try again later");
  EXPECT_EQ(partnerApi.lastRequest().json(), (nlohmann::json{{"phone", "+84912345678"}, {"otp_code", "4321"}}));
  EXPECT_EQ(handler->signIns, 0);

  // After the handler, the sign-in fetches the user's extra information from the platform cloud,
  // so that server needs an answer too.
  cloud.reply("GET", kUserExtraInfoPath, Reply{200, R"({"userId":"u-9"})"});
  partnerApi.reply("POST", kVerifyOtp, Reply{200, R"({"code":200,"loginToken":"login-1"})"});
  AuthOutcome out;
  auth()->verifyPartnerSecureCode("0912345678", "4321", out.completion());
  ASSERT_TRUE(run(out));
  // Runs what is still queued after the first report, so that a second one, from the verification
  // itself, would show up in calls.
  queue->runReady();
  EXPECT_EQ(out.calls, 1) << "only the sign-in reports";
  EXPECT_EQ(out.response, KVXAuthResponse::success) << out.message();
  EXPECT_EQ(handler->lastPartnerToken, "login-1");
  // The id comes from the cloud's answer, which shows that the sign-in ran through its
  // user-information step.
  EXPECT_EQ(cache().userInfo()->userId, "u-9");
}

TEST_F(PartnerPhoneFlowTest, PasswordAnswers) {
  struct Case {
    Reply reply;
    KVXAuthResponse response;
    std::string message;
  };
  // Here the success flag decides. Unlike in the secure code answers, e is not used as the
  // message, while msg is. In the last row disabled is text, and that one field makes the whole
  // answer a decode failure although success is true.
  const std::vector<Case> cases = {
      {Reply{200, R"({"success":true,"data":{"uid":"u","providerData":[{"providerId":"phone"}]}})"},
       KVXAuthResponse::success, "(no error)"},
      {Reply{200, R"({"success":false,"e":"ignored"})"}, KVXAuthResponse::failure,
       "An error occurred, please try again later"},
      {Reply{200, R"({"success":false,"msg":"too short"})"}, KVXAuthResponse::failure, "too short"},
      {Reply{200, R"({"success":true,"data":{"disabled":"no"}})"}, KVXAuthResponse::failure,
       "We could not decode the response."},
  };
  for (const auto& c : cases) {
    partnerApi.reply("POST", kUpdatePwd, c.reply);
    AuthOutcome out;
    auth()->updatePartnerPassword("new secret", out.completion());
    ASSERT_TRUE(run(out));
    EXPECT_EQ(out.response, c.response) << c.reply.body;
    EXPECT_EQ(out.message(), c.message) << c.reply.body;
    EXPECT_EQ(partnerApi.lastRequest().body, "{\n  \"pwd\": \"new secret\"\n}");
  }
}

// The input has its keys in another order than the output: msg comes first but is written last,
// and providerId moves behind uid. Fields missing from the input, such as disabled, are left out
// rather than written as null.
TEST(PartnerUpdateInfoResponse, CodesInTableOrder) {
  const auto j = dizodi::json::Json::parse(
      R"({"msg":"m","data":{"providerData":[{"providerId":"p","uid":"u"}],"metadata":{"creationTime":"c"},"uid":"x"},"success":true})");
  const auto r = KVXPartnerUpdateInfoResponse::fromJson(j);
  EXPECT_EQ(
      r.toJson().dump(),
      R"({"success":true,"data":{"uid":"x","metadata":{"creationTime":"c"},"providerData":[{"uid":"u","providerId":"p"}]},"msg":"m"})");
}

}  // namespace
