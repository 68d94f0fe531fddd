#pragma once
// The service for devices, their control, settings and logs, and adding devices.
// Its operations are added by the subsystem that owns them.
#include <utility>

#include "dizodi/core/service_context.h"

class KVXiDeviceServices {
 public:
  virtual ~KVXiDeviceServices() = default;
};

class KVXDeviceServices : public KVXiDeviceServices {
 public:
  explicit KVXDeviceServices(dizodi::ServiceContext context) : context_(std::move(context)) {}

 protected:
  dizodi::ServiceContext context_;
};
