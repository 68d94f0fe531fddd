#pragma once
// The partner camera-cloud service.
// Its other operations are added by the subsystem that owns them.
#include <optional>
#include <string>
#include <utility>

#include "dizodi/core/error.h"
#include "dizodi/core/service_context.h"
#include "dizodi/rest/token_refresher.h"

class KVXiQmxCameraServices {
 public:
  virtual ~KVXiQmxCameraServices() = default;
};

class KVXQmxCameraServices : public KVXiQmxCameraServices {
 public:
  explicit KVXQmxCameraServices(dizodi::ServiceContext context, std::optional<std::string> clientID = std::nullopt)
      : context_(std::move(context)), clientID_(std::move(clientID)) {}
  const std::optional<std::string>& clientID() const { return clientID_; }

  // Refreshes the token of the camera linking `linkingUuid` and stores the
  // refreshed data in the cached linking; completes once (no error: refreshed).
  // Not available in this build yet: completes with an error saying so.
  virtual void refreshTokenWith(const std::string& linkingUuid, KVXErrorCompletion completion);

  // How the partner camera list's authentication failure is repaired: by
  // refreshing the token of the cached camera linking (none without one). The
  // facade registers it for that route.
  std::optional<dizodi::rest::TokenRefresher> cameraListRefresher();

 protected:
  dizodi::ServiceContext context_;

 private:
  std::optional<std::string> clientID_;
};
