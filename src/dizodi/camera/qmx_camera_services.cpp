/*
 * Offers the refresher for the camera list's authentication failure, built from the cached camera
 * linking; the refresh it leads to completes with an error.
 */
#include "dizodi/camera/qmx_camera_services.h"

#include "dizodi/cache/data_manager.h"

void KVXQmxCameraServices::refreshTokenWith(const std::string&, KVXErrorCompletion completion) {
  if (completion) {
    completion(KVXError::custom("Refreshing the camera linking's token is not available in this build",
                                KVXErrorCode::unknow));
  }
}

std::optional<dizodi::rest::TokenRefresher> KVXQmxCameraServices::cameraListRefresher() {
  auto uuid = context_.cache.cameraLinkingUuid();
  if (!uuid) return std::nullopt;
  // The refresher holds `this`, so the service must outlive it. The uuid is copied, so a refresh
  // acts on the linking cached when the refresher was made; uuid "a1" gives the key "linking:a1".
  return dizodi::rest::TokenRefresher{"linking:" + *uuid, [this, uuid = *uuid](KVXErrorCompletion done) {
                                        refreshTokenWith(uuid, std::move(done));
                                      }};
}
