#pragma once
// The service for schedules.
// Its operations are added by the subsystem that owns them.
#include <utility>

#include "dizodi/core/service_context.h"

class KVXiScheduleServices {
 public:
  virtual ~KVXiScheduleServices() = default;
};

class KVXScheduleServices : public KVXiScheduleServices {
 public:
  explicit KVXScheduleServices(dizodi::ServiceContext context) : context_(std::move(context)) {}

 protected:
  dizodi::ServiceContext context_;
};
