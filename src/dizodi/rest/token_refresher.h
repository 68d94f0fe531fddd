#pragma once
// How the router repairs an authentication failure (HTTP 401): a refresher
// gets a new token, then the request is built again and repeated once.
#include <functional>
#include <optional>
#include <string>

#include "dizodi/core/error.h"

class KVXApiRouter;

namespace dizodi::rest {

struct TokenRefresher {
  // What it refreshes ("user", or "linking:" and a linking's uuid): answers
  // waiting for the same key share one refresh.
  std::string key;
  // Starts the refresh; completes once (no error: refreshed).
  std::function<void(dizodi::ErrorCompletion)> refresh;
  // After a successful refresh, changes each waiting route before its repeat
  // (for a token the route carries itself); optional.
  std::function<void(KVXApiRouter&)> updateRoute{};
};

// The refresher for a failed route now; nothing when it has none.
using TokenRefresherSource = std::function<std::optional<TokenRefresher>()>;

}  // namespace dizodi::rest
