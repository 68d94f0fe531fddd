/*
 * Sends one smart command frame to a hub and waits for the reply that belongs to it. The rule
 * given to HubExchange judges incoming messages and writes the match into a shared SmartAnswer,
 * which the result closure then passes to the completion. The remaining functions find a device's
 * hub and build topic levels.
 */
#include "dizodi/services/smart/internal/smart_exchange.h"

#include <utility>

#include "dizodi/hub/hub_target.h"
#include "dizodi/hub/mqtt_helper.h"

namespace dizodi::smart {

namespace {
constexpr std::size_t kSectionCommandByte = 2;
constexpr int kLocationGroupAddress = 49152;
}  // namespace

void exchange(const dizodi::ServiceContext& context, const KVXMsgBytes& frame, SmartExchange how,
              dizodi::Completion<SmartAnswer> completion) {
  // A payload of two bytes or fewer has no command byte and yields 0, which the reply must then
  // carry too.
  const std::uint8_t command =
      frame.payloadData.size() > kSectionCommandByte ? frame.payloadData[kSectionCommandByte] : 0;
  auto answer = std::make_shared<SmartAnswer>();
  auto rule = [tId = frame.tId, command, accepts = std::move(how.accepts), answer](
                  const dizodi::platform::MqttMessage& message, const std::optional<KVXIotMessage>& reply) {
    using dizodi::hub::ReplyVerdict;
    // The size test must precede the index. An acknowledgement of receipt is skipped although it
    // matches, so the wait goes on for the actual outcome.
    if (!reply || reply->tId != tId || reply->cmdSection != KVXIotMessageSectionCmd::Smart ||
        message.payload.size() <= kSectionCommandByte || message.payload[kSectionCommandByte] != command ||
        reply->cmdType == KVXIotMessageCmdType::CONFIRM_SET_ACK_RECEIVED) {
      return ReplyVerdict::skip();
    }
    if (accepts && !accepts(message.payload)) return ReplyVerdict::skip();
    // Any other type that gets this far also finishes the exchange: a refusal arrives as an answer
    // with success false, not as an error.
    answer->success = reply->cmdType == KVXIotMessageCmdType::NOTIFY_SUCESSS;
    answer->payload = message.payload;
    return ReplyVerdict::finish();
  };
  auto request = dizodi::hub::HubRequest::forCommand(frame, std::move(how.topicLevels), std::move(rule));
  request.streams = {how.stream};
  request.timeoutSeconds = 5.0;
  request.timeoutError = KVXError::custom("Timeout for request status", how.timeoutCode);
  dizodi::hub::HubExchange::start(context, std::move(request),
                                  [answer, completion = std::move(completion)](dizodi::detail::Result<void> result) {
                                    // Failures of the exchange itself, such as five seconds
                                    // without a match, end here.
                                    if (!result.ok()) {
                                      return dizodi::detail::complete(completion, std::move(result).error());
                                    }
                                    dizodi::detail::complete(completion, std::move(*answer));
                                  });
}

std::optional<KVXDevice> hubOf(const dizodi::detail::RecordLookup& devices,
                               const std::optional<std::string>& deviceId) {
  if (!deviceId) return std::nullopt;
  auto device = devices.deviceWithUuid(deviceId);
  // A device without a rootUuid is returned itself, and an unknown one gives nothing. Otherwise
  // the lookup goes one level up.
  if (!device || !device->rootUuid) return device;
  return devices.deviceWithUuid(device->rootUuid);
}

dizodi::detail::Result<std::vector<std::string>> hubCommandLevels(const KVXDataManager& cache,
                                                                  const std::optional<std::string>& locationId,
                                                                  const std::optional<std::int64_t>& eid) {
  // An eid of 12 becomes "12"; a missing one is passed on as empty text.
  return dizodi::hub::homeTopicLevels(cache, dizodi::hub::HomeTopic::device, locationId,
                                      eid ? std::to_string(*eid) : std::string());
}

dizodi::detail::Result<std::vector<std::string>> locationCommandLevels(const KVXDataManager& cache,
                                                                       const std::optional<std::string>& locationId) {
  return dizodi::hub::homeTopicLevels(cache, dizodi::hub::HomeTopic::group, locationId,
                                      std::to_string(kLocationGroupAddress));
}

}  // namespace dizodi::smart
