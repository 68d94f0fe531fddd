#pragma once
// The partner camera-cloud service.
// Its other operations are added by the subsystem that owns them.
#include <optional>
#include <string>

#include "dizodi/core/error.h"

class KVXiQmxCameraServices {
 public:
  virtual ~KVXiQmxCameraServices() = default;
};

class KVXQmxCameraServices : public KVXiQmxCameraServices {
 public:
  explicit KVXQmxCameraServices(std::optional<std::string> clientID = std::nullopt) : clientID_(std::move(clientID)) {}
  const std::optional<std::string>& clientID() const { return clientID_; }

  // Refreshes the token of the camera linking `linkingUuid` and stores the
  // refreshed data in the cached linking; completes once (no error: refreshed).
  // Not available in this build yet: completes with an error saying so.
  virtual void refreshTokenWith(const std::string& linkingUuid, KVXErrorCompletion completion);

 private:
  std::optional<std::string> clientID_;
};
