/*
 * Turns a finished command frame into an MQTT topic plus a choice of transport. The command
 * senders first build the topic, which needs an endpoint, then check the sign-in, and only then
 * pick the local network or MQTT. Commands allowed on the local network meet in
 * `sendLocalThenMqtt`, whose failure callback publishes the same bytes; the others go straight to
 * `publish`. The cache supplies the partner id, the selected home and the hubs to try, and is read
 * afresh for each command. Drops for want of a sign-in share one counter and one timer, so they
 * need the library queue.
 */
#include "dizodi/hub/device_control_helper.h"

#include <utility>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/installation_id.h"
#include "dizodi/platform/log.h"
#include "dizodi/frames/internal/group_address.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/internal/mqtt_topics.h"

namespace {

void routerLog(const std::string& text) { dizodi::logLine("DIZodi: command router: " + text); }

// Decides which devices of a home become local network targets. A device without a product id is
// looked up as "".
bool isHub(const KVXDevice& d) {
  auto type = getProductTypeBy(d.productID.value_or(""));
  return type == KVXProductType::HubZumBoxTv || type == KVXProductType::Sarn_IR_Controller;
}

}  // namespace

KVXDeviceControlHelper::KVXDeviceControlHelper(std::shared_ptr<KVXMqttHelper> mqtt,
                                               std::shared_ptr<KVXLocalNetworkHelper> localNetwork,
                                               KVXDataManager& cache, SignedIn signedIn, SessionNow session)
    : mqtt(std::move(mqtt)),
      localNetwork(std::move(localNetwork)),
      cache_(cache),
      signedIn_(std::move(signedIn)),
      session_(std::move(session)) {}

std::string KVXDeviceControlHelper::deviceUUID() { return clientDeviceUUID().value_or(""); }

// The flag makes `endpoint()` return nothing, so a command sender stops at its topic, before the
// sign-in check can count a drop or start the log timer. Clearing the two functions also lets go
// of whatever they captured.
void KVXDeviceControlHelper::shutDown() {
  shutDown_ = true;
  signedIn_ = nullptr;
  session_ = nullptr;
}

// The first drop after a quiet interval is said at once; those that follow
// within the interval are said together when it has passed, so every drop is
// in the log within one interval and a flood costs one line per interval.
bool KVXDeviceControlHelper::droppedSignedOut() {
  if (signedIn()) return false;
  // Counted before the timer check, so a drop that arrives while a line is pending is included in
  // that line.
  ++unsaidDrops_;
  if (dropLine_.pending()) return true;
  const auto queue = dizodi::platform::libraryQueue();
  const auto now = queue->now();
  // With a line written at 0 s, a drop at 20 s sets the timer for 40 s and a drop at 45 s is only
  // counted; at 60 s one line reports 2 commands. Signing in meanwhile does not cancel that line.
  if (!dropLineAt_ || now - *dropLineAt_ >= kSignedOutDropLogInterval) {
    sayDrops();
    return true;
  }
  dropLine_ = queue->postAfter(*dropLineAt_ + kSignedOutDropLogInterval - now, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->sayDrops();
  });
  return true;
}

void KVXDeviceControlHelper::sayDrops() {
  // Taken for timed lines as well as immediate ones, so the next interval runs from the line last
  // written.
  dropLineAt_ = dizodi::platform::libraryQueue()->now();
  const auto n = std::exchange(unsaidDrops_, 0);
  routerLog("dropped " + std::to_string(n) + (n == 1 ? " command" : " commands") + ": no user is signed in");
}

std::optional<std::string> KVXDeviceControlHelper::endpoint() const {
  if (shutDown_) return std::nullopt;
  auto endpoint = mqtt->mqttEndpoint();
  if (!endpoint) routerLog("no MQTT endpoint, command dropped");
  return endpoint;
}

// Without partner info or an id in it this is empty, and the topic builders decide what becomes of
// an empty level.
std::string KVXDeviceControlHelper::partnerId() const {
  auto partner = cache_.partnerInfo();
  return partner && partner->partnerID ? *partner->partnerID : std::string();
}

std::optional<std::string> KVXDeviceControlHelper::commandTopic(std::initializer_list<std::string_view> levels) const {
  auto endpoint = this->endpoint();
  if (!endpoint) return std::nullopt;
  auto head = dizodi::detail::joinTopic({*endpoint, partnerId()});
  auto tail = dizodi::detail::joinTopic(levels);
  if (!head || !tail) return std::nullopt;
  return *head + "/" + *tail;
}

std::optional<std::string> KVXDeviceControlHelper::homeTopic(std::string_view operation, dizodi::hub::HomeTopic kind,
                                                             const std::optional<std::string>& home,
                                                             std::string address) const {
  // Refused levels are passed on rather than tested here: `checkedTopic` logs the refusal under
  // `operation`, but only once an endpoint is found.
  return checkedTopic(operation, dizodi::hub::homeTopicLevels(cache_, kind, home, std::move(address)));
}

std::optional<std::string> KVXDeviceControlHelper::checkedTopic(std::string_view operation,
                                                                const dizodi::hub::TopicLevels& levels) const {
  auto endpoint = this->endpoint();
  if (!endpoint) return std::nullopt;
  auto topic = dizodi::hub::commandTopic(*endpoint, partnerId(), levels);
  if (!topic.ok()) {
    dizodi::logLine("DIZodi: " + std::string(operation) + ": command dropped: " + topic.error().description());
    return std::nullopt;
  }
  return std::move(topic).value();
}

// One QoS 0 publish without retain, through the gate.
static void publishThroughGate(const std::shared_ptr<KVXMqttHelper>& mqtt, const std::string& topic,
                               const std::vector<std::uint8_t>& payload) {
  // The action may run later, when the connection is up, so it owns copies of the topic and
  // payload. It holds the helper weakly so that a waiting publish does not keep it alive.
  mqtt->connectIfNeeded([weak = std::weak_ptr<KVXMqttHelper>(mqtt), topic, payload] {
    if (auto m = weak.lock()) m->publish(topic, payload, KVXMqttHelper::kPublishQos, false);
  });
}

void KVXDeviceControlHelper::publish(const std::string& topic, const std::vector<std::uint8_t>& payload) {
  publishThroughGate(mqtt, topic, payload);
}

void KVXDeviceControlHelper::sendLocalThenMqtt(const std::vector<std::uint8_t>& payload,
                                               const std::vector<std::string>& targets, const std::string& serviceName,
                                               const std::string& topic) {
  // The fallback belongs to the command's session, not to the session on
  // when the home network gives up.
  localNetwork->send(payload, targets, serviceName,
                     [weak = std::weak_ptr<KVXMqttHelper>(mqtt), session = session_ ? session_() : std::nullopt,
                      payload, topic](bool ok) {
                       if (ok) return;
                       // A command sent without a session mark skips this test, and its fallback
                       // goes out whatever the sign-in is by then.
                       if (session && session->ended()) {
                         return routerLog("MQTT fallback dropped: the command's user signed out");
                       }
                       if (auto m = weak.lock()) publishThroughGate(m, topic, payload);
                     });
}

void KVXDeviceControlHelper::sendDeviceCommand(const std::string& targetId, const KVXMsgBytes& message) {
  auto t = commandTopic({"dev", targetId, "cmd"});
  // The topic is tested first: a command that has none is not counted as a signed-out drop.
  if (!t || droppedSignedOut()) return;
  auto selected = cache_.selectedLocation();
  if (!selected || !selected->uuid) return publish(*t, message.payloadData);
  // The hubs announce their service under their own home: a cached target is
  // looked for under its home, any other under the selected one.
  auto target = cache_.deviceWithUuid(targetId);
  // A cached target that has no home id also falls back to the selected home.
  const std::string& home = target && target->locationID ? *target->locationID : *selected->uuid;
  sendLocalThenMqtt(message.payloadData, {targetId}, home, *t);
}

void KVXDeviceControlHelper::sendSimulatorCommand(const std::string& targetId, const std::vector<std::uint8_t>& bytes) {
  auto t = commandTopic({"dev", targetId, "cmd"});
  if (!t || droppedSignedOut()) return;
  publish(*t, bytes);
}

void KVXDeviceControlHelper::sendLocationCommand(const std::string& locationId,
                                                 std::optional<std::int64_t> groupAddress, const KVXMsgBytes* message,
                                                 const std::vector<std::uint8_t>& bytes, bool allowLocal) {
  // Group address 49200 gives the level "49200"; without an address the level is "49152", the
  // whole home.
  const std::string group = std::to_string(groupAddress.value_or(dizodi::detail::kWholeHomeGroupAddress));
  auto t = homeTopic("command router", dizodi::hub::HomeTopic::group, locationId, group);
  if (!t || droppedSignedOut()) return;
  // `bytes` is ignored whenever `message` is given, even if its frame is empty.
  const std::vector<std::uint8_t>& payload = message ? message->payloadData : bytes;
  if (!allowLocal) return publish(*t, payload);
  auto& cache = cache_;
  auto selected = cache.selectedLocation();
  if (!selected || !selected->uuid) return publish(*t, payload);
  auto target = KVXDataManager::findLocation(cache.locationList(), locationId);
  // The hubs are known only from the cached home, so an uncached one leaves nobody to address
  // locally.
  if (!target) return publish(*t, payload);
  std::vector<std::string> hubs;
  for (const auto& d : target->allDevicesInLocation()) {
    if (isHub(d)) hubs.push_back(d.uuid.value_or(""));
  }
  // The list may be empty; MQTT then still waits for the local network to report failure.
  sendLocalThenMqtt(payload, hubs, locationId, *t);
}

void KVXDeviceControlHelper::sendControlCommand(const dizodi::hub::HubTarget& target, const KVXMsgBytes& message) {
  sendDeviceTopicCommand(target, message);
}

void KVXDeviceControlHelper::sendSettingCommand(const dizodi::hub::HubTarget& target, const KVXMsgBytes& message) {
  sendDeviceTopicCommand(target, message);
}

void KVXDeviceControlHelper::sendControlCommand(const std::string& eid, const std::string& locationId,
                                                const KVXMsgBytes& message) {
  // Checked here because finding the target reads the cache, which must not be touched after
  // shutdown; the check inside `endpoint()` would come too late.
  if (shutDown_) return;
  sendDeviceTopicCommand(dizodi::hub::hubTargetOfElement(cache_, eid, locationId), message);
}

void KVXDeviceControlHelper::sendSettingCommand(const std::string& eid, const std::string& locationId,
                                                const KVXMsgBytes& message) {
  if (shutDown_) return;
  sendDeviceTopicCommand(dizodi::hub::hubTargetOfElement(cache_, eid, locationId), message);
}

// Control and setting commands share this path and the same topic form, so only the frame tells
// them apart.
void KVXDeviceControlHelper::sendDeviceTopicCommand(const dizodi::hub::HubTarget& target, const KVXMsgBytes& message) {
  auto t = homeTopic("command router", dizodi::hub::HomeTopic::device, target.locationId, target.topicEid);
  if (!t || droppedSignedOut()) return;
  sendLocalThenMqtt(message.payloadData, target.localTargets, target.locationId, *t);
}
