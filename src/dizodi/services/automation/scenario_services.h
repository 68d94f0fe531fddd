#pragma once
// The scenario service: the user's scenarios in the cloud, kept in step with
// the data cache's scenario list (and through it each home's scenarios), and
// running a scenario on the hubs of the selected home.
//
// It keeps no state of its own. Completions are optional and run once, on the
// library queue.
//  - Lists: a fetched list enters the cache before the completion; a failed
//    fetch keeps the cached list and completes with (none, the error).
//  - Add, update, delete: the completion runs first (it still sees the old
//    cached list), then, on success only, the cache changes and
//    "kivo.base.updated.scenarios" is posted.
//  - A request that cannot be built (an id of "." or "..", a number JSON
//    cannot carry) completes at once with "Please check your network
//    connection." and sends nothing.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/core/service_context.h"
#include "dizodi/records/automation/scenario.h"

class KVXLocation;

namespace dizodi {
using ScenarioCompletion = dizodi::Completion<KVXScenario>;
using ScenarioListCompletion = dizodi::Completion<std::vector<KVXScenario>>;
}  // namespace dizodi

class KVXiScenarioServices {
 public:
  virtual ~KVXiScenarioServices() = default;

  virtual void getAllScenarios(dizodi::ScenarioListCompletion completion) = 0;
  virtual void getListScenarioAt(const KVXLocation& location, dizodi::ScenarioListCompletion completion) = 0;
  virtual void getScenarioDetailWith(const std::string& scenarioId, dizodi::ScenarioCompletion completion) = 0;
  virtual void addScenario(const KVXScenario& scenario, dizodi::ScenarioCompletion completion) = 0;
  virtual void updateScenario(const KVXScenario& scenario, dizodi::ScenarioCompletion completion) = 0;
  // Success is an absent error.
  virtual void deleteScenarioWith(const std::string& uuid, dizodi::ErrorCompletion completion) = 0;
  virtual void runScenario(const KVXScenario& scenario, dizodi::ErrorCompletion completion) = 0;
};

class KVXScenarioServices : public KVXiScenarioServices {
 public:
  explicit KVXScenarioServices(dizodi::ServiceContext context) : context_(std::move(context)) {}

  // Replaces the cached list with the fetched one.
  void getAllScenarios(dizodi::ScenarioListCompletion completion) override;
  // Asks for the home's scenarios ("ownerType" 3, "ownerId" its uuid or "");
  // the cached scenarios of other homes stay in their order and the fetched
  // ones follow them.
  void getListScenarioAt(const KVXLocation& location, dizodi::ScenarioListCompletion completion) override;
  // The scenario as fetched; the cache is not touched.
  void getScenarioDetailWith(const std::string& scenarioId, dizodi::ScenarioCompletion completion) override;
  // The cache takes the answer (or the scenario as sent when the answer is
  // empty): it replaces the cached scenario with its uuid or is appended.
  void addScenario(const KVXScenario& scenario, dizodi::ScenarioCompletion completion) override;
  void updateScenario(const KVXScenario& scenario, dizodi::ScenarioCompletion completion) override;
  // An answer with "success": false is a failure ("An error occurred, please
  // try again later") and keeps the cache; an uncached uuid succeeds and
  // changes nothing.
  void deleteScenarioWith(const std::string& uuid, dizodi::ErrorCompletion completion) override;
  // Sends each command of the scenario that fits, one control frame per
  // target, through the command router (scenario_run.cpp). Completes once:
  // with no error after the last frame was handed to the router; with
  // `unAuthenticated` when nobody is signed in; with "Scenario cannot run in
  // the selected location" when the scenario is not the signed-in user's, not
  // of the selected home, or has no commands.
  void runScenario(const KVXScenario& scenario, dizodi::ErrorCompletion completion) override;

 protected:
  dizodi::ServiceContext context_;
  // Made with the service and gone with it: its release ends every call of it.
  dizodi::detail::ServiceLife life_{context_};

 private:
  void storeScenario(bool create, const KVXScenario& scenario, dizodi::ScenarioCompletion completion);
};
