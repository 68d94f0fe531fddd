/*
 * Chains the asynchronous list calls that fill the signed-in user's home and puts a new sync
 * service in place once they have succeeded. homeListLoader returns a closure; each call of it
 * builds a fresh step list and hands it to runSteps, where the completion of one step starts the
 * next. The loader's generation, read as a load starts, ties that load to its session and is
 * compared again before each step. An error from a step either ends the chain or is dropped,
 * depending on the step's stopsOnError.
 */
#include "dizodi/facade/home_loader.h"

#include <cstddef>
#include <optional>
#include <utility>

#include "dizodi/services/account/user_services.h"
#include "dizodi/services/automation/automation_services.h"
#include "dizodi/services/automation/scenario_services.h"
#include "dizodi/services/automation/schedule_services.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/sync/sync_services.h"
#include "dizodi/services/camera/linking_services.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/facade/dizodi.h"
#include "dizodi/services/home/group_services.h"
#include "dizodi/services/product/product_services.h"
#include "dizodi/platform/notification_center.h"
#include "dizodi/services/smart/smart_services.h"

namespace dizodi::detail {
namespace {

// A step that calls one list operation of the service `get` returns; only
// the operation's error goes on.
template <class Get, class Call>
LoadStep listStep(std::string name, Get get, Call call, bool stopsOnError = true) {
  // The service is looked up when the step runs, not when the list is built, so a service the app
  // replaces during the load is used by the steps still to come.
  return {name, stopsOnError, [name, get, call](dizodi::ErrorCompletion next) {
            auto service = get();
            if (!service) {
              next(KVXError::custom("The " + name + " service is not available", KVXErrorCode::unknow));
              return;
            }
            call(*service, [next](auto&&, std::optional<KVXError> error) { next(std::move(error)); });
          }};
}

// Runs the steps from `index`; the completion is called once.
void runSteps(std::shared_ptr<std::vector<LoadStep>> steps, std::size_t index, std::function<bool()> current,
              std::function<void(std::optional<KVXError>)> end) {
  // Tested before the end-of-list check, so a sign-out during the last step also ends in an error,
  // not in success.
  if (!current()) {
    end(KVXError::custom("The user signed out while the data was loading", KVXErrorCode::unknow));
    return;
  }
  if (index == steps->size()) {
    end(std::nullopt);
    return;
  }
  const auto& step = (*steps)[index];
  // The callback shares ownership of the step list, which keeps it alive while a call is pending.
  // With a failed product step (index 0) the chain goes on at index 1; a failed device step there
  // calls `end`, and the ten steps after it never run.
  step.run([steps, index, current = std::move(current), end = std::move(end)](std::optional<KVXError> error) {
    if (error && (*steps)[index].stopsOnError) {
      end(std::move(error));
      return;
    }
    runSteps(steps, index + 1, current, end);
  });
}

}  // namespace

// Builds twelve steps that hold the facade by reference, so it must outlive them.
std::vector<LoadStep> homeLoadSteps(DIZodi& f) {
  std::vector<LoadStep> steps;
  // The final false covers a missing product service too, since listStep reports that through the
  // same error path.
  steps.push_back(listStep(
      "product", [&f] { return f.product(); },
      [](KVXiProductServices& s, auto done) { s.getProductModelsList(std::move(done)); }, false));
  steps.push_back(listStep(
      "device", [&f] { return f.device(); }, [](KVXiDeviceServices& s, auto done) { s.getAllDevices(std::move(done)); }));
  steps.push_back(listStep(
      "user", [&f] { return f.user(); }, [](KVXiUserServices& s, auto done) { s.getUserLocations(std::move(done)); }));
  steps.push_back(listStep(
      "group", [&f] { return f.group(); }, [](KVXiGroupServices& s, auto done) { s.getUserGroups(std::move(done)); }));
  steps.push_back(listStep(
      "smart", [&f] { return f.smart(); }, [](KVXiSmartServices& s, auto done) { s.getAllSmart(std::move(done)); }));
  steps.push_back(listStep(
      "smart", [&f] { return f.smart(); }, [](KVXiSmartServices& s, auto done) { s.getAllSmartCmd(std::move(done)); }));
  steps.push_back(listStep(
      "smart", [&f] { return f.smart(); },
      [](KVXiSmartServices& s, auto done) { s.getAllSmartTrigger(std::move(done)); }));
  steps.push_back(listStep(
      "schedule", [&f] { return f.schedule(); },
      [](KVXiScheduleServices& s, auto done) { s.getAllSchedules(std::move(done)); }));
  steps.push_back(listStep(
      "scenario", [&f] { return f.scenario(); },
      [](KVXiScenarioServices& s, auto done) { s.getAllScenarios(std::move(done)); }));
  steps.push_back(listStep(
      "automation", [&f] { return f.automation(); },
      [](KVXiAutomationServices& s, auto done) { s.getAllAutomation(std::move(done)); }));
  steps.push_back(listStep(
      "group", [&f] { return f.group(); },
      [](KVXiGroupServices& s, auto done) { s.getAllUserGroupMember(std::move(done)); }));
  // Skipped (completing at once) when the app removed the linking service.
  steps.push_back({"linking", true, [&f](dizodi::ErrorCompletion next) {
                     auto linking = f.linking();
                     // Built by hand because listStep would turn a missing service into an error
                     // that stops the load.
                     if (!linking) return next(std::nullopt);
                     linking->getAllUserLinking([next](auto&&, std::optional<KVXError> error) { next(std::move(error)); });
                   }});
  return steps;
}

UserLoader::ListLoader homeListLoader(DIZodi& f, const ServiceContext& context, const UserLoader& loader) {
  // The context is copied, but the facade and the loader are held by reference and must outlive
  // this closure and any load under way.
  return [&f, context, &loader](dizodi::ErrorCompletion completion) {
    // Read once per load: if it starts at generation 4 and a sign-out moves the loader to 5,
    // `current` turns false.
    std::function<bool()> current = [&loader, generation = loader.generation()] {
      return loader.generation() == generation;
    };
    auto steps = std::make_shared<std::vector<LoadStep>>(homeLoadSteps(f));
    runSteps(steps, 0, current, [&f, context, current, completion = std::move(completion)](std::optional<KVXError> error) {
      // Asked once more so that a sign-out just after the last check in runSteps installs no sync
      // service.
      if (!error && !current()) {
        error = KVXError::custom("The user signed out while the data was loading", KVXErrorCode::unknow);
      }
      if (error) {
        if (completion) completion(std::move(error));
        return;
      }
      // Takes a getter, not the linking service itself, so a later replacement in the facade can
      // be seen.
      auto sync = KVXSyncServices::make(context, [&f] { return f.linking(); });
      sync->startSyncListener();
      sync->registerForForeground(platform::NotificationCenter::defaultCenter());
      f.setSyncHelper(sync);
      sync->syncSinceLastUpdate();
      // Success is reported without waiting for a result of the incremental sync.
      if (completion) completion(std::nullopt);
    });
  };
}

}  // namespace dizodi::detail
