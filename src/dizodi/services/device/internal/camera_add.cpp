/*
 * Supplies the steps on either side of a camera add: gathering the destination from the cache and
 * the MQTT helper, and reducing the add-devices answer to one optional error. Nothing is kept
 * between calls, so the place is only as current as the moment it is read.
 */
#include "dizodi/services/device/internal/camera_add.h"

#include <utility>

#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/mqtt_helper.h"

namespace dizodi::detail {

CameraDevicePlace cameraDevicePlace(const ServiceContext& context) {
  CameraDevicePlace place;
  if (auto home = context.cache.selectedLocation()) place.locationID = home->uuid;
  if (auto partner = context.cache.partnerInfo()) place.partnerID = partner->partnerID.value_or(std::string());
  // The MQTT helper may be absent; the endpoint then stays empty.
  if (context.hub.mqtt) place.endpoint = context.hub.mqtt->mqttEndpoint().value_or(std::string());
  return place;
}

KVXError cameraAddFailed() {
  return KVXError::custom("An error occurred, please try again later", KVXErrorCode::addDeviceFailed);
}

dizodi::Completion<std::vector<KVXDevice>> cameraAddAnswer(std::function<void()> answered,
                                                           std::function<void()> succeeded,
                                                           dizodi::ErrorCompletion completion) {
  return [answered = std::move(answered), succeeded = std::move(succeeded), completion = std::move(completion)](
             std::optional<std::vector<KVXDevice>> devices, std::optional<KVXError> error) {
    // Runs on failure too, so it suits work that must follow any answer; `succeeded` needs a
    // non-empty list.
    if (answered) answered();
    std::optional<KVXError> outcome;
    if (error) {
      // Keeps the text of the error but replaces its code.
      outcome = KVXError::custom(error->description(), KVXErrorCode::addDeviceFailed);
    } else if (!devices || devices->empty()) {
      outcome = cameraAddFailed();
    } else if (succeeded) {
      succeeded();
    }
    if (completion) completion(std::move(outcome));
  };
}

}  // namespace dizodi::detail
