// The sync service with its own ports, against the loopback cloud: what a
// detail route's answer makes of a change event, and the id as one path
// segment.
#include "dizodi/services/sync/sync_ports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dizodi/cache/data_manager.h"
#include "dizodi/platform/mqtt/mqtt_client.h"
#include "support/log_capture.h"
#include "support/rest_fixture.h"

namespace {

using dizodi::detail::FetchVerdict;
using dizodi::test::Reply;

// A status of 404 or 410 means gone whatever the body, but 400 does so only when its message says
// "not found". Refused access, server errors and a request without an answer leave the entity
// unchanged, so an outage or an expired login cannot empty the cache.
TEST(DetailVerdict, TellsAMissingEntityFromAFailedRequest) {
  using dizodi::platform::HttpError;
  using dizodi::platform::HttpResponse;
  using dizodi::platform::HttpResult;
  auto answer = [](long status, std::optional<std::string> body) {
    return HttpResult(HttpResponse{status, std::move(body)});
  };
  const HttpResult transport = HttpError{};
  const struct {
    HttpResult result;
    FetchVerdict verdict;
  } cases[] = {
      {transport, FetchVerdict::unchanged},
      {answer(200, "{}"), FetchVerdict::found},
      {answer(404, ""), FetchVerdict::gone},
      {answer(410, std::nullopt), FetchVerdict::gone},
      {answer(400, R"({"message":"not found"})"), FetchVerdict::gone},
      {answer(400, ""), FetchVerdict::unchanged},
      {answer(401, "{}"), FetchVerdict::unchanged},
      {answer(403, "{}"), FetchVerdict::unchanged},
      {answer(500, "{}"), FetchVerdict::unchanged},
      {answer(503, "{}"), FetchVerdict::unchanged},
  };
  for (const auto& c : cases) {
    // A transport error holds no response to read a status from, so the failure message shows -1
    // for it.
    EXPECT_EQ(dizodi::detail::detailVerdict(c.result), c.verdict)
        << (c.result.ok() ? c.result->statusCode : -1);
  }
}

// Starts each test with one cached device, d1, labelled "Lamp". A test sends an event and then
// waits with runUntil for the cache or the log to show its effect.
class SyncPortsTest : public dizodi::test::RestTest {
 protected:
  SyncPortsTest() {
    KVXDevice lamp;
    lamp.uuid = "d1";
    lamp.label = "Lamp";
    cache().setAllDevices({lamp});
    // Linking is passed as a callable, so the facade is asked for it at the time of the call. The
    // lambda holds this fixture's address and must not be called after the fixture is gone.
    service = KVXSyncServices::make(facade.serviceContext(), [this] { return facade.linking(); });
  }

  // Code and id go into the JSON text unescaped, so neither may hold a quote or a backslash.
  void event(const std::string& code, const std::string& id) {
    const std::string text = R"({"event":")" + code + R"(","id":")" + id + R"(","fromid":"other"})";
    service->handleSyncEvent(dizodi::platform::MqttMessage{"t", {text.begin(), text.end()}, 0, false});
  }

  // A device without a label shows as "-", so the length still equals the number of devices.
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& d : cache().allDevices()) out.push_back(d.label.value_or("-"));
    return out;
  }

  dizodi::test::LogCapture log;
  std::shared_ptr<KVXSyncServices> service;
};

TEST_F(SyncPortsTest, ADeleteEventRemovesOnlyWhatTheCloudSaysIsGone) {
  const std::string path = "/partner/device/get/d1";
  // The three replies answer the three events below in turn: 500, then 200 with a new label, then
  // 404.
  cloud.reply("GET", path, {Reply{500, "{}"}, Reply{200, R"({"uuid":"d1","label":"Lamp 2"})"}, Reply{404, "{}"}});
  event("EDD", "d1");
  // The log line is what the test waits for, since an unchanged cache gives no sign that the
  // answer has come. It names EDU although EDD was sent, and gives the id's length, 2 for "d1".
  ASSERT_TRUE(runUntil([&] { return log.contains("no answer to act on for EDU (id of 2 bytes)"); }));
  EXPECT_EQ(labels(), std::vector<std::string>{"Lamp"}) << "a failed request changes nothing";
  event("EDD", "d1");
  ASSERT_TRUE(runUntil([&] { return labels() == std::vector<std::string>{"Lamp 2"}; }))
      << "a returned device is applied as updated";
  event("EDD", "d1");
  ASSERT_TRUE(runUntil([&] { return labels().empty(); }));
}

TEST_F(SyncPortsTest, AnIdIsOnePathSegment) {
  // The reply is registered under the encoded path, so the slash in "a/b" must go out as %2F and
  // not split the id into two segments.
  cloud.reply("GET", "/partner/device/get/a%2Fb", Reply{200, R"({"uuid":"a/b","label":"New"})"});
  event("EDC", "a/b");
  ASSERT_TRUE(runUntil([&] { return labels().size() == 2; }));
  EXPECT_EQ(labels().back(), "New");
}

}  // namespace
