/*
 * Decides from the answer about the account whether loading goes on, then requests the app
 * information if needed and hands the completion to the list loader. The loader is shared state
 * under a mutex.
 */
#include "dizodi/account/user_loader.h"

#include <utility>

#include "dizodi/account/user.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/rest/router.h"

namespace dizodi::detail {

UserLoader::UserLoader(ServiceContext context) : context_(std::move(context)) {}

void UserLoader::handleUserExtraInfo(std::optional<KVXUserExtraInfo> extraInfo, std::optional<KVXError> error,
                                     KVXErrorCompletion completion) {
  if (error) {
    if (completion) completion(std::move(error));
    return;
  }
  // An answer with neither an error nor extra information counts as not disabled and goes on to
  // loading.
  if (extraInfo && extraInfo->isDisabled()) {
    if (completion) completion(KVXError::custom("Your account was disabled", KVXErrorCode::accountDisabled));
    return;
  }
  loadUserData(std::move(completion));
}

void UserLoader::loadUserData(KVXErrorCompletion completion) {
  KVXDataManager& cache = context_.cache;
  if (!cache.appBaseInfo()) {
    // Not waited for; a failure is dropped and the next load chain tries again.
    context_.router.request<KVXBaseAppInfo>(
        KVXApiRouter::getAppInfo(), [&cache](std::optional<KVXBaseAppInfo> info, std::optional<KVXError>) {
          // The cache is captured by reference and must outlive the request.
          if (info) cache.setAppBaseInfo(std::move(info));
        });
  }
  ListLoader loader;
  {
    // Copied under the lock but called outside it, so a loader that calls setListLoader cannot
    // deadlock.
    std::lock_guard lock(mutex_);
    loader = listLoader_;
  }
  if (loader) {
    loader(std::move(completion));
  } else if (completion) {
    completion(KVXError::custom("Loading the user's data is not available in this build", KVXErrorCode::unknow));
  }
}

void UserLoader::setListLoader(ListLoader loader) {
  std::lock_guard lock(mutex_);
  listLoader_ = std::move(loader);
}

}  // namespace dizodi::detail
