#pragma once
// The user's home loaded after sign-in: every list through the facade's
// services, one after another in a fixed order, then a new sync service that
// follows the cloud's changes.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dizodi/facade/user_loader.h"
#include "dizodi/core/error.h"
#include "dizodi/core/service_context.h"

class DIZodi;

namespace dizodi::detail {

// One list call of the load.
struct LoadStep {
  std::string name;
  bool stopsOnError = true;  // a failed product catalogue does not stop the load
  std::function<void(dizodi::ErrorCompletion next)> run;
};

// The list calls in load order (the linking step only while the facade holds
// a linking service).
std::vector<LoadStep> homeLoadSteps(DIZodi& facade);

// The facade's list loader: runs the steps, then makes the sync service,
// starts its listener, registers it for the return to the foreground, stores
// it in the facade and runs one incremental sync. A load whose user signed
// out meanwhile (the loader's generation moved on) stops with an error before
// its next step.
UserLoader::ListLoader homeListLoader(DIZodi& facade, const ServiceContext& context, const UserLoader& loader);

}  // namespace dizodi::detail
