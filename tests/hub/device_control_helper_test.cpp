// The command router against the real broker and the simulated hub, over
// MQTT and over loopback TCP.
#include "dizodi/hub/device_control_helper.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/account/auth_services.h"

#include "support/catalogue_fixture.h"
#include "support/hub_fixture.h"

namespace {

using dizodi::test::kHubProduct;
using Bytes = std::vector<std::uint8_t>;

// A frame as the message classes build it (bytes 5 and 6 are the port field).
class Frame : public KVXMsgBytes {
 public:
  explicit Frame(Bytes b) { payloadData = std::move(b); }
};
const Bytes kCommandFrame{0x09, 0x0F, 0x40, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x03, 0x04,
                          0x0a, 0x0b, 0x0c, 0x0d, 0x41, 0x04, 0x00, 0x05, 0x00, 0x01};

constexpr const char* kHubUuid = "hub0000000001";

struct Handler : KVXiAuth {
  bool signedIn = true;
  bool isAuthenticated(const KVXAuthMethod&) override { return signedIn; }
  void getAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string>) override {}
  void refreshAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string>) override {}
};

KVXDevice device(std::string uuid, std::optional<std::int64_t> eid, std::optional<std::string> root,
                 std::optional<std::string> product, std::string location) {
  KVXDevice d;
  d.uuid = std::move(uuid);
  d.eid = eid;
  d.rootUuid = std::move(root);
  d.productID = std::move(product);
  d.locationID = std::move(location);
  return d;
}

// One send of a table, and the topic it goes to over MQTT.
struct Command {
  const char* name;
  std::function<void()> send;
  std::string topic;
};

std::shared_ptr<KVXLocation> home(std::string uuid) {
  return std::make_shared<KVXLocation>(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, std::move(uuid));
}

class DeviceControlHelperTest : public dizodi::test::HubFixture {
 protected:
  DeviceControlHelperTest() {
    EXPECT_FALSE(dizodi::ProductCatalogue::loadFile(dizodi::test::fixturePath("product_catalogue.json")));
    auth = std::make_shared<KVXAuthServices>(context(), handler, KVXAuthMethod::withPartnerAuthenticateMethod{});
    // Signed in as the authentication service says.
    signedIn = [this] { return auth && auth->isAuthenticated(); };
    // The listener takes a free port; frames carry the port it listens on.
    local = KVXLocalNetworkHelper::make(0, std::string("127.0.0.1"));
    local->startServer();
    router = std::make_shared<KVXDeviceControlHelper>(mqtt, local, dataCache(), signedIn,
                                                      [this] { return std::optional(restRouter.sessionMark()); });
    seedHomes();
    hub.serveLocalNetwork(*dnssd, "L1");
    hub.setLocalAnswer(Bytes{0x00, 0x01});
  }
  // The user's homes and devices (also those of the next user of the same homes).
  void seedHomes() {
    auto& cache = dataCache();
    cache.setLocationList({home("L1"), home("L2")});
    cache.setAllDevices({device(kHubUuid, 1, std::nullopt, kHubProduct, "L1"),
                         device("light-1", 5, kHubUuid, "FXBMLIGH07827652", "L1"),
                         device("light-2", 5, "hub-of-L2", "FXBMLIGH07827652", "L2")});
  }
  void select(const std::string& uuid) {
    auto& cache = dataCache();
    cache.setSelectedLocation(KVXDataManager::findLocation(cache.locationList(), uuid));
  }
  // The commands the hub received over MQTT on `t`.
  std::vector<dizodi::test::MqttMessage> mqttOn(const std::string& t) {
    std::vector<dizodi::test::MqttMessage> out;
    for (const auto& c : hub.commands()) {
      if (c.topic == t) out.push_back(c);
    }
    return out;
  }
  // Shows that nothing more was published: a marker sent on the same
  // connection arrives after everything published before it.
  void marker() {
    const auto t = topic("dev/marker-" + std::to_string(++markers_) + "/cmd");
    mqtt->publish(t, Bytes{0xee}, 0, false);
    EXPECT_TRUE(pumpUntil([&] { return !mqttOn(t).empty(); }));
  }
  // Waits for `n` commands on `t`, then for a marker.
  std::vector<dizodi::test::MqttMessage> settle(const std::string& t, std::size_t n) {
    EXPECT_TRUE(pumpUntil([&] { return mqttOn(t).size() >= n; }));
    marker();
    return mqttOn(t);
  }

  std::shared_ptr<Handler> handler = std::make_shared<Handler>();
  std::shared_ptr<KVXAuthServices> auth;
  std::shared_ptr<KVXDeviceControlHelper> router;
  int markers_ = 0;
};

TEST_F(DeviceControlHelperTest, PublishesOnTheThreeTopicForms) {
  ASSERT_TRUE(connectMqtt());
  const Frame frame(kCommandFrame);
  const Command cases[] = {
      {"simulator to a device", [&] { router->sendSimulatorCommand("dev-9", kCommandFrame); }, topic("dev/dev-9/cmd")},
      {"group 5", [&] { router->sendLocationCommand("L1", 5, &frame, {}, false); }, topic("loc/L1/5/cmd")},
      {"whole home", [&] { router->sendLocationCommand("L1", std::nullopt, nullptr, kCommandFrame, false); },
       topic("loc/L1/49152/cmd")},
      {"device without a selected home", [&] { router->sendDeviceCommand("dev-7", frame); }, topic("dev/dev-7/cmd")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    auto got = settle(c.topic, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, kCommandFrame);
    EXPECT_EQ(got[0].qos, 0);
    EXPECT_FALSE(got[0].retain);
  }
  // The message's frame wins over the bytes; no partner id leaves the level empty.
  configure(broker.caPem(), broker.port(), "U", std::nullopt);
  router->sendLocationCommand("L1", 7, &frame, Bytes{0xff}, false);
  auto got = settle("127.0.0//loc/L1/7/cmd", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, kCommandFrame);
}

TEST_F(DeviceControlHelperTest, SendsNothingWhileSignedOutOrToARefusedTopic) {
  ASSERT_TRUE(connectMqtt());
  const Frame frame(kCommandFrame);
  handler->signedIn = false;
  router->sendSimulatorCommand("dev-9", kCommandFrame);
  router->sendLocationCommand("L1", std::nullopt, &frame, {}, false);
  router->sendDeviceCommand("dev-9", frame);
  router->sendControlCommand("5", "L1", frame);
  auth = nullptr;
  router->sendSimulatorCommand("dev-9", kCommandFrame);
  // Signed in again: refused levels send nothing either.
  auth = std::make_shared<KVXAuthServices>(context(), handler, KVXAuthMethod::withPartnerAuthenticateMethod{});
  handler->signedIn = true;
  router->sendSimulatorCommand("dev/9", kCommandFrame);
  router->sendLocationCommand("L#", std::nullopt, &frame, {}, false);
  // A home of the user's whose id cannot be a topic level.
  KVXDevice odd;
  odd.uuid = "odd";
  odd.locationID = "L#";
  dataCache().updateDevice(odd);
  router->sendLocationCommand("L#", std::nullopt, &frame, {}, false);
  router->sendSimulatorCommand("marker", kCommandFrame);
  ASSERT_TRUE(pumpUntil([&] { return !mqttOn(topic("dev/marker/cmd")).empty(); }));
  ASSERT_EQ(hub.commands().size(), 1u);
  EXPECT_EQ(hub.localFrames().size(), 0u);
  EXPECT_TRUE(log.contains("refused a topic"));
}

// A command dropped because no one is signed in is said in the log, without
// the frame: the first after a quiet interval at once, the others within the
// interval in one line with their count once it has passed.
TEST_F(DeviceControlHelperTest, CommandsDroppedWhileSignedOutAreLoggedOncePerInterval) {
  const Frame frame(kCommandFrame);
  const auto interval = KVXDeviceControlHelper::kSignedOutDropLogInterval;
  const auto said = [&] {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      if (line.find("no user is signed in") != std::string::npos) out.push_back(line);
    }
    return out;
  };
  const auto dropped = [](int n) {
    return "DIZodi: command router: dropped " + std::to_string(n) + (n == 1 ? " command" : " commands") +
           ": no user is signed in";
  };
  handler->signedIn = false;
  const std::function<void()> sends[] = {
      [&] { router->sendSimulatorCommand("dev-9", kCommandFrame); },
      [&] { router->sendLocationCommand("L1", std::nullopt, &frame, {}, false); },
      [&] { router->sendDeviceCommand("dev-9", frame); },
      [&] { router->sendControlCommand("5", "L1", frame); },
  };
  // Each way of sending, a whole interval after the last line: said at once.
  for (const auto& send : sends) {
    queue->advance(interval);
    const auto before = said().size();
    send();
    ASSERT_EQ(said().size(), before + 1);
    EXPECT_EQ(said().back(), dropped(1));
  }
  // One step inside the interval: a flood is counted, not said yet.
  const auto lines = said().size();
  queue->advance(interval - std::chrono::milliseconds(1));
  for (int i = 0; i < 1000; ++i) sends[i % 4]();
  queue->runReady();
  EXPECT_EQ(said().size(), lines);
  // Once the interval has passed, one line says them all; the next interval
  // starts with it.
  queue->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(said().size(), lines + 1);
  EXPECT_EQ(said().back(), dropped(1000));
  sends[0]();
  queue->advance(interval - std::chrono::milliseconds(1));
  EXPECT_EQ(said().size(), lines + 1);
  queue->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(said().size(), lines + 2);
  EXPECT_EQ(said().back(), dropped(1));
  EXPECT_TRUE(hub.commands().empty());
}

TEST_F(DeviceControlHelperTest, TriesTheLocalNetworkFirstAndFallsBackToOneMqttPublish) {
  ASSERT_TRUE(connectMqtt());
  select("L1");
  const Frame frame(kCommandFrame);
  const Bytes callerCopy = frame.payloadData;
  struct Case {
    const char* name;
    std::optional<Bytes> answer;
    bool local;
  };
  const Case cases[] = {
      {"00 01", Bytes{0x00, 0x01}, true},  {"01", Bytes{0x01}, true},           {"00 00", Bytes{0x00, 0x00}, false},
      {"01 00", Bytes{0x01, 0x00}, false}, {"00 02", Bytes{0x00, 0x02}, false}, {"empty", Bytes{}, false},
  };
  const std::string t = topic("dev/L1/5/cmd");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.setLocalAnswer(c.answer);
    const auto frames = hub.localFrames().size();
    const auto published = mqttOn(t).size();
    router->sendControlCommand("5", "L1", frame);
    ASSERT_TRUE(pumpUntil([&] { return hub.localFrames().size() == frames + 1; }));
    Bytes sent = hub.localFrames().back();
    ASSERT_GE(sent.size(), 7u);
    const auto port = local->server()->listeningPort();
    ASSERT_TRUE(port);
    EXPECT_EQ(sent[5], *port >> 8);
    EXPECT_EQ(sent[6], *port & 0xff);
    sent[5] = sent[6] = 0;
    EXPECT_EQ(sent, kCommandFrame);
    EXPECT_EQ(frame.payloadData, callerCopy);
    ASSERT_TRUE(pumpUntil([&] { return local->pendingExchanges() == 0; }));
    auto got = settle(t, published + (c.local ? 0 : 1));
    EXPECT_EQ(got.size(), published + (c.local ? 0 : 1));
    if (!c.local) {
      EXPECT_EQ(got.back().payload, kCommandFrame);  // the caller's frame, port field untouched
    }
  }
  // A hub that never answers: one publish after the deadline.
  hub.setLocalAnswer(std::nullopt);
  const auto published = mqttOn(t).size();
  router->sendSettingCommand("5", "L1", frame);
  ASSERT_TRUE(pumpUntil([&] { return local->pendingExchanges() == 1 && !hub.localFrames().empty(); }));
  queue->advance(std::chrono::milliseconds(300));
  EXPECT_EQ(settle(t, published + 1).size(), published + 1);
}

// The MQTT fallback belongs to the command's session: its user signs out
// while the home network is tried, and nobody, or the next user of the same
// home (connected to the broker), signs in. The frame does not go out over
// MQTT; a command of the next user falls back as before.
TEST_F(DeviceControlHelperTest, TheFallbackOfACommandWhoseUserSignedOutIsDropped) {
  ASSERT_TRUE(connectMqtt());
  hub.setLocalAnswer(std::nullopt);  // the hub never answers on the home network
  const Frame frame(kCommandFrame);
  const std::string t = topic("dev/L1/5/cmd");
  for (const std::optional<std::string>& next : {std::optional<std::string>(), std::optional<std::string>("T2")}) {
    SCOPED_TRACE(next ? "the next user of the same home signs in" : "nobody signs in");
    handler->signedIn = true;
    configure(broker.caPem(), broker.port());
    seedHomes();
    select("L1");
    const auto published = mqttOn(t).size();
    const auto frames = hub.localFrames().size();
    router->sendControlCommand("5", "L1", frame);
    ASSERT_TRUE(pumpUntil([&] { return local->pendingExchanges() == 1 && hub.localFrames().size() == frames + 1; }));
    signOut(next);
    handler->signedIn = next.has_value();
    if (next) {
      configure(broker.caPem(), broker.port());
      seedHomes();
      select("L1");
    }
    queue->advance(std::chrono::milliseconds(300));
    ASSERT_TRUE(pumpUntil([&] { return local->pendingExchanges() == 0; }));
    EXPECT_EQ(settle(t, published).size(), published);
    EXPECT_TRUE(log.contains("MQTT fallback dropped: the command's user signed out"));
    if (!next) continue;
    // The next user's own command falls back to one publish.
    router->sendControlCommand("5", "L1", frame);
    ASSERT_TRUE(pumpUntil([&] { return local->pendingExchanges() == 1; }));
    queue->advance(std::chrono::milliseconds(300));
    EXPECT_EQ(settle(t, published + 1).size(), published + 1);
  }
}

TEST_F(DeviceControlHelperTest, FindsTheHubOfTheElementInTheGivenHomeFirst) {
  ASSERT_TRUE(connectMqtt());
  const Frame frame(kCommandFrame);
  // Element 5 exists in both homes; in L1 its hub is the simulated one. The
  // selected home plays no part here.
  select("L2");
  router->sendControlCommand("5", "L1", frame);
  ASSERT_TRUE(pumpUntil([&] { return hub.localFrames().size() == 1 && local->pendingExchanges() == 0; }));
  marker();
  EXPECT_TRUE(mqttOn(topic("dev/L1/5/cmd")).empty());

  // No device with that element: an empty target matches no service; MQTT
  // after the deadline.
  router->sendControlCommand("77", "L1", frame);
  queue->runReady();
  queue->advance(std::chrono::milliseconds(300));
  EXPECT_EQ(settle(topic("dev/L1/77/cmd"), 1).size(), 1u);
  EXPECT_EQ(hub.localFrames().size(), 1u);
}

// The hubs of a home announce their service under that home's uuid, so a
// command is browsed for under the home it goes to, whichever home is
// selected: the hub answers over the local network and MQTT stays quiet.
TEST_F(DeviceControlHelperTest, BrowsesUnderTheHomeTheCommandGoesTo) {
  ASSERT_TRUE(connectMqtt());
  const Frame frame(kCommandFrame);
  const Command cases[] = {
      {"a command to a home that is not the selected one: the whole home",
       [&] { router->sendLocationCommand("L1", std::nullopt, &frame, {}, true); }, topic("loc/L1/49152/cmd")},
      {"a command to a home that is not the selected one: a group",
       [&] { router->sendLocationCommand("L1", 9, &frame, {}, true); }, topic("loc/L1/9/cmd")},
      {"a command to a home that is not the selected one: a hub of it",
       [&] { router->sendDeviceCommand(kHubUuid, frame); }, topic(std::string("dev/") + kHubUuid + "/cmd")},
  };
  select("L2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frames = hub.localFrames().size();
    c.send();
    EXPECT_TRUE(pumpUntil([&] { return local->pendingExchanges() == 0; }));
    EXPECT_EQ(hub.localFrames().size(), frames + 1);
    // Whatever the exchange left for the deadline has had its time.
    queue->advance(std::chrono::milliseconds(300));
    marker();
    EXPECT_TRUE(mqttOn(c.topic).empty());
  }
}

TEST_F(DeviceControlHelperTest, TheElementOfARootHubIsThatHubOnTheLocalNetwork) {
  ASSERT_TRUE(connectMqtt());
  const Frame frame(kCommandFrame);
  // Element 1 is the hub itself (no rootUuid): the hub is the target, and
  // its answer ends the exchange before the deadline.
  router->sendSettingCommand("1", "L1", frame);
  ASSERT_TRUE(pumpUntil([&] { return hub.localFrames().size() == 1 && local->pendingExchanges() == 0; },
                        std::chrono::seconds(3)));
  marker();
  EXPECT_TRUE(mqttOn(topic("dev/L1/1/cmd")).empty());
}

TEST_F(DeviceControlHelperTest, UsesTheHomesHubsForLocationCommandsWhenAllowed) {
  ASSERT_TRUE(connectMqtt());
  const Frame frame(kCommandFrame);
  select("L1");
  router->sendLocationCommand("L1", std::nullopt, &frame, {}, true);
  ASSERT_TRUE(pumpUntil([&] { return hub.localFrames().size() == 1 && local->pendingExchanges() == 0; }));
  marker();
  EXPECT_TRUE(mqttOn(topic("loc/L1/49152/cmd")).size() <= 1u);  // only the selection's announcement
  for (const auto& m : mqttOn(topic("loc/L1/49152/cmd"))) EXPECT_NE(m.payload, kCommandFrame);

  // A home without hubs: no target, MQTT after the deadline; a home that is
  // not the user's: nothing at all.
  router->sendLocationCommand("L2", 3, &frame, {}, true);
  queue->runReady();
  marker();
  EXPECT_TRUE(mqttOn(topic("loc/L2/3/cmd")).empty());
  queue->advance(std::chrono::milliseconds(300));
  EXPECT_EQ(settle(topic("loc/L2/3/cmd"), 1).size(), 1u);
  router->sendLocationCommand("L9", 3, &frame, {}, true);
  marker();
  EXPECT_TRUE(mqttOn(topic("loc/L9/3/cmd")).empty());

  // Device commands go local when a home is selected; the simulator never does.
  router->sendDeviceCommand(kHubUuid, frame);
  ASSERT_TRUE(pumpUntil([&] { return hub.localFrames().size() == 2; }));
  router->sendSimulatorCommand(kHubUuid, kCommandFrame);
  EXPECT_EQ(settle(topic(std::string("dev/") + kHubUuid + "/cmd"), 1).size(), 1u);
  EXPECT_EQ(hub.localFrames().size(), 2u);
}

}  // namespace
