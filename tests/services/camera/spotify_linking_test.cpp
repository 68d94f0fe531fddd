// Linking speakers to the music service: the checks on the cache, and the
// link and unlink exchanges against the real broker and the simulated hub
// (manual clock), with the record updates on the loopback cloud.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dizodi/platform/http/curl_http_client.h"
#include "dizodi/frames/iot_message.h"
#include "dizodi/frames/msg_bytes.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/mqtt_helper.h"
#include "dizodi/services/camera/linking_requests.h"
#include "dizodi/services/camera/linking_services.h"

#include "support/cloud_paths.h"
#include "support/hub_fixture.h"
#include "support/loopback_cloud.h"
#include "support/notification_log.h"
#include "support/rest_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using dizodi::test::kDeviceUpdatePath;
using dizodi::test::Outcome;
using dizodi::test::Reply;
using Kind = KVXIotMessageCmdType;

constexpr const char* kSyncCredentials = "/partner/linking/spotify/sync-credentials";
constexpr const char* kDetail = "/partner/linking/get/sp-1";

KVXDevice speaker(std::string uuid, std::optional<std::int64_t> eid,
                  std::optional<std::string> linkingSpotifyId = std::nullopt, bool extra = true) {
  KVXDevice d;
  d.uuid = std::move(uuid);
  d.eid = eid;
  d.locationID = "L1";
  if (extra) {
    d.extraInfo = KVXDeviceExtraInfo{};
    d.extraInfo->linkingSpotifyId = std::move(linkingSpotifyId);
  }
  return d;
}

KVXLinkingInfo spotify(std::optional<std::string> uuid, std::optional<std::string> accountId,
                       std::optional<std::string> credentials, std::int64_t service = 48) {
  KVXLinkingInfo l;
  l.uuid = std::move(uuid);
  l.service = service;
  if (accountId) {
    l.info = KVXLinkingAuthenticateData{};
    l.info->id = std::move(accountId);
  }
  if (credentials) {
    l.extraInfo = KVXLinkingExtraInfo{};
    l.extraInfo->credentials = std::move(credentials);
  }
  return l;
}

// A BLOCK_LARGE_STRING block (two-byte length) holding `text`.
Bytes largeString(const std::string& text) {
  Bytes b{0xE1, static_cast<std::uint8_t>(text.size() >> 8), static_cast<std::uint8_t>(text.size() & 0xFF)};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

class SpotifyLinkingTest : public dizodi::test::HubFixture {
 protected:
  SpotifyLinkingTest() {
    dizodi::platform::setHttpClient(std::make_shared<dizodi::platform::CurlHttpClient>());
    dizodi::setSenderIdSource([] { return std::optional<std::string>(kInstallation); });
    restContext.partner = cloud.baseURL() + "/partner/";
    restContext.installation = kInstallation;
    service =
        std::make_shared<KVXLinkingServices>(context(), [this](const KVXDevice& d) { resynced.push_back(*d.uuid); });
    dataCache().setAllDevices({speaker("spk", 7), speaker("no-eid", std::nullopt), speaker("big-eid", 70000)});
    dataCache().setUserLinkings({spotify("sp-1", "acct", "stored")});
    cloud.reply("POST", kDeviceUpdatePath, Reply{200, R"({"uuid":"spk"})"});
    cloud.reply("POST", kSyncCredentials, Reply{200, "{}"});
    cloud.reply("GET", kDetail, Reply{200, R"({"uuid":"sp-1","service":48,"label":"refreshed"})"});
    EXPECT_TRUE(connectMqtt());
  }
  ~SpotifyLinkingTest() override {
    queue->runUntil([] { return false; }, std::chrono::milliseconds(0));
    dizodi::platform::setHttpClient(nullptr);
    queue->runReady();
    dizodi::setSenderIdSource({});
  }

  // The hub answers each command with the frames `answer` makes of it, on the user's notify topic.
  void hubAnswers(std::function<std::vector<Bytes>(const Bytes& command)> answer) {
    hub.setScript([this, answer](const dizodi::test::MqttMessage& m, const KVXIotMessage&) {
      std::vector<dizodi::test::HubReply> out;
      for (auto& frame : answer(m.payload)) out.push_back({hub.userNotifyTopic(), frame});
      return out;
    });
  }
  std::vector<dizodi::test::MqttMessage> commands() const { return hub.commands(); }
  void cloudSettled() { HubFixture::cloudSettled(cloud); }
  const std::string commandTopic = topic("dev/L1/7/cmd");

  std::optional<std::string> cachedLinkingSpotifyId(const std::string& uuid) {
    auto d = dataCache().deviceWithUuid(uuid);
    return d && d->extraInfo ? d->extraInfo->linkingSpotifyId : std::nullopt;
  }

  dizodi::test::LoopbackCloud cloud;
  std::shared_ptr<KVXLinkingServices> service;
  std::vector<std::string> resynced;
  dizodi::test::NotificationLog notifications;
};

TEST_F(SpotifyLinkingTest, ChecksReadTheCache) {
  struct Case {
    const char* name;
    std::vector<KVXLinkingInfo> linkings;
    KVXDevice device;
    bool account, linked, password;
  };
  const Case cases[] = {
      {"empty cache", {}, speaker("d", 1), false, false, true},
      {"camera linking only", {spotify("c", "x", "s", 64)}, speaker("d", 1), false, false, true},
      {"stored credentials",
       {spotify("c", "x", "s", 64), spotify("s1", "a", "creds")},
       speaker("d", 1),
       true,
       false,
       false},
      {"empty credentials", {spotify("s1", "a", "")}, speaker("d", 1), true, false, true},
      {"linked, case differs", {spotify("AbC", "a", "creds")}, speaker("d", 1, "abc"), true, true, false},
      {"linked to a linking of any service",
       {spotify("c", "x", "s", 64), spotify("s1", "a", "creds")},
       speaker("d", 1, "C"),
       true,
       true,
       true},
      {"empty linkingSpotifyId", {spotify("s1", "a", "creds")}, speaker("d", 1, ""), true, false, false},
      {"names no Spotify linking", {spotify("s1", "a", "creds")}, speaker("d", 1, "other"), true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dataCache().setUserLinkings(c.linkings);
    dataCache().setAllDevices({c.device});
    EXPECT_EQ(service->checkAccountIsLinkingSpotify(), c.account);
    EXPECT_EQ(service->checkDeviceIsLinkingSpotify("d"), c.linked);
    EXPECT_EQ(service->isRequirePasswordToLinkingSpotifyForDeviceWith("d"), c.password);
    EXPECT_FALSE(service->checkDeviceIsLinkingSpotify("not-cached"));
    EXPECT_TRUE(service->isRequirePasswordToLinkingSpotifyForDeviceWith("not-cached"));
  }
}

TEST_F(SpotifyLinkingTest, ChecksBeforeThePublishSendNothing) {
  struct Case {
    const char* name;
    bool unlink;
    std::string device;
    std::optional<std::string> password;
    std::vector<KVXLinkingInfo> linkings;
    const char* message;
    KVXErrorCode code;
  };
  const auto ok = std::vector<KVXLinkingInfo>{spotify("sp-1", "acct", "stored")};
  queue->runReady();
  const std::size_t timersBefore = queue->pendingTimers();
  const Case cases[] = {
      {"link: no device", false, "nope", "pw", ok, "Device not found", KVXErrorCode::deviceNotFoundOrDeleted},
      {"link: no Spotify linking", false, "spk", "pw", {}, "Cannot get spotify account id", KVXErrorCode::unknow},
      {"link: first without info",
       false,
       "spk",
       "pw",
       {spotify("a", std::nullopt, "s"), spotify("b", "x", "s")},
       "Cannot get spotify account id",
       KVXErrorCode::unknow},
      {"link: no credentials",
       false,
       "spk",
       std::nullopt,
       {spotify("sp-1", "acct", "")},
       "Credential is nil, you must provide a password to link the device.",
       KVXErrorCode::unknow},
      {"link: no eid", false, "no-eid", "pw", ok, "Cannot get eid for device linking", KVXErrorCode::addDeviceFailed},
      {"link: eid past two bytes", false, "big-eid", "pw", ok, "Cannot get eid for device linking",
       KVXErrorCode::addDeviceFailed},
      {"unlink: no device", true, "nope", std::nullopt, ok, "Cannot find device", KVXErrorCode::unknow},
      {"unlink: no Spotify linking",
       true,
       "spk",
       std::nullopt,
       {},
       "Cannot get spotify linking info",
       KVXErrorCode::unknow},
      {"unlink: eid past two bytes", true, "big-eid", std::nullopt, ok, "Cannot get eid for device linking",
       KVXErrorCode::addDeviceFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dataCache().setUserLinkings(c.linkings);
    Outcome<bool> out;
    if (c.unlink) {
      service->unlinkDeviceToSpotifyWith(c.device, std::nullopt, nullptr, out.completion());
    } else {
      service->linkingDeviceToSpotifyWith(c.device, c.password, std::nullopt, nullptr, out.completion());
    }
    EXPECT_EQ(out.calls, 1) << "before the call returns";
    EXPECT_FALSE(out.value);
    EXPECT_EQ(out.message(), c.message);
    EXPECT_EQ(out.error->errorCode(), c.code);
  }
  queue->runReady();
  EXPECT_EQ(queue->pendingTimers(), timersBefore) << "no reply timer armed";
  mqtt->publish(topic("dev/marker/cmd"), Bytes{0xee}, 0, false);
  ASSERT_TRUE(pumpUntil([&] { return !commands().empty(); }));
  EXPECT_EQ(commands().size(), 1u) << "only the marker";
}

// The device is asked through its hub only in one of the user's homes: a
// device without one (absent or empty) is refused at once, and nothing is
// sent, not even to an empty home level.
TEST_F(SpotifyLinkingTest, ADeviceOutsideTheUsersHomesIsNotAsked) {
  queue->runReady();
  const std::size_t timersBefore = queue->pendingTimers();
  for (const bool unlink : {false, true}) {
    for (const auto& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
      SCOPED_TRACE(std::string(unlink ? "unlink" : "link") + " in " + (home ? "an empty home" : "no home"));
      auto homeless = speaker("homeless", 7, "sp-1");
      homeless.locationID = home;
      dataCache().updateDevice(homeless);
      Outcome<bool> out;
      if (unlink) {
        service->unlinkDeviceToSpotifyWith("homeless", std::nullopt, nullptr, out.completion());
      } else {
        service->linkingDeviceToSpotifyWith("homeless", "pw", std::nullopt, nullptr, out.completion());
      }
      queue->runReady();
      ASSERT_EQ(out.calls, 1);
      EXPECT_FALSE(out.value);
      EXPECT_EQ(out.message(), "The hub's home is not one of the user's homes.");
      EXPECT_EQ(queue->pendingTimers(), timersBefore) << "no reply timer armed";
    }
  }
  mqtt->publish(topic("dev/marker/cmd"), Bytes{0xee}, 0, false);
  ASSERT_TRUE(pumpUntil([&] { return !commands().empty(); }));
  EXPECT_EQ(commands().size(), 1u) << "only the marker";
  cloudSettled();
  EXPECT_TRUE(cloud.requestsTo(kDeviceUpdatePath).empty());
}

TEST_F(SpotifyLinkingTest, PasswordLinkRecordsTheLinkingAndHandsTheCredentialsOn) {
  // The device reports an error kind, but returns credentials: a password link succeeds.
  hubAnswers([this](const Bytes& c) {
    return std::vector<Bytes>{hub.replyFrame(c, Kind::CONFIRM_SET_ACK_RECEIVED),
                              hub.replyFrame(c, Kind::NOTIFY_ERROR, largeString("fresh-creds"))};
  });
  Outcome<bool> out;
  service->linkingDeviceToSpotifyWith("spk", "pw", std::nullopt, nullptr, [&](auto v, auto e) {
    notifications.note("completion");
    out.completion()(v, e);
  });
  ASSERT_TRUE(pumpUntil([&] { return out.calls > 0; }));
  EXPECT_EQ(out.value, true);
  EXPECT_FALSE(out.error) << out.message();
  ASSERT_TRUE(pumpUntil([&] {
    return cloud.requestsTo(kDetail).size() == 1 &&
           notifications.count(KVXNotificationEvent::USER_LINKING_UPDATED) == 1;
  }));

  // The command: on the device's topic, the eid, the account and the password.
  ASSERT_EQ(commands().size(), 1u);
  EXPECT_EQ(commands()[0].topic, commandTopic);
  const KVXIotMessage sent(commands()[0].payload);
  EXPECT_EQ(sent.cmdSection, KVXIotMessageSectionCmd::Media);
  // The record, the cache, the resync, the credentials, then the linking read again.
  const auto update = cloud.requestsTo(kDeviceUpdatePath);
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].json()["extraInfo"]["linkingSpotifyId"], "sp-1");
  EXPECT_EQ(cachedLinkingSpotifyId("spk"), "sp-1");
  EXPECT_EQ(resynced, std::vector<std::string>{"spk"});
  const auto credentials = cloud.requestsTo(kSyncCredentials);
  ASSERT_EQ(credentials.size(), 1u);
  EXPECT_EQ(credentials[0].json(), nlohmann::json::parse(R"({"linkingId":"sp-1","credentials":"fresh-creds"})"));
  EXPECT_EQ(dataCache().userLinkings()[0].label, "refreshed");
  const auto order = notifications.entries();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "USER_LINKING_UPDATED");
  EXPECT_NE(std::find(order.begin(), order.end(), "completion"), order.end());
}

TEST_F(SpotifyLinkingTest, StoredCredentialLinkIsJudgedByItsKind) {
  for (Kind kind : {Kind::NOTIFY_SUCESSS, Kind::NOTIFY_ERROR}) {
    SCOPED_TRACE(static_cast<int>(kind));
    cloud.clearRequests();
    resynced.clear();
    dataCache().setAllDevices({speaker("spk", 7)});
    hubAnswers([this, kind](const Bytes& c) { return std::vector<Bytes>{hub.replyFrame(c, kind)}; });
    Outcome<bool> out;
    service->linkingDeviceToSpotifyWith("spk", std::nullopt, std::nullopt, nullptr, out.completion());
    ASSERT_TRUE(pumpUntil([&] { return out.calls > 0; }));
    // The stored credentials went with the command.
    const KVXIotMessage sent(hub.commands().back().payload);
    bool carriesStored = false;
    for (const auto& b : sent.blockDatas.value_or(std::vector<KVXBlockData>{})) {
      if (b.dataBytes && std::string(b.dataBytes->begin(), b.dataBytes->end()) == "stored") carriesStored = true;
    }
    EXPECT_TRUE(carriesStored);
    if (kind == Kind::NOTIFY_SUCESSS) {
      EXPECT_EQ(out.value, true);
      EXPECT_FALSE(out.error);
      ASSERT_TRUE(pumpUntil([&] { return !resynced.empty(); }));
      EXPECT_EQ(cachedLinkingSpotifyId("spk"), "sp-1");
      cloudSettled();
      EXPECT_TRUE(cloud.requestsTo(kSyncCredentials).empty()) << "the device returned none";
    } else {
      EXPECT_EQ(out.value, false);
      EXPECT_EQ(out.message(), "Cannot linking device to Spotify");
      cloudSettled();
      EXPECT_TRUE(cloud.requestsTo(kDeviceUpdatePath).empty());
      EXPECT_FALSE(cachedLinkingSpotifyId("spk"));
    }
  }
}

TEST_F(SpotifyLinkingTest, OnlyTheDevicesAnswerEndsTheWaitAndSilenceTimesOut) {
  // A receipt, an answer to another command and this installation's own frame
  // are not the answer.
  hubAnswers([this](const Bytes& c) {
    Bytes otherTId = hub.replyFrame(c, Kind::NOTIFY_SUCESSS);
    otherTId[7] ^= 0xFF;
    Bytes echo = c;
    echo[0] = dizodi::rawValue(Kind::NOTIFY_SUCESSS);
    return std::vector<Bytes>{hub.replyFrame(c, Kind::CONFIRM_SET_ACK_RECEIVED), otherTId, echo};
  });
  struct Case {
    std::optional<std::int64_t> timeout;
    int seconds;
  };
  for (const Case& c : {Case{std::nullopt, 30}, Case{5, 5}}) {
    SCOPED_TRACE(c.seconds);
    for (bool unlink : {false, true}) {
      Outcome<bool> out;
      const std::size_t before = hub.commands().size();
      if (unlink) {
        service->unlinkDeviceToSpotifyWith("spk", c.timeout, nullptr, out.completion());
      } else {
        service->linkingDeviceToSpotifyWith("spk", "pw", c.timeout, nullptr, out.completion());
      }
      ASSERT_TRUE(pumpUntil([&] { return hub.commands().size() > before; }));
      // Let the three answers arrive: a sentinel the hub publishes after them comes last.
      bool sentinel = false;
      auto token = std::make_shared<const int>(0);
      mqtt->nfyTopicDidReceiveMessage.addObserver(token, {KVXObservableOptions::new_},
                                                  [&](const std::optional<dizodi::platform::MqttMessage>& m, auto) {
                                                    if (m && m->payload == Bytes{0xee}) sentinel = true;
                                                  });
      hub.publish(hub.userNotifyTopic(), Bytes{0xee});
      ASSERT_TRUE(pumpUntil([&] { return sentinel; }));
      mqtt->nfyTopicDidReceiveMessage.removeObserver(token);
      queue->runReady();
      queue->advance(std::chrono::seconds(c.seconds - 1));
      EXPECT_EQ(out.calls, 0);
      queue->advance(std::chrono::seconds(1));
      EXPECT_EQ(out.calls, 1);
      EXPECT_EQ(out.message(), "Timeout for request status");
      EXPECT_FALSE(out.value);
      queue->advance(std::chrono::seconds(60));
      EXPECT_EQ(out.calls, 1);
    }
  }
}

TEST_F(SpotifyLinkingTest, UnlinkCompletesBeforeTheRecordIsCleared) {
  dataCache().setAllDevices({speaker("spk", 7, "sp-1")});
  for (Kind kind : {Kind::NOTIFY_SUCESSS, Kind::NOTIFY_ERROR}) {
    SCOPED_TRACE(static_cast<int>(kind));
    cloud.clearRequests();
    hubAnswers([this, kind](const Bytes& c) { return std::vector<Bytes>{hub.replyFrame(c, kind)}; });
    Outcome<bool> out;
    std::size_t updatesAtCompletion = 99;
    service->unlinkDeviceToSpotifyWith("spk", std::nullopt, nullptr, [&](auto v, auto e) {
      updatesAtCompletion = cloud.requestsTo(kDeviceUpdatePath).size();
      out.completion()(v, e);
    });
    ASSERT_TRUE(pumpUntil([&] { return out.calls > 0; }));
    EXPECT_EQ(updatesAtCompletion, 0u);
    EXPECT_FALSE(out.error);
    if (kind == Kind::NOTIFY_SUCESSS) {
      EXPECT_EQ(out.value, true);
      ASSERT_TRUE(pumpUntil([&] { return !cachedLinkingSpotifyId("spk"); }));
      const auto update = cloud.requestsTo(kDeviceUpdatePath);
      ASSERT_EQ(update.size(), 1u);
      EXPECT_FALSE(update[0].json()["extraInfo"].contains("linkingSpotifyId"));
    } else {
      EXPECT_EQ(out.value, false);
      cloudSettled();
      EXPECT_TRUE(cloud.requestsTo(kDeviceUpdatePath).empty());
    }
  }
}

TEST_F(SpotifyLinkingTest, ARenameStoredWhileTheDeviceIsAskedIsNeitherSentBackNorUndone) {
  dataCache().setAllDevices({speaker("spk", 7, "sp-1")});
  hubAnswers([this](const Bytes& c) { return std::vector<Bytes>{hub.replyFrame(c, Kind::NOTIFY_SUCESSS)}; });
  Outcome<bool> out;
  service->unlinkDeviceToSpotifyWith("spk", std::nullopt, nullptr, out.completion());
  auto renamed = *dataCache().deviceWithUuid("spk");
  renamed.label = "Kitchen";
  dataCache().updateDevice(renamed);
  ASSERT_TRUE(pumpUntil([&] { return !cachedLinkingSpotifyId("spk"); }));
  EXPECT_EQ(out.value, true);
  const auto update = cloud.requestsTo(kDeviceUpdatePath);
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].json()["label"], "Kitchen");
  EXPECT_EQ(dataCache().deviceWithUuid("spk")->label, "Kitchen");
}

TEST_F(SpotifyLinkingTest, TwoLinksUnderTheDefaultObserverBothEnd) {
  // The hub holds its answers until both commands are in, then answers both.
  std::vector<Bytes> held;
  std::mutex mutex;
  hubAnswers([&](const Bytes& c) {
    std::lock_guard lock(mutex);
    held.push_back(c);
    std::vector<Bytes> out;
    if (held.size() == 2) {
      for (const auto& h : held) out.push_back(hub.replyFrame(h, Kind::NOTIFY_SUCESSS));
    }
    return out;
  });
  Outcome<bool> first, second;
  service->linkingDeviceToSpotifyWith("spk", std::nullopt, std::nullopt, nullptr, first.completion());
  service->linkingDeviceToSpotifyWith("spk", std::nullopt, std::nullopt, nullptr, second.completion());
  ASSERT_TRUE(pumpUntil([&] { return first.calls > 0 && second.calls > 0; }));
  EXPECT_EQ(first.value, true);
  EXPECT_EQ(second.value, true);
}

}  // namespace
