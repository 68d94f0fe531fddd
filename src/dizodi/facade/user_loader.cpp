/*
 * Runs the loads that follow a sign-in one at a time. loadUserData either starts a load or queues
 * its completion; startLoad wraps the completion so that the end of one load calls startNext,
 * which starts the next or clears busy_. The mutex is released before a completion or the list
 * loader is called.
 */
#include "dizodi/facade/user_loader.h"

#include <utility>

#include "dizodi/records/account/user.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/mqtt_helper.h"
#include "dizodi/rest/router.h"

namespace dizodi::detail {

UserLoader::UserLoader(ServiceContext context) : context_(std::move(context)) {}

void UserLoader::handleUserExtraInfo(std::optional<KVXUserExtraInfo> extraInfo, std::optional<KVXError> error,
                                     dizodi::ErrorCompletion completion) {
  if (error) {
    if (completion) completion(std::move(error));
    return;
  }
  // Absent extra information does not count as disabled: the load goes ahead.
  if (extraInfo && extraInfo->isDisabled()) {
    if (completion) completion(KVXError::custom("Your account was disabled", KVXErrorCode::accountDisabled));
    return;
  }
  loadUserData(std::move(completion));
}

void UserLoader::loadUserData(dizodi::ErrorCompletion completion) {
  {
    std::lock_guard lock(mutex_);
    if (busy_) {
      waiting_.push_back(std::move(completion));
      return;
    }
    busy_ = true;
  }
  startLoad(std::move(completion));
}

void UserLoader::startNext() {
  dizodi::ErrorCompletion next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
    // busy_ stays true during the handover, so a loadUserData call arriving between the unlock and
    // startLoad queues up instead of starting a second load.
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  startLoad(std::move(next));
}

std::uint64_t UserLoader::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void UserLoader::signedOut() {
  std::lock_guard lock(mutex_);
  ++generation_;
}

void UserLoader::startLoad(dizodi::ErrorCompletion caller) {
  // The next waiting load starts once this one's completion has run.
  dizodi::ErrorCompletion completion = [this, caller = std::move(caller)](std::optional<KVXError> error) {
    if (caller) caller(std::move(error));
    startNext();
  };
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
    // Copied under the lock but called outside it: a loader that completes at once gets to
    // startNext, which takes the same non-recursive mutex.
    loader = listLoader_;
  }
  if (loader) {
    // The loader must call its completion exactly once. Without the call busy_ stays true and
    // later loads keep waiting.
    loader(std::move(completion));
  } else {
    completion(KVXError::custom("Loading the user's data is not available in this build", KVXErrorCode::unknow));
  }
}

void UserLoader::setListLoader(ListLoader loader) {
  std::lock_guard lock(mutex_);
  listLoader_ = std::move(loader);
}

}  // namespace dizodi::detail
