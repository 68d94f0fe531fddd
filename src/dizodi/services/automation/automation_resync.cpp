// The hub resync after an automation changed: one sync frame holding the
// automation id to the hub of the automation's trigger device, and the wait
// for that hub's answer through the hub exchange kit.
#include <optional>
#include <string>
#include <utility>

#include "dizodi/platform/log.h"
#include "dizodi/records/home/location.h"
#include "dizodi/messages/join_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/hub_exchange.h"
#include "dizodi/services/automation/automation_services.h"

namespace {

constexpr double kResyncSeconds = 3.0;

// The trigger device: the first device of the selected home with that uuid.
std::optional<KVXDevice> triggerDevice(const KVXDataManager& cache, const std::string& deviceId) {
  auto home = cache.selectedLocation();
  if (!home) return std::nullopt;
  for (const auto& device : home->allDevicesInLocation()) {
    if (device.uuid && *device.uuid == deviceId) return device;
  }
  return std::nullopt;
}

// The hub's answer to the sync frame: its transaction id, section Device and
// command DEVICE_SYNC_DEV_JOINED, whatever its kind (a receipt or an error
// report ends the wait too).
dizodi::hub::ReplyRule syncAnswer(dizodi::detail::TransactionId tId) {
  return [tId](const dizodi::platform::MqttMessage&, const std::optional<KVXIotMessage>& frame) {
    const bool answer = frame && frame->tId == tId && frame->cmdSection == KVXIotMessageSectionCmd::Device &&
                        frame->cmdSectionExtra ==
                            dizodi::detail::SectionCmdExtra(KVXIotMessageDeviceSectionCmdExtra::DEVICE_SYNC_DEV_JOINED);
    return answer ? dizodi::hub::ReplyVerdict::finish() : dizodi::hub::ReplyVerdict::skip();
  };
}

}  // namespace

void KVXAutomationServices::syncAutomationToHub(const std::string& deviceId, const std::string& automationId,
                                                std::function<void()> completion) {
  auto done = [completion = std::move(completion)](dizodi::detail::Result<void>) {
    if (completion) completion();
  };
  const auto device = triggerDevice(context_.cache, deviceId);
  if (!device) return done({});
  auto message = KVXSyncMessage::make({automationId});
  if (!message.ok()) {
    dizodi::logLine("DIZodi: the automation resync was not sent: " + message.error().description());
    return done({});
  }
  auto request = dizodi::hub::HubRequest::forCommand(
      message.value(), {"dev", device->rootUuid.value_or(device->uuid.value_or(std::string())), "cmd"},
      syncAnswer(message->tId));
  request.streams = {dizodi::hub::HubStream::notify};
  request.timeoutSeconds = kResyncSeconds;
  // Silence from the hub, or a topic that cannot be built, is no error.
  dizodi::hub::HubExchange::start(context_, std::move(request), std::move(done));
}
