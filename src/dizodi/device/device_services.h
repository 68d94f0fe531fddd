#pragma once
// The service for devices, their control, settings and logs, and adding devices.
// Its operations are added by the subsystem that owns them.

class KVXiDeviceServices {
 public:
  virtual ~KVXiDeviceServices() = default;
};

class KVXDeviceServices : public KVXiDeviceServices {
 public:
  KVXDeviceServices() = default;
};
