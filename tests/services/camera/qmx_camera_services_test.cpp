// The partner camera-cloud service against two loopback hosts: the platform
// cloud (linkings, devices) and the partner camera cloud (the camera list).
#include "dizodi/services/camera/qmx_camera_services.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dizodi/platform/http/http_client.h"
#include "dizodi/records/home/group.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/camera/linking_services.h"

#include "support/catalogue_fixture.h"
#include "support/error_texts.h"
#include "support/held_answer.h"
#include "support/log_capture.h"
#include "support/rest_fixture.h"

namespace {

using dizodi::test::ErrorOutcome;
using dizodi::test::HeldAnswer;
using dizodi::test::LoopbackCloud;
using dizodi::test::Outcome;
using dizodi::test::Reply;
using Cameras = std::vector<KVXQmxCameraDetail>;

constexpr const char* kList = "/api/v2/provider/camera/list/";
constexpr const char* kPartnerCameraModel = "FXCAM937596816";  // QMXCamera in the catalogue fixture

// Without a token the whole info stays unset, which is a different state from an info that lacks
// only its token. cachedToken() gives nullopt for both.
KVXLinkingInfo linkingWithToken(std::optional<std::int64_t> service, std::optional<std::string> uuid,
                                std::optional<std::string> token = std::nullopt) {
  KVXLinkingInfo l;
  l.service = service;
  l.uuid = std::move(uuid);
  if (token) {
    l.info = KVXLinkingAuthenticateData{};
    l.info->accessToken = std::move(token);
  }
  return l;
}

KVXDevice linkedDevice(std::optional<std::string> uuid, std::optional<std::string> linkID) {
  KVXDevice d;
  d.uuid = std::move(uuid);
  d.linkID = std::move(linkID);
  return d;
}

// Adds two camera hosts, one per environment, to the platform cloud of the base fixture, so a test
// can tell which of the three hosts a request reached.
class QmxCameraServicesTest : public dizodi::test::RestTest {
 protected:
  // The camera host is remembered from the first list on, so it is reset here to keep one test's
  // choice out of the next. The host settings are copied, changed in two places and set again,
  // which leaves the platform cloud's own address as the base fixture made it.
  QmxCameraServicesTest() {
    dizodi::test::loadFixtureCatalogue();
    dizodi::detail::resetQmxCameraCustomerBaseURL();
    dizodi::HostSettings hosts = *client().hostSettings();
    hosts.qmxCameraCustomerProduction = camera.baseURL();
    hosts.qmxCameraCustomerStaging = cameraStaging.baseURL();
    client().setHostSettings(hosts);
    service = std::dynamic_pointer_cast<KVXQmxCameraServices>(facade.qmxCamera());
  }
  // This body runs before the members are destroyed, so both camera hosts are still up while the
  // client is taken down.
  ~QmxCameraServicesTest() override {
    dizodi::detail::resetQmxCameraCustomerBaseURL();
    // The client's kept connections close before the camera hosts stop.
    queue->runReady();
    dizodi::platform::setHttpClient(nullptr);
  }

  // Runs the queue once more after the completion, so that a second call of it would be counted
  // and fail the check for exactly one.
  Outcome<Cameras> list() {
    Outcome<Cameras> out;
    service->getListCamera(out.completion());
    EXPECT_TRUE(runUntilCalled(out));
    queue->runReady();
    EXPECT_EQ(out.calls, 1);
    return out;
  }
  // Gives nullopt when no linking has this uuid, when it has no info and when the info has no
  // token. A test that needs to tell these apart has to look at the cache itself.
  std::optional<std::string> cachedToken(const std::string& uuid) const {
    for (const auto& l : cache().userLinkings()) {
      if (l.uuid == uuid) return l.info ? l.info->accessToken : std::nullopt;
    }
    return std::nullopt;
  }

  LoopbackCloud camera;
  LoopbackCloud cameraStaging;
  std::shared_ptr<KVXQmxCameraServices> service;
};

TEST_F(QmxCameraServicesTest, ListGoesToTheCameraHostWithTheLinkingsToken) {
  facade.setAccessToken("platform-token");
  // The first linking has a token but another service number, and the third is also a camera
  // linking. Only "tok" is right: it belongs to the first linking with service 64.
  cache().setUserLinkings({linkingWithToken(1, "ga", "other"), linkingWithToken(64, "cam-1", "tok"),
                           linkingWithToken(64, "cam-2", "tok2")});
  camera.reply("POST", kList,
               Reply{200, R"({"code_status":200,"data":[{"serial":"A","name":"Gate"},{"serial":"B"}]})"});
  auto out = list();
  ASSERT_TRUE(out.value) << out.message();
  ASSERT_EQ(out.value->size(), 2u);
  EXPECT_EQ((*out.value)[0].name, "Gate");
  const auto sent = camera.lastRequest();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, kList);
  EXPECT_EQ(sent.json(), nlohmann::json::parse(R"({"token":"tok"})"));
  // The camera host gets the linking's token in both the body and the header, under the scheme
  // "Token". The platform token set above must not turn up here.
  EXPECT_EQ(sent.header("authorization"), "Token tok");
  // The platform's own request fields stay out of what is sent to the partner's host.
  EXPECT_FALSE(sent.header("x-appsecret"));
  EXPECT_FALSE(sent.json().contains("fromid"));
  cloudSettled();
  EXPECT_EQ(cloud.requestCount(), 0u);

  // The answer's shapes.
  struct Case {
    const char* body;
    std::optional<std::size_t> cameras;
  };
  // A null or absent "data" gives neither a value nor an error, while an empty array gives an
  // empty list. The second body shows that "code_status" and "result" do not turn an answer with
  // status 200 into an error.
  for (const Case& c : {Case{R"({"data":null})", std::nullopt},
                        Case{R"({"code_status":1,"result":false})", std::nullopt}, Case{R"({"data":[]})", 0}}) {
    SCOPED_TRACE(c.body);
    camera.reply("POST", kList, Reply{200, c.body});
    auto shaped = list();
    EXPECT_FALSE(shaped.error) << shaped.message();
    EXPECT_EQ(shaped.value.has_value(), c.cameras.has_value());
    if (c.cameras) {
      EXPECT_EQ(shaped.value->size(), *c.cameras);
    }
  }
}

TEST_F(QmxCameraServicesTest, WithoutATokenInTheFirstCameraLinkingNothingIsSent) {
  // Only the first camera linking counts, so the token of cam-2 does not help when cam-1 has none.
  // A token on a linking of another service does not help either, and an empty cache ends the same
  // way.
  for (const auto& linkings :
       {std::vector<KVXLinkingInfo>{linkingWithToken(64, "cam-1"), linkingWithToken(64, "cam-2", "tok")},
        std::vector<KVXLinkingInfo>{linkingWithToken(1, "ga", "tok")}, std::vector<KVXLinkingInfo>{}}) {
    cache().setUserLinkings(linkings);
    auto out = list();
    EXPECT_FALSE(out.value);
    EXPECT_EQ(out.message(), "Cannot find linking info");
  }
  cloudSettled(camera);
  EXPECT_EQ(camera.requestCount(), 0u);
}

TEST_F(QmxCameraServicesTest, A401RefreshesTheLinkingAndRepeatsWithTheNewToken) {
  cache().setUserLinkings({linkingWithToken(64, "cam-1", "stale"), linkingWithToken(64, "cam-2", "tok2")});
  cloud.reply("GET", "/partner/linking/refreshtoken/cam-1", Reply{200, R"({"accessToken":"new","expireIn":60})"});
  // The first try gets the 401 and the repeat gets the list. Between them the service asks the
  // platform cloud for a new token for cam-1.
  camera.reply("POST", kList, {Reply{401, "{}"}, Reply{200, R"({"data":[]})"}});
  auto out = list();
  ASSERT_TRUE(out.value) << out.message();
  EXPECT_EQ(cachedToken("cam-1"), "new");
  const auto sent = camera.requests();
  // Two requests and no more: the list is repeated once after the refresh. The repeat must carry
  // the new token in both places, or the camera host would see the stale one again.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].json()["token"], "new");
  EXPECT_EQ(sent[1].header("authorization"), "Token new");

  // A second 401 is handed on.
  cache().setUserLinkings({linkingWithToken(64, "cam-1", "stale")});
  // This one reply answers both the first try and the repeat, while the refresh route still gives
  // out "new" from above. The refresh therefore succeeds, and the caller gets the error of the
  // second 401.
  camera.reply("POST", kList, Reply{401, "{}"});
  auto twice = list();
  EXPECT_FALSE(twice.value);
  EXPECT_EQ(twice.message(), "You need to be authenticated first.");

  // A failed refresh leaves the cached token.
  cache().setUserLinkings({linkingWithToken(64, "cam-1", "stale")});
  cloud.reply("GET", "/partner/linking/refreshtoken/cam-1", Reply{500, "{}"});
  auto failed = list();
  EXPECT_FALSE(failed.value);
  // The caller sees the error of the refresh, not that of the 401 which led to it.
  EXPECT_EQ(failed.message(), "Please check your network connection.");
  EXPECT_EQ(cachedToken("cam-1"), "stale");
}

TEST_F(QmxCameraServicesTest, RefreshedDataReplacesTheWholeInfoOfThatLinkingOnly) {
  cache().setUserLinkings({linkingWithToken(64, "cam-1", "old"), linkingWithToken(48, "sp", "sp-token")});
  // The answer leaves out the access token on purpose. Were the fields merged into the cached
  // info, "old" would survive; since the info is replaced whole, the token is gone and only
  // expireIn is left.
  cloud.reply("GET", "/partner/linking/refreshtoken/cam-1", Reply{200, R"({"expireIn":5})"});
  cloud.reply("GET", "/partner/linking/refreshtoken/unknown", Reply{200, R"({"accessToken":"x"})"});
  Outcome<KVXLinkingAuthenticateData> out, unknown;
  service->refreshTokenWith("cam-1", out.completion());
  service->refreshTokenWith("unknown", unknown.completion());
  ASSERT_TRUE(runUntil([&] { return out.calls && unknown.calls; }));
  EXPECT_EQ(out.value->expireIn, 5);
  EXPECT_FALSE(cachedToken("cam-1"));
  EXPECT_EQ(cache().userLinkings()[0].info->expireIn, 5);
  // A refresh for a uuid that is not cached still hands its data to the caller, but adds no
  // linking: the cache keeps its two entries.
  EXPECT_EQ(unknown.value->accessToken, "x");
  EXPECT_EQ(cachedToken("sp"), "sp-token");
  EXPECT_EQ(cache().userLinkings().size(), 2u);
}

// The linking list and a refresh of a linking's token under way together:
// the cloud answers each in the order they were sent, so a list sent after
// the refresh holds the refreshed linking and is kept, whichever answer
// comes first; one sent before the refresh gives way to the refreshed token.
TEST_F(QmxCameraServicesTest, ALinkingListSentAfterATokenRefreshIsKept) {
  constexpr const char* kLinkings = "/partner/linking/get";
  constexpr const char* kRefresh = "/partner/linking/refreshtoken/cam-1";
  // Builds a list answer with the given token for cam-1. The linking cam-3 occurs only in this
  // answer, so finding it in the cache proves that the list was stored.
  auto linkings = [](const char* token) {
    return std::string(R"([{"uuid":"cam-1","service":64,"info":{"accessToken":")") + token +
           R"("}},{"uuid":"cam-3","service":64}])";
  };
  for (const bool listSentFirst : {false, true}) {
    SCOPED_TRACE(listSentFirst ? "the list sent before the refresh" : "the list sent after the refresh");
    // Brings the cache back to cam-1 with "old" in each round. This plain reply also takes the
    // place of the held handler that the previous round left on the list route.
    cloud.reply("GET", kLinkings, Reply{200, R"([{"uuid":"cam-1","service":64,"info":{"accessToken":"old"}}])"});
    Outcome<std::vector<KVXLinkingInfo>> first;
    facade.linking()->getAllUserLinking(first.completion());
    ASSERT_TRUE(runUntilCalled(first));
    ASSERT_EQ(cachedToken("cam-1"), "old");

    dizodi::test::HeldAnswer refresh, list;
    // Posts an empty task to the test's queue, which gives a waiting runUntil a reason to look at
    // its condition again.
    const auto wake = [q = queue.get()] { q->post([] {}); };
    cloud.handle("GET", kRefresh, refresh.handler(R"({"accessToken":"new"})", wake));
    // The held list tells what the cloud knew when it was asked: "old" if the list went out before
    // the refresh, "new" if after it.
    cloud.handle("GET", kLinkings, list.handler(linkings(listSentFirst ? "old" : "new"), wake));
    Outcome<KVXLinkingAuthenticateData> refreshed;
    Outcome<std::vector<KVXLinkingInfo>> all;
    // Each send waits until the cloud has the request. Without that, two calls made one after the
    // other could still arrive in either order, and the rounds would not differ reliably.
    auto sendRefresh = [&] {
      service->refreshTokenWith("cam-1", refreshed.completion());
      ASSERT_TRUE(runUntil([&] { return refresh.asked(); }));
    };
    auto sendList = [&] {
      facade.linking()->getAllUserLinking(all.completion());
      ASSERT_TRUE(runUntil([&] { return list.asked(); }));
    };
    if (listSentFirst) sendList();
    sendRefresh();
    if (!listSentFirst) sendList();
    // The refresh is answered first in both rounds, so the list always arrives last. Only the
    // order of sending differs, and that is what has to decide whether the list may overwrite the
    // cache.
    refresh.release();
    ASSERT_TRUE(runUntilCalled(refreshed));
    list.release();
    ASSERT_TRUE(runUntilCalled(all));
    // The caller gets both linkings in either round, even when the cache does not take the list.
    EXPECT_EQ(all.value->size(), 2u);

    EXPECT_EQ(cachedToken("cam-1"), "new");
    std::vector<std::string> cached;
    for (const auto& l : cache().userLinkings()) cached.push_back(l.uuid.value_or("-"));
    // With the list sent first, its token is older than the refreshed one, so the list is not
    // stored and cam-3 is missing. With the list sent second, it replaces the cache and both are
    // there.
    EXPECT_EQ(cached, listSentFirst ? std::vector<std::string>{"cam-1"} : (std::vector<std::string>{"cam-1", "cam-3"}));
  }
}

TEST_F(QmxCameraServicesTest, TheHostIsFixedByTheEnvironmentOfTheFirstList) {
  cache().setUserLinkings({linkingWithToken(64, "cam-1", "tok")});
  cameraStaging.reply("POST", kList, Reply{200, R"({"data":[]})"});
  // The first list goes out under development and so settles on the staging host. The switch to
  // production afterwards does not move the second list, which is why staging counts two requests
  // and production none.
  client().setEnvironment(KVXNetworkEnvironment::development);
  EXPECT_TRUE(list().value);
  client().setEnvironment(KVXNetworkEnvironment::production);
  EXPECT_TRUE(list().value);
  cloudSettled(camera);
  EXPECT_EQ(cameraStaging.requestCount(), 2u);
  EXPECT_EQ(camera.requestCount(), 0u);

  // Without the host setting nothing is sent.
  dizodi::detail::resetQmxCameraCustomerBaseURL();
  dizodi::HostSettings hosts = *client().hostSettings();
  // The environment is production by now, so this is the setting that is read once the remembered
  // host has been reset above.
  hosts.qmxCameraCustomerProduction.clear();
  client().setHostSettings(hosts);
  dizodi::test::LogCapture log;
  EXPECT_EQ(list().message(), "The camera customer host is not configured");
  cloudSettled(camera);
  EXPECT_EQ(camera.requestCount(), 0u);
  EXPECT_TRUE(log.contains("qmxCameraCustomerProduction is not set"));
}

TEST_F(QmxCameraServicesTest, AccountLinkAndClientId) {
  service->config("client-1");
  EXPECT_EQ(service->clientID(), "client-1");
  // This call sends nothing to either host, which the sum of the two request counts below
  // confirms.
  service->getCameraDetailWith(KVXLinkingAuthenticateData{}, "serial");
  cloudSettled();
  cloudSettled(camera);
  EXPECT_EQ(cloud.requestCount() + camera.requestCount(), 0u);

  cloud.reply("POST", "/partner/linking/add/oauth/authcode", Reply{200, R"({"uuid":"cam-1","service":64})"});
  Outcome<KVXLinkingInfo> out;
  // Goes through the linking service with service 64, so the new linking is cached as after any
  // other add and becomes the camera linking of the cache.
  service->authenticateWith("code", out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  EXPECT_EQ(cloud.lastRequest().json(), nlohmann::json::parse(R"({"service":64,"authCode":"code"})"));
  EXPECT_EQ(cache().cameraLinkingUuid(), "cam-1");

  // The collaborator is taken away after the service was created, so the service has to look it up
  // at each call and not keep the one it first saw.
  facade.setLinking(nullptr);
  Outcome<KVXLinkingInfo> none;
  service->authenticateWith("code", none.completion());
  // Read without running the queue: with no linking service the completion is called before
  // authenticateWith returns. The same holds for the unlink below, which also hands over false.
  EXPECT_EQ(none.message(), "Linking service is not available");
  Outcome<bool> unlinked;
  service->unlinkCurrentQMXCameraAccount(unlinked.completion());
  EXPECT_EQ(unlinked.value, false);
  EXPECT_EQ(unlinked.message(), "Linking service is not available");
  cloudSettled();
  // The one request is the add from before the linking service was removed.
  EXPECT_EQ(cloud.requestCount(), 1u);
}

TEST_F(QmxCameraServicesTest, UnlinkDeletesTheLinkingThenItsDevicesInTurn) {
  struct Case {
    const char* name;
    std::vector<KVXLinkingInfo> linkings;
    Reply deleteAnswer;
    std::optional<bool> value;
    const char* message;  // nullptr: none
    // The uuids the cloud was asked to delete, in order, whether or not the deletion succeeded.
    std::vector<std::string> deleted;
  };
  // The unlink takes the first camera linking and does not move on to the next when that one has
  // no uuid. If the linking's own deletion is refused or its answer lacks a uuid, no device is
  // deleted. In the last row only cam-1 goes, so the device tied to cam-2 must stay.
  const Case cases[] = {
      {"no camera linking",
       {linkingWithToken(48, "sp")},
       Reply{200, R"({"uuid":"cam-1"})"},
       false,
       "Cannot find linking with QMX Camera type",
       {}},
      {"camera linking without uuid",
       {linkingWithToken(64, std::nullopt), linkingWithToken(64, "cam-1")},
       Reply{200, R"({"uuid":"cam-1"})"},
       false,
       "Cannot find linking with QMX Camera type",
       {}},
      {"deletion refused", {linkingWithToken(64, "cam-1")}, Reply{400, R"({"message":"no"})"}, false, "no", {}},
      {"answer without uuid",
       {linkingWithToken(64, "cam-1")},
       Reply{200, "{}"},
       false,
       "An error occurred, please try again later",
       {}},
      {"deleted",
       {linkingWithToken(1, "ga"), linkingWithToken(64, "cam-1"), linkingWithToken(64, "cam-2")},
       Reply{200, R"({"uuid":"cam-1"})"},
       true,
       nullptr,
       {"d1", "d2", "d3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clearRequests();
    cache().setUserLinkings(c.linkings);
    // Three of the six devices qualify. "other" belongs to another linking, the third has no uuid
    // to delete it by, and "none" has no linking at all.
    cache().setAllDevices({linkedDevice("d1", "cam-1"), linkedDevice("other", "cam-2"),
                           linkedDevice(std::nullopt, "cam-1"), linkedDevice("d2", "cam-1"),
                           linkedDevice("d3", "cam-1"), linkedDevice("none", std::nullopt)});
    cloud.reply("POST", "/partner/linking/delete", c.deleteAnswer);
    // The second device's deletion fails; the rest go on.
    cloud.handle("POST", "/partner/device/delete", [](const dizodi::test::RecordedRequest& r) {
      // The 500 for d2 must neither stop d3 nor spoil the result: the last row still expects true
      // without an error.
      return r.json()["uuid"] == "d2" ? Reply{500, "{}"} : Reply{200, r.body};
    });
    Outcome<bool> out;
    service->unlinkCurrentQMXCameraAccount(out.completion());
    ASSERT_TRUE(runUntilCalled(out));
    queue->runReady();
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.value, c.value);
    if (c.message) {
      EXPECT_EQ(out.message(), c.message);
    } else {
      EXPECT_FALSE(out.error) << out.message();
    }
    std::vector<std::string> deleted;
    for (const auto& r : cloud.requestsTo("/partner/device/delete")) deleted.push_back(r.json()["uuid"]);
    EXPECT_EQ(deleted, c.deleted);
  }
}

// The unlink's device deletions belong to the session it began in: its user
// signs out while the first deletion is under way, and nobody, or the next
// user of the same home (who holds the same camera linking and devices),
// signs in. No further deletion goes out, under that user's token or under
// none; the next user's records stay; the unlink ends once with "You are not
// logged in".
TEST_F(QmxCameraServicesTest, UnlinkEndsWithTheSessionItBeganIn) {
  // Used for the first user and again for the next one, so both hold the same uuids. Only the
  // session can then tell whose devices a late deletion would hit.
  const auto seed = [this] {
    cache().setUserLinkings({linkingWithToken(64, "cam-1", "tok")});
    cache().setAllDevices({linkedDevice("d1", "cam-1"), linkedDevice("d2", "cam-1"), linkedDevice("d3", "cam-1")});
  };
  // The empty optional is the round in which nobody signs in; "T2" is the next user's token.
  for (const std::optional<std::string>& next : {std::optional<std::string>(), std::optional<std::string>("T2")}) {
    SCOPED_TRACE(next ? "the next user of the same home signs in" : "nobody signs in");
    cloud.clearRequests();
    facade.setAccessToken("T1");
    seed();
    cloud.reply("POST", "/partner/linking/delete", Reply{200, R"({"uuid":"cam-1"})"});
    HeldAnswer held;
    cloud.handle("POST", "/partner/device/delete",
                 held.answering(
                     [](const dizodi::test::RecordedRequest& r) {
                       return Reply{200, r.body};
                     },
                     [q = queue.get()] { q->post([] {}); }));
    Outcome<bool> out;
    service->unlinkCurrentQMXCameraAccount(out.completion());
    // The linking's deletion has been answered by now and the request for d1 has reached the
    // cloud, so the sign-out falls between the first device and the second.
    ASSERT_TRUE(runUntil([&] { return held.asked(); }));

    // The sign-out, and the next user's sign-in with the same home.
    facade.setAccessToken(std::nullopt);
    // Follows the order of a sign-out: the token goes, answers to earlier requests are dropped,
    // then the user's data is cleared. The next user's records have to be seeded after the
    // clearing, or they would be wiped with the old ones.
    router().dropEarlierAnswers();
    cache().clearUserData();
    if (next) {
      facade.setAccessToken(*next);
      seed();
    }
    // Only now does the answer for d1 arrive, in a session that is no longer the one it was asked
    // in.
    held.release();
    ASSERT_TRUE(runUntilCalled(out));
    queue->runReady();
    cloudSettled();
    EXPECT_EQ(out.calls, 1);
    // Leaves open whether the value is false or empty; it must only not report success.
    EXPECT_NE(out.value, true);
    EXPECT_EQ(out.message(), dizodi::test::kNotLoggedInText);
    const auto deletions = cloud.requestsTo("/partner/device/delete");
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0].json()["uuid"], "d1");
    // The one deletion sent carries the first user's token. A request under "T2" would mean that
    // the unlink had gone on in the next user's name.
    EXPECT_EQ(deletions[0].header("authorization"), "Bearer T1");
    // The next user's three devices are untouched, d1 included, although the cloud confirmed its
    // deletion to the previous session.
    EXPECT_EQ(cache().allDevices().size(), next ? 3u : 0u);
  }
  facade.setAccessToken(std::nullopt);
}

// A call whose cloud answer is still to come when the app replaces the
// service ends there, once, with "The library instance of this service is
// gone"; the answer that comes afterwards changes nothing and touches nothing
// of the released service (AddressSanitizer watches).
TEST_F(QmxCameraServicesTest, ACallOfAReleasedServiceEndsOnceWhenItsAnswerComes) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;  // held until the service is released
    // Starts the call on the given service and reduces its completion to the error, so that calls
    // with different result types fit into one table.
    std::function<void(KVXQmxCameraServices&, std::function<void(std::optional<KVXError>)>)> call;
  };
  const auto unlink = [](KVXQmxCameraServices& s, std::function<void(std::optional<KVXError>)> ended) {
    s.unlinkCurrentQMXCameraAccount(
        [ended](std::optional<bool>, std::optional<KVXError> error) { ended(std::move(error)); });
  };
  // The unlink appears twice because it has two places to wait: the deletion of the linking and,
  // after that, the deletion of a device.
  const Case cases[] = {
      {"unlink, the linking's deletion", "POST", "/partner/linking/delete", unlink},
      {"unlink, a device's deletion", "POST", "/partner/device/delete", unlink},
      {"refreshTokenWith", "GET", "/partner/linking/refreshtoken/cam-1",
       [](KVXQmxCameraServices& s, std::function<void(std::optional<KVXError>)> ended) {
         s.refreshTokenWith("cam-1", [ended](std::optional<KVXLinkingAuthenticateData>, std::optional<KVXError> error) {
           ended(std::move(error));
         });
       }},
  };
  // A service of the app's own, working with the facade's linking and device services.
  const auto ownService = [this] {
    // The collaborators are passed as functions, so the service asks the facade for them when it
    // needs them and holds no pointer of its own from here.
    return std::make_shared<KVXQmxCameraServices>(
        facade.serviceContext(),
        KVXQmxCameraServices::Collaborators{[this] { return facade.linking(); }, [this] { return facade.device(); }});
  };
  facade.setAccessToken("T1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    facade.setQmxCamera(ownService());
    service = std::dynamic_pointer_cast<KVXQmxCameraServices>(facade.qmxCamera());
    queue->runReady();
    cache().setUserLinkings({linkingWithToken(64, "cam-1", "tok")});
    cache().setAllDevices({linkedDevice("d1", "cam-1")});
    // All three routes get a plain reply first, then the handler below takes over the one that
    // this row holds. In the reverse order the plain reply would replace the held one and nothing
    // would wait.
    cloud.reply("POST", "/partner/linking/delete", Reply{200, R"({"uuid":"cam-1"})"});
    cloud.reply("POST", "/partner/device/delete", Reply{200, R"({"uuid":"d1"})"});
    cloud.reply("GET", "/partner/linking/refreshtoken/cam-1", Reply{200, R"({"accessToken":"new"})"});
    HeldAnswer held;
    cloud.handle(c.method, c.path,
                 held.answering(
                     [](const dizodi::test::RecordedRequest& r) {
                       // "refreshtoken" has to be tested first, because that path contains
                       // "linking" as well and would otherwise get the deletion's answer. A path
                       // with neither word is the device's deletion.
                       return Reply{200, r.path.find("refreshtoken") != std::string::npos ? R"({"accessToken":"new"})"
                                         : r.path.find("linking") != std::string::npos    ? R"({"uuid":"cam-1"})"
                                                                                          : R"({"uuid":"d1"})"};
                     },
                     [q = queue.get()] { q->post([] {}); }));
    int calls = 0;
    std::optional<KVXError> error;
    c.call(*service, [&](std::optional<KVXError> e) {
      ++calls;
      error = std::move(e);
    });
    ASSERT_TRUE(runUntil([&] { return held.asked(); }));
    // The app puts another service in its place; the facade releases this one.
    facade.setQmxCamera(ownService());
    // The facade gave up its reference with the line above and this drops the test's own. Both
    // have to go, or the service would live on and the call would not end here.
    service.reset();
    queue->runReady();
    // Checked while the answer is still held, which shows that the release itself ends the call
    // and not the answer arriving later.
    EXPECT_EQ(calls, 1) << "not ended at the release";
    held.release();
    ASSERT_TRUE(runUntil([&] { return calls > 0; }));
    queue->runReady();
    cloudSettled();
    // The late answer must not call the completion a second time.
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "The library instance of this service is gone");
    if (std::string(c.method) == "GET") {
      // The late answer carries "new", but it belongs to a released service and must not reach the
      // cache.
      EXPECT_EQ(cachedToken("cam-1"), "tok");
    }
  }
  facade.setAccessToken(std::nullopt);
}

// ---- adding a partner-cloud camera ----

class AddQmxCameraTest : public QmxCameraServicesTest {
 protected:
  AddQmxCameraTest() {
    KVXProductModel model;
    // The catalogue entry is stored under the lower-cased model name, and the device that is sent
    // carries it in the same form, "fxcam937596816".
    model.productID = dizodi::detail::asciiLowercased(kPartnerCameraModel);
    // Distinct numbers throughout, so each value in the sent device can be traced to its place: 6
    // and 7 are the second and third entries here, 8 is the first category.
    model.baseInfo = std::vector<std::int64_t>{5, 6, 7};
    model.categoryInfo = std::vector<std::int64_t>{8};
    KVXProductModelExtraInfo extra;
    extra.features = std::vector<std::int64_t>{1, 2};
    extra.elementInfos = std::map<std::string, KVXDeviceElementInfo>{{"3", {}}, {"1", {}}, {"2", {}}};
    model.kvxProductExtraInfo = extra;
    cache().setProductList({model});
    cache().setUserLinkings(
        {linkingWithToken(48, "sp"), linkingWithToken(64, "cam-1", "tok"), linkingWithToken(64, "cam-2", "tok")});
    camera.serial = "AB12CD";
    camera.name = "Garden";
    camera.deviceLabel = "ignored";
    cloud.reply("POST", "/partner/device/add", Reply{200, R"([{"uuid":"new"}])"});
  }

  ErrorOutcome add() {
    ErrorOutcome out;
    service->addCameraWith(camera, out.completion());
    EXPECT_TRUE(runUntilCalled(out));
    queue->runReady();
    EXPECT_EQ(out.calls, 1);
    return out;
  }

  // Hides the base fixture's loopback host of the same name. In the tests of this class "camera"
  // is the record to add, not the host.
  KVXQmxCameraDetail camera;
};

TEST_F(AddQmxCameraTest, BuildsTheDeviceTiedToTheCameraLinking) {
  // The ninth argument is the group's uuid, the only one the device takes over, as its groupId.
  camera.group =
      std::make_shared<KVXGroup>(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, std::string("room-1"), std::vector<KVXDevice>{});
  auto out = add();
  EXPECT_FALSE(out.error) << out.message();
  const auto d = cloud.lastRequest().json()[0];
  // The camera's name becomes the label; deviceLabel is set to "ignored" to show that it has no
  // part in this.
  EXPECT_EQ(d["label"], "Garden");
  EXPECT_FALSE(d.contains("desc"));
  // Made of "40" followed by the lower-cased serial, so AB12CD gives 40ab12cd. The series number
  // keeps the serial as it was.
  EXPECT_EQ(d["mac"], "40ab12cd");
  EXPECT_EQ(d["extraInfo"]["seriesNo"], "AB12CD");
  EXPECT_FALSE(d["extraInfo"].contains("ipCamInf"));
  EXPECT_EQ(d["link"], 64);
  // Two camera linkings are cached, and the device is tied to the first of them.
  EXPECT_EQ(d["linkId"], "cam-1");
  EXPECT_EQ(d["groupId"], "room-1");
  EXPECT_EQ(d["productId"], "fxcam937596816");
  // The keys of the element map are strings; they are sent as numbers in ascending order.
  EXPECT_EQ(d["elementIds"], nlohmann::json::parse("[1,2,3]"));
  // Composed of the third base entry, 7, the first category, 8, and a closing 0. The second base
  // entry, 6, goes into protocolCtl instead.
  EXPECT_EQ(d["productInfos"], nlohmann::json::parse("[7,8,0]"));
  EXPECT_EQ(d["protocolCtl"], 6);
  EXPECT_EQ(d["cdev"], 32);
  EXPECT_FALSE(d.contains("locationId"));
  EXPECT_FALSE(d.contains("eid"));
}

TEST_F(AddQmxCameraTest, ShortBaseInfoAndNoCategory) {
  auto model = cache().productList()[0];
  // One entry is too few for both places read from the base info. The product info falls back to 0
  // there, while protocolCtl is left out altogether, as are the elements and features of a model
  // without extra info.
  model.baseInfo = std::vector<std::int64_t>{5};
  model.categoryInfo.reset();
  model.kvxProductExtraInfo.reset();
  cache().setProductList({model});
  add();
  const auto d = cloud.lastRequest().json()[0];
  EXPECT_EQ(d["productInfos"], nlohmann::json::parse("[0,0,0]"));
  EXPECT_FALSE(d.contains("protocolCtl"));
  EXPECT_FALSE(d.contains("elementIds"));
  EXPECT_FALSE(d.contains("features"));
}

TEST_F(AddQmxCameraTest, FailuresAndWhatIsSent) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    const char* message;
    KVXErrorCode code;
    // Tells a failure found before sending from one reported by the cloud, which can look the same
    // to the caller in message and code.
    bool sent;
  };
  // A missing serial is reported with the same text as a missing linking. From the catalogue
  // lookup on, the code is addDeviceFailed, while the text still depends on the cause: "Bad
  // request" for the 404, the general text for an empty answer.
  const Case cases[] = {
      {"no camera linking", [this] { cache().setUserLinkings({linkingWithToken(48, "sp")}); },
       "Cannot find linking info", KVXErrorCode::unknow, false},
      {"camera linking without uuid", [this] { cache().setUserLinkings({linkingWithToken(64, std::nullopt)}); },
       "Cannot find linking info", KVXErrorCode::unknow, false},
      {"no serial", [this] { camera.serial.reset(); }, "Cannot find linking info", KVXErrorCode::unknow, false},
      {"no catalogue model", [this] { cache().setProductList({}); }, "An error occurred, please try again later",
       KVXErrorCode::addDeviceFailed, false},
      {"empty answer",
       [this] {
         cloud.reply("POST", "/partner/device/add", Reply{200, "[]"});
       },
       "An error occurred, please try again later", KVXErrorCode::addDeviceFailed, true},
      {"refused",
       [this] {
         cloud.reply("POST", "/partner/device/add", Reply{404, "{}"});
       },
       "Bad request", KVXErrorCode::addDeviceFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows change the cache and the camera in place, so both are saved here and put back after
    // each row. Otherwise the missing linking of the first row would also fail the later ones, and
    // hide their own causes.
    auto saved = std::make_tuple(cache().userLinkings(), cache().productList(), camera);
    cloud.clearRequests();
    c.setUp();
    auto out = add();
    EXPECT_EQ(out.message(), c.message);
    EXPECT_EQ(out.error->errorCode(), c.code);
    cloudSettled();
    EXPECT_EQ(cloud.requestsTo("/partner/device/add").size(), c.sent ? 1u : 0u);
    cache().setUserLinkings(std::get<0>(saved));
    cache().setProductList(std::get<1>(saved));
    camera = std::get<2>(saved);
    // The last two rows replace the reply of this route, so the successful one is set again for
    // whatever follows.
    cloud.reply("POST", "/partner/device/add", Reply{200, R"([{"uuid":"new"}])"});
  }
  // Without a completion the flow runs the same.
  service->addCameraWith(camera, nullptr);
  ASSERT_TRUE(cloud.waitForRequests(1));
}

}  // namespace
