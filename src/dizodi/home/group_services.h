#pragma once
// The service for rooms, virtual groups and group members.
// Its operations are added by the subsystem that owns them.
#include <utility>

#include "dizodi/core/service_context.h"

class KVXiGroupServices {
 public:
  virtual ~KVXiGroupServices() = default;
};

class KVXGroupServices : public KVXiGroupServices {
 public:
  explicit KVXGroupServices(dizodi::ServiceContext context) : context_(std::move(context)) {}

 protected:
  dizodi::ServiceContext context_;
};
