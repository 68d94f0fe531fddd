#pragma once
// The service for automations.
// Its operations are added by the subsystem that owns them.
#include <utility>

#include "dizodi/core/service_context.h"

class KVXiAutomationServices {
 public:
  virtual ~KVXiAutomationServices() = default;
};

class KVXAutomationServices : public KVXiAutomationServices {
 public:
  explicit KVXAutomationServices(dizodi::ServiceContext context) : context_(std::move(context)) {}

 protected:
  dizodi::ServiceContext context_;
};
