#pragma once
// The service for smarts with their commands and triggers.
// Its operations are added by the subsystem that owns them.
#include <utility>

#include "dizodi/core/service_context.h"

class KVXiSmartServices {
 public:
  virtual ~KVXiSmartServices() = default;
};

class KVXSmartServices : public KVXiSmartServices {
 public:
  explicit KVXSmartServices(dizodi::ServiceContext context) : context_(std::move(context)) {}

 protected:
  dizodi::ServiceContext context_;
};
