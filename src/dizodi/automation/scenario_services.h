#pragma once
// The service for scenarios.
// Its operations are added by the subsystem that owns them.
#include <utility>

#include "dizodi/core/service_context.h"

class KVXiScenarioServices {
 public:
  virtual ~KVXiScenarioServices() = default;
};

class KVXScenarioServices : public KVXiScenarioServices {
 public:
  explicit KVXScenarioServices(dizodi::ServiceContext context) : context_(std::move(context)) {}

 protected:
  dizodi::ServiceContext context_;
};
