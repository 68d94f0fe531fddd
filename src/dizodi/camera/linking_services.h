#pragma once
// The service for the user's linkings with outside services.
// Its operations are added by the subsystem that owns them.
#include <utility>

#include "dizodi/core/service_context.h"

class KVXiLinkingServices {
 public:
  virtual ~KVXiLinkingServices() = default;
};

class KVXLinkingServices : public KVXiLinkingServices {
 public:
  explicit KVXLinkingServices(dizodi::ServiceContext context) : context_(std::move(context)) {}

 protected:
  dizodi::ServiceContext context_;
};
