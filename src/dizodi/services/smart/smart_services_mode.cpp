// Trigger mode and activation: frames to the hub of a smart's location, on
// its command topic for group address 49152. Nothing here touches the cloud
// or the cache.
#include <utility>

#include "dizodi/platform/log.h"
#include "dizodi/frames/device_info_messages.h"
#include "dizodi/records/home/location.h"
#include "dizodi/messages/smart_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/device_control_helper.h"
#include "dizodi/services/smart/internal/smart_exchange.h"
#include "dizodi/services/smart/internal/smart_service_helpers.h"
#include "dizodi/services/smart/smart_requests.h"
#include "dizodi/services/smart/smart_services.h"

namespace requests = dizodi::smart;

namespace {

// Used by the two trigger mode calls, which look the smart up by uuid in the cache; activation
// takes the whole record from its caller and so never reports this.
KVXError smartNotCached(const std::string& smartId) {
  return KVXError::custom("Cannot find smart with uuid: " + smartId, KVXErrorCode::unknow);
}

KVXError noLocation() { return KVXError::custom("Cannot find locationId", KVXErrorCode::bindSmartCmdFailed); }

// The smart's location, else the selected one.
std::optional<std::string> locationOf(const KVXSmart& smart, const KVXDataManager& cache) {
  // A smart that names its own location keeps it even while another one is selected.
  if (smart.locID) return smart.locID;
  auto selected = cache.selectedLocation();
  // The result is empty both when nothing is selected and when the selected location has no uuid,
  // so callers need just one check.
  return selected ? selected->uuid : std::nullopt;
}

}  // namespace

// Smart, location and frame are checked in that order, and the first failure ends the call before
// anything is sent. An uncached smart gives an empty result, while a missing location or a frame
// that cannot be built gives false; each comes with an error.
void KVXSmartServices::setSmartTriggerMode(const std::string& smartId, bool isEnable,
                                           std::optional<std::int64_t> disableMinutes,
                                           dizodi::Completion<bool> completion) {
  const auto serviceCall = life_.call();
  // Holds `completion` by reference, so it may run only before `completion` is moved into the
  // exchange handler below.
  auto report = [&](std::optional<bool> result, KVXError error) {
    if (completion) completion(result, std::move(error));
  };
  auto smart = requests::cachedSmart(context_.cache, smartId);
  if (!smart) return report(std::nullopt, smartNotCached(smartId));
  auto location = locationOf(*smart, context_.cache);
  if (!location) return report(false, noLocation());
  auto frame = requests::loggedFrame(KVXSetSmartTriggerModeMessage::make(*smart, isEnable, disableMinutes), "smart");
  if (!frame.ok()) return report(false, requests::unbuildableFrameError());
  requests::exchange(
      context_, frame.value(), {requests::locationCommandLevels(context_.cache, location)},
      [completion = std::move(completion)](std::optional<requests::SmartAnswer> answer, std::optional<KVXError> error) {
        // The result here is never empty: no answer and an answer without success both become
        // false, and any error is passed on beside it.
        if (completion) completion(answer && answer->success, std::move(error));
      });
}

void KVXSmartServices::getSmartTriggerMode(const std::string& smartId, dizodi::SmartTriggerModeCompletion completion) {
  const auto serviceCall = life_.call();
  auto fail = [&](KVXError error) {
    if (completion) completion(std::nullopt, std::move(error));
  };
  auto smart = requests::cachedSmart(context_.cache, smartId);
  if (!smart) return fail(smartNotCached(smartId));
  auto location = locationOf(*smart, context_.cache);
  if (!location) return fail(noLocation());
  auto frame = requests::loggedFrame(KVXGetSmartTriggerModeMessage::make(*smart), "smart");
  if (!frame.ok()) return fail(requests::unbuildableFrameError());
  // The answer is the first of any kind that holds the whole mode block.
  requests::SmartExchange how{requests::locationCommandLevels(context_.cache, location)};
  // The payload is parsed here only to test for `cfm`; the handler below parses it again, because
  // the answer carries the raw payload.
  how.accepts = [](const std::vector<std::uint8_t>& payload) {
    return KVXSmartTriggerModeMessage(payload).cfm.has_value();
  };
  requests::exchange(
      context_, frame.value(), std::move(how),
      [completion = std::move(completion)](std::optional<requests::SmartAnswer> answer, std::optional<KVXError> error) {
        if (!completion) return;
        // This return has to stay ahead of the next line, which dereferences `answer` unchecked
        // and relies on an answer being there whenever there is no error.
        if (error) return completion(std::nullopt, std::move(error));
        KVXSmartTriggerModeMessage reply(answer->payload);
        completion(KVXSmartTriggerMode{reply.isEnable, reply.disableMinutes}, std::nullopt);
      });
}

// Success means the command was handed to the hub control, not that the smart ran. The location is
// checked before the sign-in, so a signed-out user with no selected location gets the location
// error.
void KVXSmartServices::activeSmart(const KVXSmart& smart, dizodi::SmartActivationCompletion completion) {
  const auto serviceCall = life_.call();
  auto report = [&](std::optional<KVXError> error) {
    if (!completion) return;
    if (error) return completion(std::nullopt, std::move(error));
    completion(std::monostate{}, std::nullopt);
  };
  // The selected location only: a smart naming another home (another
  // user's, say) is not run there.
  const auto selected = context_.cache.selectedLocation();
  const auto location = selected ? selected->uuid : std::nullopt;
  if (!location) return report(noLocation());
  auto control = context_.hub.control;
  // A missing control and a signed-out one end alike, as unauthenticated, before a frame is built.
  if (!control || !control->signedIn()) return report(KVXError::unAuthenticated());
  auto frame = requests::loggedFrame(KVXActiveSmartMessage::make(smart), "smart");
  if (!frame.ok()) return report(requests::unbuildableFrameError());
  // Over MQTT only; the hub does not answer.
  control->sendLocationCommand(*location, std::nullopt, &frame.value(), {}, false);
  // With no reply to wait for, the completion runs before this method returns, as it does on the
  // failures above.
  report(std::nullopt);
}
