#pragma once
// The post-sign-in loader: after the account's extra information arrived, it
// fetches the app information when none is cached and loads the user's lists
// into the data cache through the list loader the facade installs.
#include <functional>
#include <mutex>
#include <optional>

#include "dizodi/core/error.h"
#include "dizodi/core/service_context.h"

struct KVXUserExtraInfo;

namespace dizodi::detail {

class UserLoader {
 public:
  // The part of loadUserData that loads the user's lists through the services.
  using ListLoader = std::function<void(KVXErrorCompletion)>;

  explicit UserLoader(ServiceContext context);

  // An error is passed on, a disabled account fails with "Your account was
  // disabled" (accountDisabled), anything else runs loadUserData.
  void handleUserExtraInfo(std::optional<KVXUserExtraInfo> extraInfo, std::optional<KVXError> error,
                           KVXErrorCompletion completion);

  // The load chain: fetches the app information when none is cached (without
  // waiting for it), then loads the user's lists. Until a list loader is
  // installed it completes with an error saying that loading is not available.
  void loadUserData(KVXErrorCompletion completion);

  void setListLoader(ListLoader loader);

 private:
  ServiceContext context_;
  std::mutex mutex_;  // guards listLoader_
  ListLoader listLoader_;
};

}  // namespace dizodi::detail
