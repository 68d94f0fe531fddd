#pragma once
// What the two camera adds (a local IP camera, a partner-cloud camera) share
// around the device record: where the device goes and how the add-devices
// answer is judged.
#include <functional>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/core/service_context.h"
#include "dizodi/records/device/device.h"
#include "dizodi/services/device/internal/camera_device_record.h"

namespace dizodi::detail {

// The selected home, the cached partner id and the MQTT endpoint, now.
CameraDevicePlace cameraDevicePlace(const ServiceContext& context);

// The error of an add whose catalogue model is not cached, or whose answer
// holds no device: "An error occurred, please try again later", addDeviceFailed.
KVXError cameraAddFailed();

// The add-devices answer as the camera adds report it: `answered` runs first,
// then an error becomes (its description, addDeviceFailed), an empty or
// absent list cameraAddFailed(), and a list runs `succeeded` and completes
// with no error.
dizodi::Completion<std::vector<KVXDevice>> cameraAddAnswer(std::function<void()> answered,
                                                           std::function<void()> succeeded,
                                                           dizodi::ErrorCompletion completion);

}  // namespace dizodi::detail
