#pragma once
// The service for keeping the cache in step with the cloud's change events.
// Its operations are added by the subsystem that owns them.
#include <utility>

#include "dizodi/core/service_context.h"

class KVXiSyncServices {
 public:
  virtual ~KVXiSyncServices() = default;
};

class KVXSyncServices : public KVXiSyncServices {
 public:
  explicit KVXSyncServices(dizodi::ServiceContext context) : context_(std::move(context)) {}

 protected:
  dizodi::ServiceContext context_;
};
