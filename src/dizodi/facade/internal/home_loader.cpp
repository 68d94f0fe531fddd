#include "dizodi/facade/internal/home_loader.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/platform/internal/library_queue.h"
#include "dizodi/platform/notification_center.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/account/user.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/mqtt_helper.h"
#include "dizodi/services/account/auth_services.h"
#include "dizodi/services/account/user_services.h"
#include "dizodi/services/automation/automation_services.h"
#include "dizodi/services/automation/scenario_services.h"
#include "dizodi/services/automation/schedule_services.h"
#include "dizodi/services/camera/linking_services.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/home/group_services.h"
#include "dizodi/services/product/product_services.h"
#include "dizodi/services/smart/smart_services.h"
#include "dizodi/services/sync/sync_services.h"
#include "dizodi/facade/dizodi.h"

namespace dizodi::detail {
namespace {

// One list call of the load.
struct LoadStep {
  std::string name;
  bool stopsOnError = true;  // a failed product catalogue does not stop the load
  std::function<void(dizodi::ErrorCompletion next)> run;
};

// A step that calls one list operation of the service `get` returns; only
// the operation's error goes on.
template <class Get, class Call>
LoadStep listStep(std::string name, Get get, Call call, bool stopsOnError = true) {
  return {name, stopsOnError, [name, get, call](dizodi::ErrorCompletion next) {
            auto service = get();
            if (!service) {
              next(KVXError::custom("The " + name + " service is not available", KVXErrorCode::unknow));
              return;
            }
            call(*service, [next](auto&&, std::optional<KVXError> error) { next(std::move(error)); });
          }};
}

// The list calls in load order, each through the service the facade holds
// when the step starts.
std::vector<LoadStep> homeLoadSteps(DIZodi& f) {
  std::vector<LoadStep> steps;
  steps.push_back(listStep(
      "product", [&f] { return f.product(); },
      [](KVXiProductServices& s, auto done) { s.getProductModelsList(std::move(done)); }, false));
  steps.push_back(listStep(
      "device", [&f] { return f.device(); },
      [](KVXiDeviceServices& s, auto done) { s.getAllDevices(std::move(done)); }));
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
                     if (!linking) return next(std::nullopt);
                     linking->getAllUserLinking(
                         [next](auto&&, std::optional<KVXError> error) { next(std::move(error)); });
                   }});
  return steps;
}

// Runs the steps from `index`; the completion is called once.
void runSteps(std::shared_ptr<std::vector<LoadStep>> steps, std::size_t index, std::function<bool()> current,
              std::function<void(std::optional<KVXError>)> end) {
  if (!current()) {
    // Signed out meanwhile: the load ends as every call of the user who left.
    end(KVXError::unAuthenticated());
    return;
  }
  if (index == steps->size()) {
    end(std::nullopt);
    return;
  }
  const auto& step = (*steps)[index];
  step.run([steps, index, current = std::move(current), end = std::move(end)](std::optional<KVXError> error) {
    if (error && (*steps)[index].stopsOnError) {
      end(std::move(error));
      return;
    }
    runSteps(steps, index + 1, current, end);
  });
}

}  // namespace

HomeLoader::HomeLoader(DIZodi& facade, ServiceContext context)
    : facade_(facade),
      context_(std::move(context)),
      listLoader_([this](dizodi::ErrorCompletion completion) { loadHome(std::move(completion)); }) {}

HomeLoader::~HomeLoader() {
  alive_.reset();
  std::deque<Load> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(waiting_);
  }
  if (waiting.empty()) return;
  context_.queue->post([waiting = std::move(waiting)] {
    for (const auto& load : waiting) {
      if (load.completion) load.completion(KVXAuthServices::instanceGone());
    }
  });
}

// ---- the account's extra information ----

void HomeLoader::loadAccountData(dizodi::ErrorCompletion completion) {
  auto users = facade_.user();
  if (!users) {
    if (completion) completion(KVXError::undefinedAuthMethod());
    return;
  }
  users->getUserExtraInfo(onQueueOnce<std::optional<KVXUserExtraInfo>, std::optional<KVXError>>(
      context_.queue, [this, alive = std::weak_ptr<const int>(alive_), completion](std::optional<KVXUserExtraInfo> info,
                                                                                   std::optional<KVXError> error) {
        if (alive.expired()) {
          if (completion) completion(KVXAuthServices::instanceGone());
          return;
        }
        handleUserExtraInfo(std::move(info), std::move(error), completion);
      }));
}

void HomeLoader::handleUserExtraInfo(std::optional<KVXUserExtraInfo> extraInfo, std::optional<KVXError> error,
                                     dizodi::ErrorCompletion completion) {
  if (error) {
    if (completion) completion(std::move(error));
    return;
  }
  if (extraInfo && extraInfo->isDisabled()) {
    if (completion) completion(KVXError::custom("Your account was disabled", KVXErrorCode::accountDisabled));
    return;
  }
  loadUserData(std::move(completion));
}

// ---- the load chain, one at a time ----

void HomeLoader::loadUserData(dizodi::ErrorCompletion completion) {
  Load load;
  {
    std::lock_guard lock(mutex_);
    load = Load{generation_, std::move(completion)};
    if (busy_) {
      waiting_.push_back(std::move(load));
      return;
    }
    busy_ = true;
  }
  startLoad(std::move(load));
}

void HomeLoader::startNext() {
  Load next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  startLoad(std::move(next));
}

std::uint64_t HomeLoader::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void HomeLoader::signedOut() {
  std::lock_guard lock(mutex_);
  ++generation_;
}

void HomeLoader::setListLoader(ListLoader loader) {
  std::lock_guard lock(mutex_);
  listLoader_ = std::move(loader);
}

void HomeLoader::startLoad(Load load) {
  // The next waiting load starts once this one's completion has run (unless
  // that completion let the loader go).
  dizodi::ErrorCompletion completion = [this, alive = std::weak_ptr<const int>(alive_),
                                        caller = std::move(load.completion)](std::optional<KVXError> error) {
    if (caller) caller(std::move(error));
    if (!alive.expired()) startNext();
  };
  // Its session ended while it waited: nothing of it runs in the next one.
  if (load.generation != generation()) {
    completion(KVXError::unAuthenticated());
    return;
  }
  KVXDataManager& cache = context_.cache;
  if (!cache.appBaseInfo()) {
    // Not waited for; a failure is dropped and the next load chain tries
    // again. The hosts it brings are connected to at once.
    context_.router.request<KVXBaseAppInfo>(
        KVXApiRouter::getAppInfo(),
        [&cache, mqtt = context_.hub.mqtt](std::optional<KVXBaseAppInfo> info, std::optional<KVXError>) {
          if (!info) return;
          cache.setAppBaseInfo(std::move(info));
          if (mqtt) mqtt->connect();
        });
  }
  ListLoader loader;
  {
    std::lock_guard lock(mutex_);
    loader = listLoader_;
  }
  if (loader) {
    loader(std::move(completion));
  } else {
    completion(KVXError::custom("Loading the user's data is not available in this build", KVXErrorCode::unknow));
  }
}

// ---- the lists and the sync service ----

void HomeLoader::loadHome(dizodi::ErrorCompletion completion) {
  // A step starts only while the loader (and with it the facade) is there.
  const std::weak_ptr<const int> alive = alive_;
  std::function<bool()> current = [this, alive, generation = generation()] {
    return !alive.expired() && this->generation() == generation;
  };
  auto steps = std::make_shared<std::vector<LoadStep>>(homeLoadSteps(facade_));
  auto end = [this, alive, current, completion = std::move(completion)](std::optional<KVXError> error) {
    if (alive.expired()) {
      if (completion) completion(KVXAuthServices::instanceGone());
      return;
    }
    if (!error && !current()) error = KVXError::unAuthenticated();
    if (error) {
      if (completion) completion(std::move(error));
      return;
    }
    // The app may keep the service past this loader and its facade: it
    // then does nothing, and finds no linking service.
    auto sync = KVXSyncServices::make(
        context_,
        [&f = facade_, alive]() -> std::shared_ptr<KVXiLinkingServices> {
          return alive.expired() ? nullptr : f.linking();
        },
        alive);
    sync->startSyncListener();
    sync->registerForForeground(platform::NotificationCenter::defaultCenter());
    facade_.setSyncHelper(sync);
    sync->syncSinceLastUpdate();
    if (completion) completion(std::nullopt);
  };
  runSteps(steps, 0, current, std::move(end));
}

}  // namespace dizodi::detail
