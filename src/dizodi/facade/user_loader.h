#pragma once
// The post-sign-in loader: after the account's extra information arrived, it
// fetches the app information when none is cached and loads the user's lists
// into the data cache through the list loader the facade installs.
#include <cstdint>
#include <deque>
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
  using ListLoader = std::function<void(dizodi::ErrorCompletion)>;

  explicit UserLoader(ServiceContext context);

  // An error is passed on, a disabled account fails with "Your account was
  // disabled" (accountDisabled), anything else runs loadUserData.
  void handleUserExtraInfo(std::optional<KVXUserExtraInfo> extraInfo, std::optional<KVXError> error,
                           dizodi::ErrorCompletion completion);

  // The load chain: fetches the app information when none is cached (without
  // waiting for it), then loads the user's lists. Until a list loader is
  // installed it completes with an error saying that loading is not available.
  // A load asked for while another runs starts when that one has completed;
  // every completion is called once.
  void loadUserData(dizodi::ErrorCompletion completion);

  void setListLoader(ListLoader loader);

  // Moves on at sign-out: a load started before it sees a new generation.
  std::uint64_t generation() const;
  void signedOut();

 private:
  void startLoad(dizodi::ErrorCompletion completion);
  void startNext();

  ServiceContext context_;
  mutable std::mutex mutex_;  // guards the fields below
  ListLoader listLoader_;
  bool busy_ = false;
  std::deque<dizodi::ErrorCompletion> waiting_;
  std::uint64_t generation_ = 0;
};

}  // namespace dizodi::detail
