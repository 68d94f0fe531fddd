#pragma once
// The service for smarts with their commands and triggers.
// Its operations are added by the subsystem that owns them.
#include <string>
#include <utility>

#include "dizodi/core/error.h"
#include "dizodi/core/service_context.h"
#include "dizodi/smart/smart.h"

using KVXSmartTriggerCompletion = KVXCompletion<KVXSmartTrigger>;

class KVXiSmartServices {
 public:
  virtual ~KVXiSmartServices() = default;

  // Creates the trigger on the cached smart with that uuid, records it in the
  // cached trigger list and binds it on the smart's hub; completes once with
  // the created trigger or an error.
  virtual void addSmartTrigger(const std::string& toSmartWithUUID, const KVXSmartTrigger& trigger,
                               KVXSmartTriggerCompletion completion) = 0;
  // Unbinds the trigger on the hub, updates it in the cloud, binds it again
  // and records it; completes once with the updated trigger or an error.
  virtual void updateSmartTrigger(const KVXSmart& to, const KVXSmartTrigger& trigger,
                                  KVXSmartTriggerCompletion completion) = 0;
};

class KVXSmartServices : public KVXiSmartServices {
 public:
  explicit KVXSmartServices(dizodi::ServiceContext context) : context_(std::move(context)) {}

  // Not built yet: each completes at once with an error saying so.
  void addSmartTrigger(const std::string& toSmartWithUUID, const KVXSmartTrigger& trigger,
                       KVXSmartTriggerCompletion completion) override;
  void updateSmartTrigger(const KVXSmart& to, const KVXSmartTrigger& trigger,
                          KVXSmartTriggerCompletion completion) override;

 protected:
  dizodi::ServiceContext context_;
};
