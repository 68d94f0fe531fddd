// The device service's IP-camera operations: the device-information query
// over the camera's HTTP interface, the stream address and adding a camera as
// a device of the selected home.
#include <utility>

#include "dizodi/core/internal/service_gone.h"
#include "dizodi/platform/log.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/records/home/group.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/cache/session_scope.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/device/internal/camera_add.h"
#include "dizodi/services/device/internal/camera_http.h"

void KVXDeviceServices::getCameraInfoWithType(KVXCameraManufacturer, const std::string& ip, const std::string& httpPort,
                                              const std::string& username, const std::string& password,
                                              dizodi::Completion<std::shared_ptr<KVXCameraInfo>> completion) {
  const auto serviceCall = life_.call();
  // The query belongs to the session it began in and to its service, like
  // every call: a sign-out ends it at once with "You are not logged in", the
  // service's release with its own error, and the camera's later answer is
  // dropped.
  const dizodi::detail::SessionHeldCompletion<std::shared_ptr<KVXCameraInfo>> held(
      dizodi::detail::SessionScope(context_), context_.queue,
      dizodi::detail::heldByService(life_.mark(), context_.queue, std::move(completion)));
  auto done = [held](dizodi::detail::Result<std::shared_ptr<KVXCameraInfo>> answer) {
    if (auto completion = held.take()) dizodi::detail::completing(std::move(*completion))(std::move(answer));
  };
  auto request = dizodi::detail::cameraInfoRequest(ip, httpPort, username, password);
  if (!request) {
    // Refused before anything is sent; reported on the queue like any answer.
    dizodi::logLine("DIZodi: the camera address is not a plain host and port; nothing was sent.");
    context_.queue->post([done = std::move(done)] { done(dizodi::detail::cameraConnectionError()); });
    return;
  }
  dizodi::platform::httpClient()->send(std::move(*request),
                                       [done = std::move(done)](dizodi::platform::HttpResult result) {
                                         done(dizodi::detail::cameraInfoAnswer(result));
                                       });
}

std::optional<std::string> KVXDeviceServices::getCameraStreamUrlOf(KVXCameraManufacturer manufacturer,
                                                                   const std::string& with, std::int64_t port,
                                                                   const std::string& username,
                                                                   const std::string& password) {
  return dizodi::detail::cameraStreamUrl(manufacturer, with, port, username, password);
}

void KVXDeviceServices::addCameraWith(std::shared_ptr<KVXCameraInfo> deviceInfo,
                                      std::function<void(std::int64_t)> didUpdateProgessing,
                                      dizodi::ErrorCompletion completion) {
  const auto serviceCall = life_.call();
  auto progress = [didUpdateProgessing](std::int64_t percent) {
    if (didUpdateProgessing) didUpdateProgessing(percent);
  };
  progress(10);
  auto model = deviceInfo ? dizodi::detail::catalogueModel(context_.cache.productList(), KVXProductType::IpCamera)
                          : std::nullopt;
  if (!model) {
    // No catalogue model of the camera (products not fetched yet): no record
    // can be built.
    if (completion) completion(dizodi::detail::cameraAddFailed());
    return;
  }
  KVXDevice device = dizodi::detail::cameraDeviceRecord(*model, dizodi::detail::cameraDevicePlace(context_));
  device.label = deviceInfo->deviceLabel;
  device.desc = std::string();
  if (deviceInfo->macAddress) device.mac = dizodi::detail::asciiLowercased(*deviceInfo->macAddress);
  if (deviceInfo->group) device.groupID = deviceInfo->group->uuid;
  device.extraInfo->seriesNo = deviceInfo->serialNumber;
  device.extraInfo->ipCamInf = deviceInfo;
  addDevices({std::move(device)}, dizodi::detail::cameraAddAnswer([progress] { progress(50); },
                                                                  [progress] { progress(70); }, std::move(completion)));
}
