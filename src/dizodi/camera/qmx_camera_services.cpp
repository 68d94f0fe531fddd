#include "dizodi/camera/qmx_camera_services.h"

void KVXQmxCameraServices::refreshTokenWith(const std::string&, KVXErrorCompletion completion) {
  if (completion) {
    completion(KVXError::custom("Refreshing the camera linking's token is not available in this build",
                                KVXErrorCode::unknow));
  }
}
