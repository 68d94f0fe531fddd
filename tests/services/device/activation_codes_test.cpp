// Activation codes: the code from the loopback cloud, then the wait for the
// cloud's announcement of the home's new device on the event topic.
#include <gtest/gtest.h>

#include "support/device_waits_fixture.h"

namespace {

using dizodi::test::Bytes;
using dizodi::test::device;
using dizodi::test::home;
using dizodi::test::Received;
using dizodi::test::Reply;
using namespace std::chrono_literals;

// Counts the answers the library has acted on (the count rises after the
// request's completion has run, on the library queue).
class AnswerCountingClient : public dizodi::platform::HttpClient {
 public:
  explicit AnswerCountingClient(std::shared_ptr<HttpClient> inner) : inner_(std::move(inner)) {}
  void send(dizodi::platform::HttpRequest request, Completion completion) override {
    inner_->send(std::move(request),
                 [answered = answered_, completion = std::move(completion)](dizodi::platform::HttpResult result) {
                   completion(std::move(result));
                   ++*answered;
                 });
  }
  std::size_t answered() const { return *answered_; }

 private:
  std::shared_ptr<HttpClient> inner_;
  std::shared_ptr<std::size_t> answered_ = std::make_shared<std::size_t>(0);
};

class ActivationCodesTest : public dizodi::test::DeviceWaitsTest {
 protected:
  ActivationCodesTest() {
    dizodi::platform::setHttpClient(http);
    cloud.reply("POST", "/partner/authen/token/custom", Reply{200, R"({"token":"t-1"})"});
    cloud.reply("POST", "/partner/cloudconfig/generate", Reply{200, R"({"code":"482913","expireIn":120})"});
  }
  std::shared_ptr<AnswerCountingClient> http = std::make_shared<AnswerCountingClient>(dizodi::platform::httpClient());
  // The cloud's change event on the user's event topic.
  void announce(const std::string& json) { deliver(Bytes(json.begin(), json.end()), hub.userEventTopic()); }
  void generate(Received<KVXActiveCode>& code, Received<KVXDevice>& added) {
    service->generateDeviceActiveCode("L1", std::string("ABCDEFG"), code.handler(), added.handler());
    ASSERT_TRUE(pumpUntil([&] { return code.calls() == 1; }));
  }
};

TEST_F(ActivationCodesTest, OnlyAnotherInstallationsNewDeviceOfTheHomeEndsTheWait) {
  cloud.reply("GET", "/partner/device/get/other-home", Reply{200, R"({"uuid":"other-home","locationId":"L2"})"});
  cloud.reply("GET", "/partner/device/get/box-1", Reply{200, R"({"uuid":"box-1","locationId":"L1"})"});
  Received<KVXActiveCode> code;
  Received<KVXDevice> added;
  generate(code, added);
  EXPECT_EQ(code.values[0]->code, "482913");
  EXPECT_EQ(cloud.requestsTo("/partner/cloudconfig/generate")[0].json()["expireIn"], 120);

  announce(R"({"event":"EDD","id":"box-1","fromid":"ffff0001"})");
  announce(R"({"event":"EGC","id":"box-1","fromid":"ffff0001"})");
  announce(R"({"event":"EDC","id":"box-1","fromid":"0A0B0C0D"})");  // this installation's own
  announce(R"({"event":"EDU","id":"other-home","fromid":"ffff0001"})");
  ASSERT_TRUE(pumpUntil([&] { return cloud.requestsTo("/partner/device/get/other-home").size() == 1; }));
  // The events before it were handled; once its answer has been acted on and
  // what was sent before the marker has arrived, nothing else is on its way.
  ASSERT_TRUE(pumpUntil([&] { return http->answered() == cloud.requestCount(); }));
  cloudSettled();
  EXPECT_EQ(added.calls(), 0U);
  EXPECT_TRUE(cloud.requestsTo("/partner/device/get/box-1").empty());

  announce(R"({"event":"EDC","id":"box-1","fromid":"ffff0001"})");
  ASSERT_TRUE(pumpUntil([&] { return added.calls() == 1; }));
  EXPECT_EQ(added.values[0]->uuid, "box-1");
  EXPECT_FALSE(added.errors[0]);
  advance(120s);
  EXPECT_EQ(added.calls(), 1U);
}

TEST_F(ActivationCodesTest, AFailedFetchIsReported) {
  cloud.reply("GET", "/partner/device/get/box-1", Reply{500, R"({"message":"broken"})"});
  Received<KVXActiveCode> code;
  Received<KVXDevice> added;
  generate(code, added);
  announce(R"({"event":"EDC","id":"box-1","fromid":"ffff0001"})");
  ASSERT_TRUE(pumpUntil([&] { return added.calls() == 1; }));
  EXPECT_EQ(added.values[0], std::nullopt);
  EXPECT_TRUE(added.errors[0]);
}

TEST_F(ActivationCodesTest, TheWaitEndsOnceAfterTheCodesLifetime) {
  Received<KVXActiveCode> code;
  Received<KVXDevice> added;
  generate(code, added);
  advance(119999ms);
  EXPECT_EQ(added.calls(), 0U);
  advance(1ms);
  ASSERT_EQ(added.calls(), 1U);
  EXPECT_EQ(added.lastError(), "Timeout for request status");
  advance(300s);
  EXPECT_EQ(added.calls(), 1U);
}

TEST_F(ActivationCodesTest, TwoCallsBothReport) {
  cloud.reply("GET", "/partner/device/get/box-1", Reply{200, R"({"uuid":"box-1","locationId":"L1"})"});
  Received<KVXActiveCode> code1, code2;
  Received<KVXDevice> added1, added2;
  generate(code1, added1);
  generate(code2, added2);
  announce(R"({"event":"EDC","id":"box-1","fromid":"ffff0001"})");
  ASSERT_TRUE(pumpUntil([&] { return added1.calls() == 1 && added2.calls() == 1; }));
  EXPECT_EQ(added1.values[0]->uuid, "box-1");
  EXPECT_EQ(added2.values[0]->uuid, "box-1");
}

// The user who asked for a code signs out (and another may sign in, with
// the same home) before the cloud
// announces the device: the wait ends at the sign-out, once, with "You are
// not logged in", and nothing is fetched for it afterwards.
TEST_F(ActivationCodesTest, ASignOutEndsTheWaitAtOnceAndNothingIsFetchedAfter) {
  cloud.reply("GET", "/partner/device/get/box-1", Reply{200, R"({"uuid":"box-1","locationId":"L1"})"});
  const struct {
    const char* name;
    std::optional<std::string> nextToken;
  } rows[] = {{"nobody", std::nullopt}, {"the next user, with the same home", "T2"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto fetchesBefore = cloud.requestsTo("/partner/device/get/box-1").size();
    Received<KVXActiveCode> code;
    Received<KVXDevice> added;
    generate(code, added);
    signOut(row.nextToken);
    if (row.nextToken) dataCache().setLocationList({home("L1")});
    // At the sign-out: no time passes.
    ASSERT_TRUE(pumpUntil([&] { return added.calls() == 1; }));
    EXPECT_EQ(added.values[0], std::nullopt);
    ASSERT_TRUE(added.errors[0]);
    EXPECT_EQ(added.errors[0]->description(), "You are not logged in");
    // The cloud announces the device afterwards; once that has been heard
    // and everything sent so far has arrived, nothing was fetched.
    announce(R"({"event":"EDC","id":"box-1","fromid":"ffff0001"})");
    queue->runReady();
    cloudSettled();
    EXPECT_EQ(cloud.requestsTo("/partner/device/get/box-1").size(), fetchesBefore);
    advance(120s);
    EXPECT_EQ(added.calls(), 1U);
    restContext.setAccessToken("T1");
  }
}

// The app may release the service while a code's wait is under way: the
// wait ends once with the gone-service error at the next announcement, and
// nothing reaches the released service.
TEST_F(ActivationCodesTest, ReleasingTheServiceEndsTheWaitOnce) {
  cloud.reply("GET", "/partner/device/get/box-1", Reply{200, R"({"uuid":"box-1","locationId":"L1"})"});
  for (bool tvBox : {false, true}) {
    SCOPED_TRACE(tvBox ? "TV box" : "device");
    service = std::make_shared<KVXDeviceServices>(context());
    Received<KVXActiveCode> code;
    Received<KVXDevice> added;
    if (tvBox) {
      service->generateZumboxActiveCode("L1", code.handler(), added.handler());
    } else {
      service->generateDeviceActiveCode("L1", std::string("ABCDEFG"), code.handler(), added.handler());
    }
    ASSERT_TRUE(pumpUntil([&] { return code.calls() == 1; }));
    const auto requests = cloud.requestCount();
    service.reset();
    announce(R"({"event":"EDC","id":"box-1","fromid":"ffff0001"})");
    ASSERT_TRUE(pumpUntil([&] { return added.calls() == 1; }));
    EXPECT_EQ(added.lastError(), "The library instance of this service is gone");
    cloudSettled();
    EXPECT_EQ(cloud.requestCount(), requests);
    advance(300s);
    EXPECT_EQ(added.calls(), 1U);
  }
}

TEST_F(ActivationCodesTest, ATokenAnswerWithoutTokenIsAnError) {
  cloud.reply("POST", "/partner/authen/token/custom", Reply{200, R"({})"});
  Received<KVXActiveCode> code;
  Received<KVXDevice> added;
  generate(code, added);
  EXPECT_EQ(code.values[0], std::nullopt);
  EXPECT_TRUE(code.errors[0]);
  cloudSettled();
  EXPECT_TRUE(cloud.requestsTo("/partner/cloudconfig/generate").empty());
}

}  // namespace
