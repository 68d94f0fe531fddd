// The linking service against the loopback cloud, on the test facade's own
// cache: the six routes, the cache after each operation and the order of
// completion and notification.
#include "dizodi/services/camera/linking_services.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/cache/data_manager.h"
#include "dizodi/services/camera/linking_requests.h"
#include "dizodi/services/camera/qmx_camera_services.h"

#include "support/notification_log.h"
#include "support/rest_fixture.h"

namespace {

using dizodi::test::Outcome;
using dizodi::test::Reply;
using Linkings = std::vector<KVXLinkingInfo>;

// An argument that is left out stays empty in the record. cached() prints an empty uuid or label
// as "-", so labelledLinking(1, "a") shows up in the expectations as "a/-".
KVXLinkingInfo labelledLinking(std::optional<std::int64_t> service, std::optional<std::string> uuid,
                               std::optional<std::string> label = std::nullopt) {
  KVXLinkingInfo l;
  l.service = service;
  l.uuid = std::move(uuid);
  l.label = std::move(label);
  return l;
}

class LinkingServicesTest : public dizodi::test::RestTest {
 protected:
  // Flattens each cached linking to "uuid/label" in cache order, so a single vector comparison
  // checks contents, order and count together. The service number is not part of the string.
  std::vector<std::string> cached() const {
    std::vector<std::string> out;
    for (const auto& l : cache().userLinkings()) out.push_back(l.uuid.value_or("-") + "/" + l.label.value_or("-"));
    return out;
  }

  std::shared_ptr<KVXiLinkingServices> service = facade.linking();
  // Collects the posted events and the tests' own "completion" notes in one sequence, which is how
  // the order of the two is checked.
  dizodi::test::NotificationLog notifications;
};

TEST_F(LinkingServicesTest, SixRoutes) {
  cloud.reply("POST", "/partner/linking/add/oauth/authcode", Reply{200, R"({"uuid":"n"})"});
  cloud.reply("GET", "/partner/linking/get", Reply{200, "[]"});
  cloud.reply("GET", "/partner/linking/get/", Reply{200, "{}"});
  cloud.reply("POST", "/partner/linking/delete", Reply{200, "{}"});
  // The id "a/b" has to travel percent-encoded. A bare slash would split it into two path segments
  // and the request would miss this route.
  cloud.reply("GET", "/partner/linking/refreshtoken/a%2Fb", Reply{200, "{}"});
  cloud.reply("POST", "/partner/linking/spotify/sync-credentials", Reply{200, "{}"});

  Outcome<KVXLinkingInfo> added, detail, synced;
  Outcome<Linkings> all;
  Outcome<bool> deleted;
  Outcome<KVXLinkingAuthenticateData> refreshed;
  // The six calls start without waiting for one another. Each has its own path, so the order in
  // which they reach the cloud does not matter to the checks below.
  service->addLinking(KVXLinkingServiceType::Spotify, "code", added.completion());
  service->getAllUserLinking(all.completion());
  service->getLinkingDetail("", detail.completion());
  service->deletedLinking("u", deleted.completion());
  facade.qmxCamera()->refreshTokenWith("a/b", refreshed.completion());
  dizodi::camera::requestSyncSpotifyCredentials(router(), "l", "creds", synced.completion());
  // The completions write into the local outcomes above, so the test goes on only once all six
  // have been called.
  ASSERT_TRUE(runUntil(
      [&] { return added.calls && all.calls && detail.calls && deleted.calls && refreshed.calls && synced.calls; }));

  struct Expected {
    const char* method;
    const char* path;
    const char* body;  // nullptr: none
  };
  const Expected expected[] = {
      {"POST", "/partner/linking/add/oauth/authcode", R"({"service":48,"authCode":"code"})"},
      {"GET", "/partner/linking/get", nullptr},
      {"GET", "/partner/linking/get/", nullptr},
      {"POST", "/partner/linking/delete", R"({"uuid":"u"})"},
      {"GET", "/partner/linking/refreshtoken/a%2Fb", nullptr},
      {"POST", "/partner/linking/spotify/sync-credentials", R"({"linkingId":"l","credentials":"creds"})"},
  };
  // Exactly one request per path also keeps the list route apart from the detail route with an
  // empty uuid, which differs from it by the trailing slash alone.
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path);
    auto sent = cloud.requestsTo(e.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, e.method);
    if (e.body) {
      // Parsing and dumping again removes differences in spacing, while ordered_json keeps the
      // keys as they were sent, so the order of the body's fields is compared too.
      EXPECT_EQ(nlohmann::ordered_json::parse(sent[0].body).dump(), nlohmann::ordered_json::parse(e.body).dump());
    } else {
      EXPECT_TRUE(sent[0].body.empty());
    }
  }
  EXPECT_TRUE(refreshed.value && !refreshed.error);
}

TEST_F(LinkingServicesTest, AddReplacesInPlaceOrAppendsAndPostsAfterTheCompletion) {
  // The linking to be replaced sits in the middle. Removing it and appending the new one would
  // give a, c, b and fail the comparison.
  cache().setUserLinkings({labelledLinking(1, "a"), labelledLinking(48, "b"), labelledLinking(64, "c")});
  // The three replies are used up one per request: "b" is known and replaced, "d" is unknown and
  // appended, and the 400 serves the failing call after the loop.
  cloud.reply("POST", "/partner/linking/add/oauth/authcode",
              {Reply{200, R"({"uuid":"b","label":"new"})"}, Reply{200, R"({"uuid":"d"})"}, Reply{400, "{}"}});
  for (const auto& expected :
       {std::vector<std::string>{"a/-", "b/new", "c/-"}, std::vector<std::string>{"a/-", "b/new", "c/-", "d/-"}}) {
    Outcome<KVXLinkingInfo> out;
    service->addLinking(KVXLinkingServiceType::QMXCamera, "code", [&](auto v, auto e) {
      // Noted inside the completion, so an event posted before the caller got its answer would
      // come first in the log and fail the order check.
      notifications.note("completion");
      out.completion()(std::move(v), std::move(e));
    });
    ASSERT_TRUE(runUntilCalled(out));
    EXPECT_EQ(cached(), expected);
    EXPECT_EQ(notifications.take(), (std::vector<std::string>{"completion", "USER_LINKING_UPDATED"}));
    EXPECT_EQ(cloud.lastRequest().json()["service"], 64);
  }
  Outcome<KVXLinkingInfo> failed;
  service->addLinking(KVXLinkingServiceType::Alexa, "code", failed.completion());
  ASSERT_TRUE(runUntilCalled(failed));
  EXPECT_TRUE(failed.error);
  // The refused call leaves the four linkings from the two rounds before it and posts nothing.
  EXPECT_EQ(cached().size(), 4u);
  EXPECT_TRUE(notifications.take().empty());
}

TEST_F(LinkingServicesTest, AnAnswerThatIsNotTheLinkingAskedForIsADecodeFailure) {
  cache().setUserLinkings({labelledLinking(48, "a", "one"), labelledLinking(64, "b", "two")});
  // Empties the log after the seeding, so the count at the end covers only what the calls
  // themselves announce.
  notifications.take();
  const std::vector<std::string> before{"a/one", "b/two"};
  using Call = std::function<void(dizodi::Completion<KVXLinkingInfo>)>;
  const Call add = [&](auto c) { service->addLinking(KVXLinkingServiceType::Spotify, "code", std::move(c)); };
  const Call detail = [&](auto c) { service->getLinkingDetail("a", std::move(c)); };
  const char* addPath = "/partner/linking/add/oauth/authcode";
  const char* detailPath = "/partner/linking/get/a";
  // Each row gives the call, its route, the answer's body, the uuid expected from it (nullopt for
  // a decode failure) and the cache afterwards. The successful add stands last because it changes
  // the cache that the other rows expect untouched. A successful detail does not write to the
  // cache: "a" keeps its label "one" although the answer has none.
  expectAnswers<KVXLinkingInfo>(
      {
          {"add {}", add, "POST", addPath, "{}", std::nullopt, before},
          {"add refused", add, "POST", addPath, R"({"success":false})", std::nullopt, before},
          {"detail {}", detail, "GET", detailPath, "{}", std::nullopt, before},
          {"detail of another linking", detail, "GET", detailPath, R"({"uuid":"b"})", std::nullopt, before},
          {"detail", detail, "GET", detailPath, R"({"uuid":"a"})", "a", before},
          {"add", add, "POST", addPath, R"({"uuid":"c","label":"new"})", "c", {"a/one", "b/two", "c/new"}},
      },
      [](const KVXLinkingInfo& l) { return l.uuid; }, [&] { return cached(); });
  // A refused answer announced nothing.
  EXPECT_EQ(notifications.count(KVXNotificationEvent::USER_LINKING_UPDATED), 1u);
}

TEST_F(LinkingServicesTest, ListReplacesTheCacheAndAFailureKeepsIt) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> cachedAfter;
    const char* message;  // nullptr: success
  };
  // The rows share one cache and depend on their order: the first stores x and y, the next two
  // must leave them there, and the last clears them. In the mistyped row the service is a string
  // instead of a number, and that one bad element rejects the whole list, including the valid "z".
  const Case cases[] = {
      {"list", Reply{200, R"([{"uuid":"x"},{"uuid":"y","service":48}])"}, {"x/-", "y/-"}, nullptr},
      {"one linking mistyped",
       Reply{200, R"([{"uuid":"z"},{"service":"48"}])"},
       {"x/-", "y/-"},
       "We could not decode the response."},
      {"server error", Reply{500, "{}"}, {"x/-", "y/-"}, "Bad request"},
      {"empty list", Reply{200, "[]"}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.reply("GET", "/partner/linking/get", c.reply);
    Outcome<Linkings> out;
    service->getAllUserLinking(out.completion());
    ASSERT_TRUE(runUntilCalled(out));
    // A value is present even on failure, as an empty list beside the error. A caller can tell a
    // failure from an account without linkings only by the error.
    ASSERT_TRUE(out.value);
    EXPECT_EQ(cached(), c.cachedAfter);
    if (c.message) {
      EXPECT_EQ(out.message(), c.message);
      EXPECT_TRUE(out.value->empty());
    } else {
      EXPECT_FALSE(out.error) << out.message();
      EXPECT_EQ(out.value->size(), c.cachedAfter.size());
    }
  }
  // Replacing the cached list posts no update event, unlike adding or deleting a linking.
  EXPECT_EQ(notifications.count(KVXNotificationEvent::USER_LINKING_UPDATED), 0u);
}

TEST_F(LinkingServicesTest, DeleteRemovesTheAnswersLinking) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<bool> value;
    bool error;
    std::vector<std::string> cachedAfter;
    std::vector<std::string> order;
  };
  // The call asks for "a", but the uuid in the answer decides what leaves the cache: the answer
  // "b" removes b and keeps a. An unknown uuid still counts as success, but with nothing removed
  // no event follows. Without a uuid the answer is an error, even with status 200.
  const Case cases[] = {
      {"the answer's uuid",
       Reply{200, R"({"uuid":"b"})"},
       true,
       false,
       {"a/-", "c/-"},
       {"completion", "USER_LINKING_UPDATED"}},
      {"not cached", Reply{200, R"({"uuid":"zz"})"}, true, false, {"a/-", "b/-", "c/-"}, {"completion"}},
      {"no uuid in the answer", Reply{200, "{}"}, false, true, {"a/-", "b/-", "c/-"}, {"completion"}},
      {"success false", Reply{200, R"({"success":false})"}, false, true, {"a/-", "b/-", "c/-"}, {"completion"}},
      {"refused", Reply{400, R"({"message":"no"})"}, false, true, {"a/-", "b/-", "c/-"}, {"completion"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded afresh for each row, since the first one removes a linking. The three share a service
    // number, so only the uuid can pick out the right one.
    cache().setUserLinkings({labelledLinking(1, "a"), labelledLinking(1, "b"), labelledLinking(1, "c")});
    cloud.reply("POST", "/partner/linking/delete", c.reply);
    Outcome<bool> out;
    service->deletedLinking("a", [&](auto v, auto e) {
      notifications.note("completion");
      out.completion()(std::move(v), std::move(e));
    });
    ASSERT_TRUE(runUntilCalled(out));
    // A failed deletion hands over false together with the error, not an empty value.
    EXPECT_EQ(out.value, c.value);
    EXPECT_EQ(out.error.has_value(), c.error);
    EXPECT_EQ(cached(), c.cachedAfter);
    EXPECT_EQ(notifications.take(), c.order);
  }
}

}  // namespace
