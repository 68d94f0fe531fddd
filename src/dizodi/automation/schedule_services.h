#pragma once
// The service for schedules.
// Its operations are added by the subsystem that owns them.

class KVXiScheduleServices {
 public:
  virtual ~KVXiScheduleServices() = default;
};

class KVXScheduleServices : public KVXiScheduleServices {
 public:
  KVXScheduleServices() = default;
};
