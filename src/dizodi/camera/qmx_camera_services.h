#pragma once
// The partner camera-cloud service.
// Its operations are added by the subsystem that owns them.
#include <optional>
#include <string>

class KVXiQmxCameraServices {
 public:
  virtual ~KVXiQmxCameraServices() = default;
};

class KVXQmxCameraServices : public KVXiQmxCameraServices {
 public:
  explicit KVXQmxCameraServices(std::optional<std::string> clientID = std::nullopt) : clientID_(std::move(clientID)) {}
  const std::optional<std::string>& clientID() const { return clientID_; }

 private:
  std::optional<std::string> clientID_;
};
