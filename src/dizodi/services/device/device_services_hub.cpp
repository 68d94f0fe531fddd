// What the device service asks of hubs and waits for: a device's settings, a
// sensor's log of one day, and the status of a home's hubs.
#include <utility>

#include "dizodi/platform/internal/library_queue.h"
#include "dizodi/frames/internal/group_address.h"
#include "dizodi/records/home/location.h"
#include "dizodi/messages/device_log_response.h"
#include "dizodi/messages/device_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/hub_exchange.h"
#include "dizodi/hub/mqtt_helper.h"
#include "dizodi/hub/root_exchange.h"
#include "dizodi/services/device/device_requests.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/device/internal/command_target.h"
#include "dizodi/services/device/internal/hub_addressing.h"

namespace {

using dizodi::device::matchesDevice;
using dizodi::hub::HubExchange;
using dizodi::hub::HubRequest;
using dizodi::hub::HubStream;
using dizodi::hub::ReplyVerdict;

// Counted from the start of a settings query; unlike the log query, its caller has no say in the
// length.
constexpr double kSettingsSeconds = 5.0;
constexpr std::int64_t kDefaultLogSeconds = 6;

// An absent frame gives false. The settings and log rules rely on that: they test
// `!isReplyTo(...)` first and read `frame->tId` after the `||`, so the frame is known to be
// present by then. Swapping the two operands would dereference an empty optional.
bool isReplyTo(const std::optional<KVXIotMessage>& frame, KVXIotMessageSectionCmd section,
               dizodi::detail::SectionCmdExtra command) {
  return frame && frame->cmdSection == section && frame->cmdSectionExtra == command;
}

// The log attribute a product's sensor log is asked for.
KVXCommandType sensorLogAttribute(std::optional<KVXProductType> type) {
  // A device whose type is unknown is treated like a product without a case below. Both give NONE,
  // which goes on to the message's make(); nothing is refused here.
  if (!type) return KVXCommandType::NONE;
  switch (*type) {
    case KVXProductType::HubZumBoxTv:
    case KVXProductType::Zigbee_Temp_Hum_Sensor:
    case KVXProductType::BM_Temp_Hum_Sensor:
      return KVXCommandType::EVENT_TEMP_HUMID;
    case KVXProductType::BM_DoorSensor:
    case KVXProductType::Zigbee_DoorSensor:
      return KVXCommandType::EVENT_DOOR;
    case KVXProductType::BM_MotionLightSensor:
    case KVXProductType::Zigbee_MotionLightSensor:
      return KVXCommandType::EVENT_MOTION;
    case KVXProductType::Zigbee_SmokeSensor:
    case KVXProductType::Sarn_Smoke_Sensor:
      return KVXCommandType::EVENT_SMOKE;
    // The lock and the gate have no EVENT_ attribute in this table: their log is asked for by the
    // attribute that names their action.
    case KVXProductType::Zigbee_DoorLock:
      return KVXCommandType::LOCK_UNLOCK;
    case KVXProductType::Sarn_Motor_Gate:
      return KVXCommandType::OPEN_CLOSE;
    case KVXProductType::Sarn_Presensce_Sensor:
      return KVXCommandType::EVT_PRESENCE_SINGLE_ZONE;
    default:
      return KVXCommandType::NONE;
  }
}

// A sensor-log reply about `device`, read whatever its section.
std::optional<KVXDeviceLogResponse> logReplyOf(const dizodi::platform::MqttMessage& message, const KVXDevice& device) {
  // The ids to compare are inside the payload, so it has to be parsed before the device can be
  // matched. Nothing here checks the tId; a caller that wants the answer to its own request must
  // do that first.
  KVXDeviceLogResponse reply(message.payload);
  if (!matchesDevice(reply.deviceUUID, reply.deviceEID, device)) return std::nullopt;
  return reply;
}

// The entries of every page, the pages in the reply's order (highest first).
std::vector<KVXLog> logEntries(const KVXDeviceLogResponse& reply) {
  // Pages of 3 and 2 entries give 5, with the order inside a page kept. Nothing is sorted or
  // merged, and a reply without pages gives an empty list, not an error.
  std::vector<KVXLog> entries;
  for (const auto& part : reply.deviceLogParts) entries.insert(entries.end(), part.logs.begin(), part.logs.end());
  return entries;
}

// The hub among `hubs` an answer comes from: by uuid, else eid, else mac.
std::optional<KVXDevice> answeringHub(const std::vector<KVXDevice>& hubs, const KVXNetworkStatusMessage& answer) {
  // Three separate passes let a stronger id win over the order of the list. With hub A holding the
  // answer's eid and a later hub B holding its uuid, B is returned; one combined loop would stop
  // at A. The test of the answer's own id comes first because two absent ids would otherwise
  // compare equal and pick an unrelated hub.
  for (const auto& h : hubs) {
    if (answer.uuid && h.uuid == answer.uuid) return h;
  }
  for (const auto& h : hubs) {
    if (answer.eid && h.eid == answer.eid) return h;
  }
  for (const auto& h : hubs) {
    if (answer.mac && h.mac == answer.mac) return h;
  }
  return std::nullopt;
}

}  // namespace

// ---- settings ----

void KVXDeviceServices::getDeviceSettings(const std::string& deviceId,
                                          dizodi::Completion<std::vector<KVXDeviceSetting>> completion) {
  const auto serviceCall = life_.call();
  // The lambda outlives this call, so the id is copied and the completion moved into it. The cache
  // is held by reference and has to outlive the queued work.
  dizodi::detail::runOnQueue(
      *context_.queue, [&cache = context_.cache, context = context_, deviceId, completion = std::move(completion)] {
        auto fail = [&](KVXError error) {
          if (completion) completion(std::nullopt, std::move(error));
        };
        auto device = cache.deviceWithUuid(deviceId);
        if (!device) {
          return fail(
              KVXError::custom("The device with the ID you just provided could not be found.", KVXErrorCode::unknow));
        }
        // The request travels on the root device's topic while the message itself names the
        // device, so both are needed. A device without a root is reported at once and does not
        // wait for the time-out.
        auto root = dizodi::hub::rootDevice(cache, *device);
        if (!root) return fail(KVXError::custom("Cannot find root device", KVXErrorCode::bindGroupForDeviceFailed));
        auto message = KVXGetDeviceSettingMessage::make(*device);
        if (!message.ok()) return fail(message.error());

        // Shared by the reply rule, which fills it, and the final handler, which reads it. Both
        // run after this block has returned, so a local vector would be gone.
        auto settings = std::make_shared<std::vector<KVXDeviceSetting>>();
        // The answer carries the request's tId: the answer to another request
        // (another query of the same device, or one that already ended) is not
        // this one's.
        auto request = HubRequest::forCommand(
            message.value(), dizodi::hub::deviceTopicLevels(cache, *root),
            [&cache, device = *device, settings, tId = message->tId](const dizodi::platform::MqttMessage& m,
                                                                     const std::optional<KVXIotMessage>& frame) {
              // Messages that belong to something else are skipped, not treated as failures, so
              // the exchange goes on waiting for its own answer.
              if (!isReplyTo(frame, KVXIotMessageSectionCmd::Setting,
                             KVXIotMessageSettingSectionCmdExtra::SETTING_DEVICE_ATTR) ||
                  frame->tId != tId) {
                return ReplyVerdict::skip();
              }
              // Parsed in full only once section, command and tId fit. The device is then compared
              // as well, because the settings must belong to the device that was asked about.
              KVXDeviceSettingResponse reply(m.payload, &cache);
              if (!matchesDevice(reply.deviceUUID, reply.deviceEID, device)) return ReplyVerdict::skip();
              *settings = std::move(reply.settings);
              // One matching answer is enough: finishing ends the exchange, and the handler from
              // answerOrError then reads `settings`, which therefore has to be filled before this
              // verdict.
              return ReplyVerdict::finish();
            });
        request.timeoutSeconds = kSettingsSeconds;
        HubExchange::start(context, std::move(request), dizodi::device::answerOrError(settings, completion));
      });
}

// ---- sensor log ----

void KVXDeviceServices::getSensorLogOf(const std::string& deviceUUID, dizodi::SystemTime dayToGetLog,
                                       std::optional<std::int64_t> timeOut,
                                       dizodi::Completion<std::vector<KVXLog>> completion) {
  const auto serviceCall = life_.call();
  dizodi::detail::runOnQueue(*context_.queue, [&cache = context_.cache, context = context_, deviceUUID, dayToGetLog,
                                               timeOut, completion = std::move(completion)] {
    auto fail = [&](KVXError error) {
      if (completion) completion(std::nullopt, std::move(error));
    };
    auto device = cache.deviceWithUuid(deviceUUID);
    if (!device) return fail(KVXError::custom("Device not found", KVXErrorCode::deviceNotFoundOrDeleted));
    auto message = KVXGetDeviceLogMessage::make(*device, sensorLogAttribute(device->productType()), dayToGetLog);
    if (!message.ok()) return fail(message.error());

    // Carries the entries from the reply rule to the final handler. The topic below is built from
    // the device's own home and the eid that commandEid picks, not from the root device as for
    // settings.
    auto entries = std::make_shared<std::vector<KVXLog>>();
    // The answer carries the request's tId: the answer to another request
    // (of another day, or one that already ended) is not this one's.
    auto request = HubRequest::forCommand(
        message.value(),
        dizodi::hub::elementTopicLevels(cache, device->locationID, dizodi::device::commandEid(cache, *device)),
        [device = *device, entries, tId = message->tId](const dizodi::platform::MqttMessage& m,
                                                        const std::optional<KVXIotMessage>& frame) {
          if (!isReplyTo(frame, KVXIotMessageSectionCmd::State, KVXIotMessageStateSectionCmdExtra::STATE_SENSORLOG) ||
              frame->tId != tId) {
            return ReplyVerdict::skip();
          }
          // A log that names another device leaves the wait open, even when its tId fits.
          auto reply = logReplyOf(m, device);
          if (!reply) return ReplyVerdict::skip();
          *entries = logEntries(*reply);
          return ReplyVerdict::finish();
        });
    // A caller's 10 gives 10.0 seconds; an absent value, 0 or -3 gives the default 6.0. The
    // presence test must stay ahead of the dereference.
    request.timeoutSeconds = static_cast<double>(timeOut && *timeOut >= 1 ? *timeOut : kDefaultLogSeconds);
    HubExchange::start(context, std::move(request), dizodi::device::answerOrError(entries, completion));
  });
}

// Listens without sending a request and takes the first log that matches the device, whoever asked
// for it. No time-out is set, so while no such log arrives the handler is not called, and it gets
// no error either.
void KVXDeviceServices::subscribeDeviceLog(const KVXDevice& device, dizodi::device::Observer observer,
                                           dizodi::Completion<std::vector<KVXLog>> handler) {
  dizodi::detail::runOnQueue(*context_.queue, [mqtt = context_.hub.mqtt, observer = observerOr(observer), device,
                                               handler = std::move(handler)] {
    // The callback is handed to the helper's own observable. A strong pointer to the helper in it
    // would let the helper keep itself alive, and a strong pointer to the observer would extend
    // the observer's life; hence both are weak.
    std::weak_ptr<KVXMqttHelper> weakMqtt = mqtt;
    std::weak_ptr<const void> weakObserver = observer;
    mqtt->allNotifyTopicDidReceiveMessage.addObserver(
        observer, {KVXObservableOptions::new_},
        [weakMqtt, weakObserver, device, handler](const std::optional<dizodi::platform::MqttMessage>& m,
                                                  KVXObservableOptions) {
          // An empty value or a message about another device returns before the removal below, so
          // the subscription stays in place for the next message.
          if (!m) return;
          auto reply = logReplyOf(*m, device);
          if (!reply) return;
          if (handler) handler(logEntries(*reply), std::nullopt);
          // Both must still exist for there to be something to unregister. This comes after the
          // handler, so the observer is still registered while the handler runs.
          auto mqtt = weakMqtt.lock();
          auto owner = weakObserver.lock();
          if (mqtt && owner) mqtt->allNotifyTopicDidReceiveMessage.removeObserver(owner);
        });
  });
}

// ---- hub status ----

void KVXDeviceServices::getHubsStatus(const std::vector<KVXDevice>& hubs, dizodi::device::Observer observer,
                                      std::int64_t timeout, dizodi::Completion<KVXNetworkStatusMessage> completion) {
  const auto serviceCall = life_.call();
  // Made before the work is queued and shared by the reply rule, the address callback and the end
  // handler. It is how they agree on whether answers are still wanted.
  auto state = std::make_shared<dizodi::device::StatusCollection>(observer);
  dizodi::detail::runOnQueue(*context_.queue, [&cache = context_.cache, &router = context_.router, context = context_,
                                               hubs, timeout, state, completion = std::move(completion)] {
    // The address request that follows the hub's answer belongs to the user
    // who asked.
    const auto session = router.sessionMark();
    auto message = KVXGetMeshNextAddressMessage::make();
    if (!message.ok()) {
      if (completion) completion(std::nullopt, message.error());
      return;
    }
    // The request goes to the group topic of the first hub's home. With an empty list no home is
    // passed, and since no answer can match an empty list, the caller hears only how the exchange
    // ended.
    const auto home = hubs.empty() ? std::nullopt : hubs.front().locationID;
    const auto tId = message->tId;
    auto request = HubRequest::forCommand(
        message.value(),
        dizodi::hub::homeTopicLevels(cache, dizodi::hub::HomeTopic::group, home,
                                     std::to_string(dizodi::detail::kWholeHomeGroupAddress)),
        [&cache, hubs, state, tId](const dizodi::platform::MqttMessage& m, const std::optional<KVXIotMessage>& frame) {
          // Here the tId is compared before isReplyTo is called, so the frame needs its own
          // presence test first. The listening test drops answers that come after the collection
          // has ended.
          if (!state->listening() || !frame || frame->tId != tId ||
              !isReplyTo(frame, KVXIotMessageSectionCmd::Mesh, KVXIotMessageMeshSectionCmdExtra::MESH_AVAILABLE_INFO)) {
            return ReplyVerdict::skip();
          }
          const KVXNetworkStatusMessage answer(m.payload, &cache);
          // Delivering hands the message to onReply and does not finish the exchange, because
          // several hubs may answer one request. The completion can thus be called more than once:
          // for the answers, and again at the end.
          return answeringHub(hubs, answer) ? ReplyVerdict::deliver() : ReplyVerdict::skip();
        });
    request.onReply = [&cache, &router, hubs, state, session, completion](const dizodi::platform::MqttMessage& m,
                                                                          const std::optional<KVXIotMessage>&) {
      // The rule returns just a verdict, so the payload is parsed and the hub looked up again
      // here.
      KVXNetworkStatusMessage answer(m.payload, &cache);
      auto hub = answeringHub(hubs, answer);
      if (!hub || !completion) return;
      // Other hubs are reported at once; a Wi-Fi+BLE hub has to wait for the address request
      // below.
      if (!dizodi::device::isWifiBleProduct(hub->productID)) return completion(std::move(answer), std::nullopt);
      // A Wi-Fi+BLE hub reports its home's next free mesh address.
      auto home = KVXDataManager::findLocation(cache.locationList(), hub->locationID.value_or(""));
      if (!home) home = cache.selectedLocation();
      if (!home) return;
      home->getNextMeshAddress(
          router,
          [state, answer, completion](std::optional<std::int64_t> next, std::optional<KVXError> error) mutable {
            // The exchange may end while the address request is under way; a result that arrives
            // after that is dropped, so it cannot follow the closing call.
            if (!state->listening()) return;
            // A lost login is the one error passed to the caller from here. With another error and
            // no address, the callback returns silently and the exchange goes on.
            if (error && error->kind() == KVXError::Kind::unAuthenticated) {
              return completion(std::nullopt, std::move(error));
            }
            if (!next) return;
            answer.nextAddress = next;
            completion(std::move(answer), std::nullopt);
          },
          dizodi::detail::RequestCall([state] { return !state->listening(); }, session));
    };
    request.timeoutKey = KVAddDeviceStatus::HUB_STATUS;
    request.timeoutSeconds = static_cast<double>(timeout);
    HubExchange::start(context, std::move(request), [state, completion](dizodi::detail::Result<void> result) {
      // Marked as ended before the completion runs, so address results still on their way are
      // ignored. The closing call has no status, and its error is whatever the exchange ended
      // with.
      state->ended = true;
      if (completion) completion(std::nullopt, dizodi::detail::errorOf(std::move(result)));
    });
  });
}
