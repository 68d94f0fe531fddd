/*
 * Ties a flow to the session the router marks when the scope is built, and lets the flow hook into
 * that session's end.
 */
#include "dizodi/cache/session_scope.h"

#include "dizodi/core/service_context.h"
#include "dizodi/rest/router.h"

namespace dizodi::detail {

// Router and cache are kept as plain pointers, so both must outlive every copy of the scope.
SessionScope::SessionScope(KVXRouter& router, KVXDataManager& cache)
    : router_(&router), cache_(&cache), mark_(router.sessionMark()) {}

SessionScope::SessionScope(const dizodi::ServiceContext& context) : SessionScope(context.router, context.cache) {}

SessionScope::Watch SessionScope::whenEnded(std::function<void()> stop) const {
  if (ended()) return nullptr;
  auto watch = std::make_shared<const std::function<void()>>(std::move(stop));
  router_->whenSessionEnds(watch);
  return watch;
}

}  // namespace dizodi::detail
